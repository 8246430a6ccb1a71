// The Beast front over real loopback sockets: keep-alive, streamed file
// slices, HEAD, 100-continue and the answers to oversized or malformed
// requests.
#include "web/server.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vx::web {
namespace {

// A blocking loopback TCP client. The 10-second receive timeout makes a server that never answers
// end the read instead of hanging the test.
class Client {
public:
    explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }

    // Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes a write to a closed
    // peer return an error instead of raising SIGPIPE. The result is false on any failed write or
    // when connect failed.
    bool send(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            text.remove_prefix(static_cast<size_t>(n));
        }
        return connected_;
    }
    // Half-closes the write side: the server sees end of input, while the client can still read
    // answers.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

    // Reads until `needle` has arrived (or, when empty, until end of stream).
    std::string readUntil(std::string_view needle = {}) {
        // The loop also stops on timeout, error or peer close, so the text may lack the needle.
        // Callers check the result themselves.
        std::string received;
        char chunk[65536];
        while (needle.empty() || received.find(needle) == std::string::npos) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            received.append(chunk, static_cast<size_t>(n));
        }
        return received;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Builds 204800 bytes (200 KiB) of letters stepping by 7 modulo 26 ('a', 'h', 'o', …). Slices at
// different offsets differ, so a wrong offset shows up as a mismatch.
std::string fileContent() {
    std::string content(200 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26);
    return content;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps concurrently running test processes from sharing one
        // file.
        file = std::filesystem::temp_directory_path() / ("vx-server-" + std::to_string(::getpid()) + ".dat");
        std::ofstream(file, std::ios::binary) << fileContent();
        auto router = std::make_shared<Router>();
        // Echoes the method, decoded path, raw query and body size, so tests can see how the
        // server parsed each request.
        router->handle("/", [](const HttpRequest& request, HttpResponse& response) {
            response.body = request.method + " " + request.path + " q=" + request.query +
                            " body=" + std::to_string(request.body.size());
        });
        router->handle("/file", [this](const HttpRequest& request, HttpResponse& response) {
            serveFile(request, response, file);
        });
        // Port 0 lets the system pick a free port, which the listener reports back.
        HttpListener listener = startHttpServer(ioContext, "127.0.0.1", 0, router);
        ASSERT_TRUE(listener.error.empty()) << listener.error;
        port = listener.port;
        // Two threads run the io_context. The work guard keeps run() from returning while no
        // request is pending.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioContext.run(); });
    }
    void TearDown() override {
        // stop() must come before join, because the work guard would otherwise keep run() going
        // forever. The file is removed only after the threads have ended.
        ioContext.stop();
        for (auto& thread : threads) thread.join();
        std::filesystem::remove(file);
    }

    std::string exchange(std::string_view request) {
        // Opens a new connection per call, sends the whole request, half-closes and reads until
        // the server closes.
        Client client(port);
        EXPECT_TRUE(client.send(request));
        client.finishSending();
        return client.readUntil();
    }

    boost::asio::io_context ioContext;
    // Declared after ioContext because it is initialised from that member's executor.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioContext.get_executor()};
    std::vector<std::thread> threads;
    std::filesystem::path file;
    uint16_t port = 0;
};

// Returns everything after the first blank line. With pipelined answers, this includes the later
// responses too.
std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST_F(ServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
    // Both requests go out in one write. The second carries Connection: close, so the server
    // closes after answering it and exchange's read ends. "%20" in the path is decoded to a space,
    // while the query keeps "+" as sent.
    std::string answers = exchange(
        "GET /a%20b?x=1+2 HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    size_t first = answers.find("GET /a b q=x=1+2 body=0");
    size_t second = answers.find("POST /other q= body=5");
    ASSERT_NE(first, std::string::npos) << answers;
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_LT(first, second);
    EXPECT_NE(answers.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
}

TEST_F(ServerTest, FileSlicesAreStreamed) {
    std::string content = fileContent();
    std::string whole = exchange("GET /file HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\n")) << whole.substr(0, 200);
    EXPECT_EQ(bodyOf(whole), content);

    // The range 1000-150999 is inclusive, so 150999 - 1000 + 1 = 150000 bytes starting at offset
    // 1000.
    std::string partial = exchange("GET /file HTTP/1.1\r\nHost: t\r\nRange: bytes=1000-150999\r\n"
                                   "Connection: close\r\n\r\n");
    EXPECT_TRUE(partial.starts_with("HTTP/1.1 206 Partial Content\r\n")) << partial.substr(0, 200);
    EXPECT_NE(partial.find("Content-Length: 150000\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(partial), content.substr(1000, 150000));
}

TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
    std::string answer = exchange("HEAD /file HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // HEAD reports the full file length of 204800 bytes but sends no body.
    EXPECT_NE(answer.find("Content-Length: 204800\r\n"), std::string::npos) << answer;
    EXPECT_EQ(bodyOf(answer), "");
}

TEST_F(ServerTest, ExpectContinueThenBody) {
    Client client(port);
    // The body is held back until the server sends its interim 100 Continue. Reading up to the
    // first blank line consumes only that interim answer.
    ASSERT_TRUE(client.send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
                            "Connection: close\r\n\r\n"));
    EXPECT_TRUE(client.readUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
    ASSERT_TRUE(client.send("abc"));
    EXPECT_NE(client.readUntil().find("PUT /up q= body=3"), std::string::npos);
}

TEST_F(ServerTest, ClientMistakesAreAnsweredAndClosed) {
    // A Content-Length one above kMaxBodyBytes is refused with 413 before any body is sent. A
    // header value of kMaxHeaderBytes, plus the header's name, exceeds the header limit and gets
    // 431. An unparseable start line gets 400. Each answer must also close the connection.
    const std::pair<std::string, std::string> cases[] = {
        {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kMaxHeaderBytes, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& [request, statusLine] : cases) {
        std::string answer = exchange(request);
        EXPECT_TRUE(answer.starts_with(statusLine)) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
    // A fresh exchange checks the text of the 413 body.
    std::string tooLarge = exchange(cases[0].first);
    EXPECT_EQ(bodyOf(tooLarge), "Request body too large\n");
}

}  // namespace
}  // namespace vx::web
