// Get attributes through the in-process host (the FSKit call, its task, the item lock and its
// upgrade, GETATTR, the conversion, the reply callback) beside a bare Channel.process of the same
// GETATTR, against the FUSE peer double over a socket pair: one call at a time, and 64 calls on
// 64 items in flight at once.

#include "bench/FSModule/LoadedVolume.hpp"

#include "FSModule/FileSystem/Item/Item.hpp"

#include "Channel/Messages/OperationRecords.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using CVChannel::Request;
using CVTestSupport::MemoryTree;

constexpr std::size_t itemCount = 64;
constexpr std::size_t callsPerBatch = 64;

// One loaded volume for the whole run, with 64 files looked up.
struct Fixture : CVFSModuleBench::LoadedVolume {
    Fixture()
    {
        for (std::size_t index = 0; index < itemCount; ++index) {
            nodes.push_back(tree.add(1, "file" + std::to_string(index), MemoryTree::Kind::file, "contents"));
        }
        const auto root = load();
        for (std::size_t index = 0; index < itemCount; ++index) {
            items.push_back(lookup(root, "file" + std::to_string(index)));
        }
    }

    std::vector<std::uint64_t> nodes;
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
