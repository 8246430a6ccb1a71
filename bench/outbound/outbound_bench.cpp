// One outbox pass of ten queued messages with 100 KiB attachments, composed,
// DKIM-signed and delivered to a local Postfix smtp-sink; then DKIM signing
// alone, ours against python3-dkim on the same message. Run by hand:
//   build/bench/outbound/outbound_bench
#include "core/log.h"
#include "core/mailstore.h"
#include "outbound/compose.h"
#include "outbound/dkim.h"
#include "outbound/outbox.h"

#include <fmt/format.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

// Passed to posix_spawn so the sink process inherits this process's environment.
extern char** environ;

namespace {

using namespace vx;
using Clock = std::chrono::steady_clock;

// Each queued row carries one attachment, and the per-message figures divide the pass totals by
// this.
constexpr int kMessages = 10;
// Random bytes from a fixed seed, written to one file per message.
constexpr size_t kAttachmentBytes = 100 * 1024;
// Used both for our signing loop and as the round count passed to the Python script, so both
// averages cover the same number of signatures.
constexpr int kSignRounds = 50;

// User plus system CPU seconds of this process, with the microsecond parts added before scaling: 1
// s 500000 us user and 0 s 250000 us system give 1.75.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is a high-water mark, so a reading after the pass also covers everything that ran
// before it.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Binding port 0 on loopback lets the kernel choose an unused port; getsockname reads the choice
// back and the socket is closed so the sink can bind it.
uint16_t freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

pid_t startSink(uint16_t port) {
    std::string listen = fmt::format("127.0.0.1:{}", port);
    const char* argv[] = {"/usr/sbin/smtp-sink", "-u", "nobody", listen.c_str(), "64", nullptr};
    pid_t pid = 0;
    // -1 on spawn failure; main then skips stopping the sink.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    // A fixed pause gives the sink time to start listening before any delivery is attempted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
}

void queueMessages(db::Database& db, const std::filesystem::path& dir, uint16_t port) {
    // Seed 1 makes the attachment contents identical on every run.
    std::mt19937_64 random(1);
    // These two config rows point outbox delivery at the sink on the chosen port.
    db.exec("INSERT INTO mail_config VALUES ('smtp_host', '127.0.0.1')");
    db.exec("INSERT INTO mail_config VALUES ('smtp_port', ?)", {std::to_string(port)});
    for (int i = 0; i < kMessages; ++i) {
        std::string bytes(kAttachmentBytes, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        auto path = dir / fmt::format("{}_data.bin", i);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its row is inserted.
        std::ofstream(path, std::ios::binary) << bytes;
        db.exec("INSERT INTO outbox (sender, recipient, subject, body, attachment_paths) VALUES "
                "('bench@example.org', 'sink@dest.test', 'Benchmark', '<p>Report attached.</p>', ?)",
                {fmt::format("[\"{}\"]", path.string())});
    }
}

// Returns the milliseconds per signature that the script prints; -1 when the pipe cannot be opened
// or its output does not read as a number.
double pythonDkimMsPerSignature(const std::filesystem::path& dir, const std::string& message) {
    std::ofstream(dir / "message.eml", std::ios::binary) << message;
    // The script signs with selector default for example.org, simple/simple canonicalization, and
    // every header name taken from the block before the first blank line.
    std::ofstream(dir / "sign.py") << "import sys, time, dkim\n"
                                      "msg = open(sys.argv[1], 'rb').read(); key = open(sys.argv[2], 'rb').read()\n"
                                      "heads = [l.split(b':')[0] for l in msg.split(b'\\r\\n\\r\\n')[0].split(b'\\r\\n')]\n"
                                      "n = int(sys.argv[3]); start = time.perf_counter()\n"
                                      "for _ in range(n):\n"
                                      "    dkim.sign(msg, b'default', b'example.org', key,\n"
                                      "              canonicalize=(b'simple', b'simple'), include_headers=heads)\n"
                                      "print((time.perf_counter() - start) * 1000 / n)\n";
    std::string command = fmt::format("/usr/bin/python3 {} {} {} {}", (dir / "sign.py").string(),
                                      (dir / "message.eml").string(),
                                      (dir / "root/velarix/config/dkim/example.org.pem").string(), kSignRounds);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    double ms = -1;
    if (pipe && std::fscanf(pipe, "%lf", &ms) != 1) ms = -1;
    if (pipe) ::pclose(pipe);
    return ms;
}

}  // namespace

int main() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/vx-bench-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(pattern);
    ServiceContext context{FileLayout{dir}, Ports{}, nullptr};
    std::FILE* log = std::fopen((dir / "service.log").c_str(), "w");
    // Service logging goes to a file in the temporary directory, so only the results reach
    // standard output.
    setLogStream(log);
    context.db = initDB(context.layout);
    uint16_t port = freePort();
    pid_t sink = startSink(port);
    queueMessages(*context.db, dir, port);
    auto keyStart = Clock::now();
    outbound::getDKIMKey(context.layout, "example.org");  // key generation is not part of a pass
    // Reported on its own line as the once-per-domain cost.
    double keyMs = std::chrono::duration<double, std::milli>(Clock::now() - keyStart).count();

    // Read before the pass, so the peak afterwards can be compared with it.
    long rssBefore = peakKiB();
    double cpuStart = cpuSeconds();
    auto wallStart = Clock::now();
    outbound::processOutbox(context);
    double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    double cpu = cpuSeconds() - cpuStart;
    int sent = 0;
    // Only rows marked sent count, and the exit status depends on this number.
    context.db->query("SELECT COUNT(*) FROM outbox WHERE status = 'sent'", {},
                      [&](const db::Row& row) { sent = static_cast<int>(row.integer(0)); });

    // One message with the first attachment, built outside the outbox, so both signers get the
    // same bytes.
    outbound::OutgoingMail mail{"bench@example.org", "sink@dest.test", "", "", "Benchmark", "<p>Report</p>",
                                {(dir / "0_data.bin").string()}};
    std::string message = outbound::buildMessage(*context.db, mail, outbound::currentStamp()).text;
    auto signStart = Clock::now();
    for (int i = 0; i < kSignRounds; ++i) outbound::signEmail(context.layout, "example.org", message);
    double oursMs = std::chrono::duration<double, std::milli>(Clock::now() - signStart).count() / kSignRounds;
    // When the Python run fails this is -1, and the printed ratio is negative.
    double pythonMs = pythonDkimMsPerSignature(dir, message);

    // The log stream is detached before the file is closed, so nothing writes to a closed stream.
    setLogStream(nullptr);
    std::fclose(log);
    // Runs only if the spawn succeeded.
    if (sink > 0) {
        ::kill(sink, SIGTERM);
        ::waitpid(sink, nullptr, 0);
    }
    std::printf("outbox pass: %d/%d sent, message %zu bytes\n", sent, kMessages, message.size());
    std::printf("  wall %.2f ms/message, CPU %.2f ms/message\n", wall * 1000 / kMessages, cpu * 1000 / kMessages);
    std::printf("  peak RSS %ld KiB (before the pass %ld KiB)\n", peakKiB(), rssBefore);
    std::printf("key generation (once per domain): %.1f ms\n", keyMs);
    std::printf("DKIM sign, %d rounds: ours %.3f ms, python3-dkim %.3f ms, ratio %.1fx\n", kSignRounds, oursMs,
                pythonMs, pythonMs / oursMs);
    std::filesystem::remove_all(dir);
    // Exit status 0 only when every queued message was sent.
    return sent == kMessages ? 0 : 1;
}
