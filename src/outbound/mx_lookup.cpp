// MX queries with c-ares, driven synchronously with poll() on the calling
// thread (the outbox task). Returns c-ares's error text on failure.
#include "outbound/mx_lookup.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

namespace vx::outbound {
namespace {

// Shared by onMxAnswer and runChannel through the query's void* argument; it lives on lookupMx's
// stack, so the query must end or be destroyed before lookupMx returns.
struct QueryState {
    bool done = false;
    MxLookupResult result;
};

void onMxAnswer(void* argument, int status, int /*timeouts*/, unsigned char* answer, int length) {
    auto* state = static_cast<QueryState*>(argument);
    // Set first so that both error returns below also end runChannel's loop.
    state->done = true;
    if (status != ARES_SUCCESS) {
        state->result.error = ares_strerror(status);
        return;
    }
    ares_mx_reply* replies = nullptr;
    status = ares_parse_mx_reply(answer, length, &replies);
    if (status != ARES_SUCCESS) {
        state->result.error = ares_strerror(status);
        return;
    }
    for (auto* reply = replies; reply != nullptr; reply = reply->next)
        state->result.records.push_back({reply->host, reply->priority});
    ares_free_data(replies);
}

// Runs the channel until every query has completed.
void runChannel(ares_channel channel, const QueryState& state) {
    while (!state.done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> polled;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = (ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) |
                           (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0);
            if (events != 0) polled.push_back({sockets[i], events, 0});
        }
        // No socket to wait on means c-ares has nothing in flight, so the loop stops even if done
        // is still false.
        if (polled.empty()) break;
        timeval wait{};
        timeval* next = ares_timeout(channel, nullptr, &wait);
        // c-ares's next time-out in milliseconds, e.g. 2 s and 500000 µs give 2500; with no
        // pending time-out the loop wakes every second.
        int waitMs = next == nullptr ? 1000 : static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
        int ready = ::poll(polled.data(), polled.size(), waitMs);
        if (ready <= 0) {
            // Bad sockets for both sides make c-ares only check its timers.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        for (const auto& entry : polled) {
            // Errors and hang-ups are passed as readable so c-ares discovers them on its read.
            ares_process_fd(channel, (entry.revents & (POLLIN | POLLERR | POLLHUP)) ? entry.fd : ARES_SOCKET_BAD,
                            (entry.revents & POLLOUT) ? entry.fd : ARES_SOCKET_BAD);
        }
    }
}

}  // namespace

MxLookupResult lookupMx(const std::string& domain) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_channel channel = nullptr;
    if (int status = ares_init(&channel); status != ARES_SUCCESS) return {{}, ares_strerror(status)};
    QueryState state;
    ares_query(channel, domain.c_str(), ns_c_in, ns_t_mx, onMxAnswer, &state);
    runChannel(channel, state);
    ares_destroy(channel);  // completes a query still pending with ARES_EDESTRUCTION
    return state.result;
}

void orderMxHosts(std::vector<MxRecord>& records, std::mt19937_64& random) {
    // Shuffle then stable sort: preferences 10, 5, 10 give the 5 host first and the two 10 hosts
    // in the shuffled order.
    std::shuffle(records.begin(), records.end(), random);
    std::stable_sort(records.begin(), records.end(),
                     [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
}

}  // namespace vx::outbound
