// Round trips and reply throughput of the channel against the FUSE peer double over a socket
// pair, beside a bare socket-pair ping-pong that moves the same bytes with blocking read/write.
#include "Channel/Channel/Channel.hpp"
#include "Channel/Channel/SocketTransportMedium.hpp"

#include "Platform/Tasks/TaskHandle.hpp"
#include "tests/support/FUSE/FUSEPeer.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using CVChannel::Channel;
using CVChannel::FileHandle;
using CVChannel::Request;
using CVChannel::SocketTransportMedium;
using CVTestSupport::Bytes;
using CVTestSupport::FUSEPeer;
using Concurrency::Task;

namespace {

constexpr std::size_t mebibyte = 1 << 20;

bool readFully(int socket, std::byte* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t result = ::read(socket, buffer + done, count - done);
        if (result <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(result);
    }
    return true;
}

bool writeFully(int socket, const std::byte* buffer, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t result = ::send(socket, buffer + done, count - done, MSG_NOSIGNAL);
        if (result <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(result);
    }
    return true;
}

// Context switches of every thread of the process (the peer's and the bare server's included),
// voluntary and not: what a round trip costs the kernel in wake-ups.
std::int64_t processContextSwitches()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The context switches so far of the threads on the system's side of a round trip: the thread
// that runs the benchmark and the task pool's threads. The others are the peer's (or the bare
// server's) side.
std::int64_t clientContextSwitches()
{
    const std::string self = std::to_string(::syscall(SYS_gettid));
    std::int64_t switches = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream nameFile(task.path() / "comm");
        std::string name;
        std::getline(nameFile, name);
        if (name != "cv-pool" && task.path().filename() != self) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                switches += std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    return switches;
}

// Reports the context switches per round trip of a benchmark's timed loop: of the whole process,
// and of each side.
class ContextSwitchCounter {
public:
    ContextSwitchCounter() : start(processContextSwitches()), clientStart(clientContextSwitches()) {}

    void report(benchmark::State& state, std::int64_t roundTrips) const
    {
        const auto all = processContextSwitches() - start;
        const auto client = clientContextSwitches() - clientStart;
        const auto perRoundTrip = [roundTrips](std::int64_t switches) {
            return roundTrips > 0 ? static_cast<double>(switches) / static_cast<double>(roundTrips) : 0.0;
        };
        state.counters["ctxsw/rt"] = perRoundTrip(all);
        state.counters["client"] = perRoundTrip(client);
        state.counters["server"] = perRoundTrip(all - client);
    }

private:
    std::int64_t start;
    std::int64_t clientStart;
};

// The bare baseline: a server thread answers every 40-byte request with `replyBytes` bytes.
class BarePingPong {
public:
    explicit BarePingPong(std::size_t replyBytes) : reply(replyBytes)
    {
        const auto [client, server] = CVTestSupport::makeSocketPair();
        clientSocket = client;
        serverSocket = server;
        serving = std::thread([this] {
            std::byte request[40];
            while (readFully(serverSocket, request, sizeof request) && writeFully(serverSocket, reply.data(), reply.size())) {
            }
        });
    }

    ~BarePingPong()
    {
        ::shutdown(clientSocket, SHUT_RDWR);
        serving.join();
        ::close(clientSocket);
        ::close(serverSocket);
    }

    bool roundTrip(std::vector<std::byte>& replyBuffer)
    {
        const std::byte request[40] = {};
        return writeFully(clientSocket, request, sizeof request) && readFully(clientSocket, replyBuffer.data(), reply.size());
    }

private:
    Bytes reply;
    int clientSocket = -1;
    int serverSocket = -1;
    std::thread serving;
};

// A channel to the peer double, which answers GETATTR with `payloadBytes` bytes after the header.
class ChannelSetup {
public:
    explicit ChannelSetup(std::size_t payloadBytes)
    {
        const auto [systemEnd, peerEnd] = CVTestSupport::makeSocketPair();
        peer = std::make_unique<FUSEPeer>(peerEnd);
        auto payload = std::make_shared<const Bytes>(payloadBytes);
        peer->setHandler(CVChannel::FUSE_GETATTR, [payload](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::reply(payload); });
        channel = std::make_shared<Channel>(std::make_shared<SocketTransportMedium>(FileHandle(systemEnd)));
        Concurrency::blockOn(channel->open());
    }

    ~ChannelSetup()
    {
        Concurrency::blockOn(channel->close());
        peer.reset();
    }

    std::unique_ptr<FUSEPeer> peer;
    std::shared_ptr<Channel> channel;
};

// `count` requests one after another; gives the payload bytes received.
Task<std::int64_t> sequentialRequests(std::shared_ptr<Channel> channel, int count)
{
    std::int64_t received = 0;
    for (int i = 0; i < count; ++i) {
        auto processing = channel->process(Request(CVChannel::FUSE_GETATTR, 1, 0, 0, 0), 0ns);
        auto reply = co_await std::move(processing);
        received += reply.count();
    }
    co_return received;
}

Task<void> sequentialRequestsSignalling(std::shared_ptr<Channel> channel, int count, std::shared_ptr<std::promise<void>> done)
{
    auto requests = sequentialRequests(channel, count);
    co_await std::move(requests);
    done->set_value();
}

void BM_BarePingPong(benchmark::State& state)
{
    const auto replyBytes = static_cast<std::size_t>(state.range(0));
    BarePingPong pingPong(replyBytes);
    std::vector<std::byte> buffer(replyBytes);
    const ContextSwitchCounter switches;
    for (auto _ : state) {
        if (!pingPong.roundTrip(buffer)) {
            state.SkipWithError("socket failed");
            break;
        }
    }
    switches.report(state, static_cast<std::int64_t>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(replyBytes));
}

// One request in flight; `state.range(0)` payload bytes per reply (0: a 16-byte reply).
void BM_ChannelOneInFlight(benchmark::State& state)
{
    const auto payloadBytes = static_cast<std::size_t>(state.range(0));
    ChannelSetup setup(payloadBytes);
    constexpr int batch = 64;
    std::int64_t received = 0;
    const ContextSwitchCounter switches;
    for (auto _ : state) {
        received += Concurrency::blockOn(sequentialRequests(setup.channel, batch));
    }
    switches.report(state, static_cast<std::int64_t>(state.iterations()) * batch);
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(received);
}

// 64 requests in flight: 64 tasks each sending requests one after another.
void BM_Channel64InFlight(benchmark::State& state)
{
    ChannelSetup setup(0);
    constexpr int inFlight = 64;
    constexpr int perTask = 16;
    const ContextSwitchCounter switches;
    for (auto _ : state) {
        std::vector<std::future<void>> finished;
        for (int i = 0; i < inFlight; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            finished.push_back(done->get_future());
            Concurrency::spawn([channel = setup.channel, done] { return sequentialRequestsSignalling(channel, perTask, done); });
        }
        for (auto& task : finished) {
            task.get();
        }
    }
    switches.report(state, static_cast<std::int64_t>(state.iterations()) * inFlight * perTask);
    state.SetItemsProcessed(state.iterations() * inFlight * perTask);
}

} // namespace

BENCHMARK(BM_BarePingPong)->Arg(16)->Arg(16 + mebibyte)->UseRealTime();
BENCHMARK(BM_ChannelOneInFlight)->Arg(0)->Arg(mebibyte)->UseRealTime();
BENCHMARK(BM_Channel64InFlight)->UseRealTime();

// The bare loop's rate for large replies moves by up to 2.5x with where the scheduler puts its two
// threads, from one run to the next. Repetitions in random order let both sides meet the same
// conditions, so the ratios are compared within one run, between medians. Flags given on the
// command line override these defaults.
int main(int argc, char** argv)
{
    static char repetitions[] = "--benchmark_repetitions=10";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> arguments{argv[0], repetitions, interleaving, aggregatesOnly};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
