// Get attributes through the in-process host (the FSKit call, its task, the item lock and its
// upgrade, GETATTR, the conversion, the reply callback) beside a bare Channel.process of the same
// GETATTR, against the FUSE peer double over a socket pair: one call at a time, and 64 calls on
// 64 items in flight at once.

#include "FSModule/FileSystem/Item/Item.hpp"
#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "Channel/Channel/SocketTransportMedium.hpp"
#include "Channel/Messages/OperationRecords.hpp"
#include "Platform/FSKit/Host/InProcessHost.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "tests/support/FUSE/FUSEPeer.hpp"
#include "tests/support/FUSE/MemoryTree.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using CVChannel::Request;
using CVFSModule::Item;
using CVFSModule::Volume;
using CVTestSupport::FUSEPeer;
using CVTestSupport::MemoryTree;

constexpr std::size_t itemCount = 64;
constexpr std::size_t callsPerBatch = 64;

// A device whose block 0 is all zero.
class ZeroDevice : public FSKit::FSBlockDeviceResource {
public:
    ZeroDevice() : FSBlockDeviceResource("disk0", 512, nullptr) {}
    std::size_t read(std::span<std::byte> into, off_t, std::size_t length) override
    {
        std::fill_n(into.begin(), length, std::byte{0});
        return length;
    }
};

// One loaded volume for the whole run, with 64 files looked up.
struct Fixture {
    Fixture()
    {
        auto [system, peerEnd] = CVTestSupport::makeSocketPair();
        peer = std::make_unique<FUSEPeer>(peerEnd);
        for (std::size_t index = 0; index < itemCount; ++index) {
            nodes.push_back(tree.add(1, "file" + std::to_string(index), MemoryTree::Kind::file, "contents"));
        }
        tree.serve(*peer);
        auto channel = std::make_shared<CVChannel::Channel>(
            std::make_shared<CVChannel::SocketTransportMedium>(CVChannel::FileHandle(system)));
        volume = Concurrency::blockOn(Volume::init(std::make_shared<ZeroDevice>(),
                                                   [channel](CVFoundation::UUID) -> Concurrency::Task<std::shared_ptr<CVChannel::Channel>> {
                                                       co_return channel;
                                                   }));
        host = std::make_unique<FSKit::InProcessHost>(std::shared_ptr<FSKit::FSVolume>(volume));
        auto root = Concurrency::blockOn(host->activate().value());
        for (std::size_t index = 0; index < itemCount; ++index) {
            auto entry = Concurrency::blockOn(host->lookup(*root, FSKit::FSFileName::initWithString("file" + std::to_string(index))).value());
            if (!entry) {
                std::fprintf(stderr, "lookup failed\n");
                std::abort();
            }
            items.push_back(entry->item);
        }
    }

    MemoryTree tree;
    std::unique_ptr<FUSEPeer> peer;
    std::vector<std::uint64_t> nodes;
    std::shared_ptr<Volume> volume;
    std::unique_ptr<FSKit::InProcessHost> host;
    std::vector<std::shared_ptr<FSKit::FSItem>> items;
};

Fixture& fixture()
{
    static Fixture* shared = new Fixture; // lives for the run; the peer thread serves until exit
    return *shared;
}

Request getattr(std::uint64_t node)
{
    return Request(CVChannel::FUSE_GETATTR, node, 0, 0, 0, Request::Part::managed<CVChannel::fuse_getattr_in>());
}

Concurrency::Task<void> hostCall(std::shared_ptr<FSKit::FSItem> item)
{
    auto reply = fixture().host->getAttributes(std::move(item));
    auto result = co_await reply.value();
    benchmark::DoNotOptimize(result);
}

Concurrency::Task<void> bareCall(std::uint64_t node)
{
    auto processing = fixture().volume->channel()->process(getattr(node), std::chrono::nanoseconds(0));
    auto reply = co_await processing;
    benchmark::DoNotOptimize(std::move(reply).consume<CVChannel::fuse_attr_out>());
}

// One call at a time: each awaits its reply before the next starts.
Concurrency::Task<void> sequential(bool throughHost)
{
    auto& shared = fixture();
    for (std::size_t index = 0; index < callsPerBatch; ++index) {
        if (throughHost) {
            auto call = hostCall(shared.items[0]);
            co_await call;
        } else {
            auto call = bareCall(shared.nodes[0]);
            co_await call;
        }
    }
}

// 64 calls on 64 items, all in flight at once.
Concurrency::Task<void> concurrent(bool throughHost)
{
    auto& shared = fixture();
    std::vector<Concurrency::TaskHandle<void>> calls;
    calls.reserve(itemCount);
    for (std::size_t index = 0; index < itemCount; ++index) {
        if (throughHost) {
            calls.push_back(Concurrency::spawn([item = shared.items[index]] { return hostCall(item); }));
        } else {
            calls.push_back(Concurrency::spawn([node = shared.nodes[index]] { return bareCall(node); }));
        }
    }
    for (auto& call : calls) {
        auto waiting = call.value();
        co_await waiting;
    }
}

void BM_GetAttributes_OneInFlight_Host(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        Concurrency::blockOn(sequential(true));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * callsPerBatch));
}

void BM_GetAttributes_OneInFlight_BareChannel(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        Concurrency::blockOn(sequential(false));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * callsPerBatch));
}

void BM_GetAttributes_64InFlight_Host(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        Concurrency::blockOn(concurrent(true));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * itemCount));
}

void BM_GetAttributes_64InFlight_BareChannel(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        Concurrency::blockOn(concurrent(false));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * itemCount));
}

BENCHMARK(BM_GetAttributes_OneInFlight_BareChannel)->UseRealTime();
BENCHMARK(BM_GetAttributes_OneInFlight_Host)->UseRealTime();
BENCHMARK(BM_GetAttributes_64InFlight_BareChannel)->UseRealTime();
BENCHMARK(BM_GetAttributes_64InFlight_Host)->UseRealTime();

} // namespace
