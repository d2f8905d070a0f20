// A 1,000-entry directory enumerated through the in-process host, without attributes and with
// them (one GETATTR per entry), beside the bare GETATTR round trip on the same channel, against
// the FUSE peer double's in-memory tree over a socket pair.

#include "bench/FSModule/LoadedVolume.hpp"

#include "FSModule/FileSystem/Item/Item.hpp"

#include "Channel/Messages/OperationRecords.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using CVChannel::Request;
using CVFSModuleBench::fail;
using CVTestSupport::MemoryTree;

constexpr std::size_t entries = 1000;

// Takes every entry and only counts them: the cost measured is the volume's, not a packer's.
class CountingPacker : public FSKit::FSDirectoryEntryPacker {
public:
    bool packEntry(const FSKit::FSFileName&, FSKit::FSItemType, FSKit::FSItemID, FSKit::FSDirectoryCookie,
                   const FSKit::FSItemAttributes*) override
    {
        ++count;
        return true;
    }
    std::size_t count = 0;
};

// One loaded volume for the whole run with one directory of 1,000 files, opened.
struct Fixture : CVFSModuleBench::LoadedVolume {
    Fixture()
    {
        const auto directory = tree.add(1, "big", MemoryTree::Kind::directory);
        for (std::size_t index = 0; index < entries; ++index) {
            nodes.push_back(tree.add(directory, "entry-" + std::to_string(10000 + index), MemoryTree::Kind::file, "contents"));
        }
        item = lookup(load(), "big");
        open(item, FSKit::FSVolumeOpenModes::read);
    }

    std::vector<std::uint64_t> nodes;
    std::shared_ptr<FSKit::FSItem> item;
};

Fixture& fixture()
{
    static Fixture* shared = new Fixture; // lives for the run; the peer thread serves until exit
    return *shared;
}

void enumerate(benchmark::State& state, std::optional<FSKit::FSItemGetAttributesRequest> attributes)
{
    auto& shared = fixture();
    for (auto _ : state) {
        auto packer = std::make_shared<CountingPacker>();
        auto result = Concurrency::blockOn(shared.host->enumerateDirectory(shared.item, 0, packer, attributes).value());
        if (!result || packer->count != entries) {
            fail("enumeration failed");
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}

void BM_Enumerate_1000_WithoutAttributes(benchmark::State& state) { enumerate(state, std::nullopt); }

void BM_Enumerate_1000_WithAttributes(benchmark::State& state)
{
    enumerate(state, FSKit::FSItemGetAttributesRequest(FSKit::FSItemAttribute::size | FSKit::FSItemAttribute::mode));
}

Concurrency::Task<void> bareGetattrs()
{
    auto& shared = fixture();
    auto channel = shared.volume->channel();
    for (const auto node : shared.nodes) {
        auto processing = channel->process(Request(CVChannel::FUSE_GETATTR, node, 0, 0, 0, Request::Part::managed<CVChannel::fuse_getattr_in>()),
                                           std::chrono::nanoseconds(0));
        auto reply = co_await processing;
        benchmark::DoNotOptimize(std::move(reply).consume<CVChannel::fuse_attr_out>());
    }
}

// The floor of an entry with attributes: one GETATTR round trip on the bare channel.
void BM_Getattr_1000_BareChannel(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        Concurrency::blockOn(bareGetattrs());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}

BENCHMARK(BM_Enumerate_1000_WithoutAttributes)->UseRealTime();
BENCHMARK(BM_Enumerate_1000_WithAttributes)->UseRealTime();
BENCHMARK(BM_Getattr_1000_BareChannel)->UseRealTime();

} // namespace
