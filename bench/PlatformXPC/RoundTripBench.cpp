// Request/reply round trips between two processes: over the XPC layer (a small dictionary out, a
// reply back) and, for comparison, a bare SOCK_SEQPACKET ping-pong of the request's encoded bytes.

#include "Platform/XPC/Internal/Wire.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// The spawned server receives this environment, which includes the CV_XPC_SERVICE_DIR set in main.
extern char** environ;

namespace {

// The name the server registers and the clients connect to.
const char* const serviceName = "org.corvane.bench.roundtrip";

// Owns the spawned child: the destructor sends SIGTERM and reaps it. For the static instances this
// happens at program exit.
struct Server {
    pid_t pid = -1;
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the server; with waitForReady it waits for its "ready" line on a pipe.
pid_t startServer(const std::vector<std::string>& arguments, bool waitForReady, int keepOpen = -1) {
    int ready[2];
    // The pipe is close-on-exec, but dup2 onto stdout clears that flag on the child's copy, so the
    // child holds the write end only as its stdout.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    if (keepOpen >= 0) {
        // The socket the caller wants shared lands on fd 3, which is why raw mode passes "3" as
        // the server's FD argument.
        posix_spawn_file_actions_adddup2(&actions, keepOpen, 3);
    }
    // By convention argv[0] repeats the executable path.
    std::vector<char*> argv{const_cast<char*>(CV_XPC_BENCH_SERVER_PATH)};
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, CV_XPC_BENCH_SERVER_PATH, &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start the server");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (waitForReady) {
        // Any read of at least one byte counts as ready, and the contents are not checked. Zero or
        // an error means the child closed its stdout, usually by exiting, and this throws.
        char line[16] = {};
        if (::read(ready[0], line, sizeof line - 1) <= 0) {
            throw std::runtime_error("server did not start");
        }
    }
    ::close(ready[0]);
    return pid;
}

// The server echoes only "value". The other two keys just give the request a realistic size.
XPCObject makeRequest(std::int64_t value) {
    auto message = XPCObject::adopting(xpc_dictionary_create_empty());
    xpc_dictionary_set_string(message.get(), "Operation", "volume-discover");
    const std::uint8_t uuid[16] = {0x43, 0x6F, 0x72, 0x76, 0x61, 0x6E, 0x65, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    xpc_dictionary_set_uuid(message.get(), "Volume", uuid);
    xpc_dictionary_set_int64(message.get(), "value", value);
    return message;
}

// The caller blocks for each reply: a third thread (the caller's) wakes once per round trip.
void XPCSynchronousRoundTrip(benchmark::State& state) {
    // Static, so the server starts once per process and is killed at exit.
    static Server server{startServer({"xpc", serviceName}, true)};
    auto connection = XPCObject::adopting(xpc_connection_create_mach_service(serviceName, nullptr, 0));
    xpc_connection_set_event_handler(connection.get(), [](xpc_object_t) {});
    xpc_connection_activate(connection.get());
    std::int64_t value = 0;
    for (auto _ : state) {
        auto request = makeRequest(++value);
        // The reply is adopted so it is released each iteration. A value that differs from the one
        // sent stops the run with an error.
        auto reply = XPCObject::adopting(xpc_connection_send_message_with_reply_sync(connection.get(), request.get()));
        if (xpc_dictionary_get_int64(reply.get(), "value") != value) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    xpc_connection_cancel(connection.get());
}

// Each reply handler sends the next request, so only the two processes' delivery threads take
// part, as in the bare ping-pong; the benchmark's own thread waits once per chain.
struct Chain {
    xpc_connection_t connection = nullptr;
    // remaining counts the replies still due in the current chain. failed and finished are written
    // from the reply handler's thread.
    int remaining = 0;
    std::int64_t value = 0;
    bool failed = false;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;

    void next() {
        auto request = makeRequest(++value);
        // sent captures value at send time, so each handler checks its own request even after
        // value has moved on.
        xpc_connection_send_message_with_reply(connection, request.get(), nullptr, [this, sent = value](xpc_object_t reply) {
            if (xpc_dictionary_get_int64(reply, "value") != sent) {
                failed = true;
                // Zeroing remaining makes the decrement below go negative, which ends the chain
                // and wakes the waiter.
                remaining = 0;
            }
            // With a chain length of 64, the 64th reply brings remaining to 0 and signals done
            // instead of sending again.
            if (--remaining > 0) {
                next();
                return;
            }
            // finished is set under the mutex so the waiter's predicate cannot miss the
            // notification.
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_one();
        });
    }
};

void XPCChainedRoundTrips(benchmark::State& state) {
    constexpr int chainLength = 64;
    static Server server{startServer({"xpc", serviceName}, true)};
    auto connection = XPCObject::adopting(xpc_connection_create_mach_service(serviceName, nullptr, 0));
    xpc_connection_set_event_handler(connection.get(), [](xpc_object_t) {});
    xpc_connection_activate(connection.get());
    Chain chain;
    chain.connection = connection.get();
    for (auto _ : state) {
        {
            std::lock_guard lock(chain.mutex);
            // Cleared before each chain so the wait below returns only on this chain's last reply.
            chain.finished = false;
        }
        // remaining is set before next() sends anything, so no handler of this chain has run yet.
        chain.remaining = chainLength;
        chain.next();
        std::unique_lock lock(chain.mutex);
        chain.done.wait(lock, [&] { return chain.finished; });
        if (chain.failed) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    // Each iteration is one whole chain, so items are iterations × 64.
    state.SetItemsProcessed(state.iterations() * chainLength);
    xpc_connection_cancel(connection.get());
}

void BareSeqpacketPingPong(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // The server gets pair[1] as fd 3. The parent closes its copy so that closing pair[0] at the
    // end makes the server's recv return 0 and the server exit.
    Server server{startServer({"raw", "3"}, false, pair[1])};
    ::close(pair[1]);
    // The same dictionary encoded as one wire packet, so the bare path moves the same bytes as the
    // XPC path.
    auto packet = CVPlatformXPC::Wire::encode({.flags = CVPlatformXPC::Wire::expectsReply, .messageID = 1}, makeRequest(1).get());
    std::vector<std::uint8_t> buffer(65536);
    for (auto _ : state) {
        // SOCK_SEQPACKET keeps packet boundaries, so one recv returns the whole echo, and its
        // length must equal what was sent.
        if (::send(pair[0], packet->bytes.data(), packet->bytes.size(), 0) != static_cast<ssize_t>(packet->bytes.size()) ||
            ::recv(pair[0], buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(packet->bytes.size())) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(pair[0]);
}

// Each benchmark runs for at least one second.
BENCHMARK(BareSeqpacketPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(XPCChainedRoundTrips)->UseRealTime()->MinTime(1.0);
BENCHMARK(XPCSynchronousRoundTrip)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the XXXXXX. The variable is set before any benchmark runs, so clients and
    // spawned servers both see it, and the directory is removed after all benchmarks finish.
    char pattern[] = "/tmp/cv-xpc-bench.XXXXXX";
    std::filesystem::path directory = ::mkdtemp(pattern);
    ::setenv("CV_XPC_SERVICE_DIR", directory.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(directory);
    return 0;
}
