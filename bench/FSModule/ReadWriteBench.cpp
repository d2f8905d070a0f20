// 1 MiB sequential reads and writes through the in-process host (the FSKit call, its task, the
// checks, the item lock, READ or WRITE, the copy into FSKit's buffer, the reply callback) beside
// a bare Channel.process moving the same 1 MiB chunks on the same handle, against the FUSE peer
// double's in-memory tree over a socket pair.

#include "bench/FSModule/LoadedVolume.hpp"

#include "FSModule/FileSystem/Item/Item.hpp"

#include "Channel/Messages/OperationRecords.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using CVChannel::Request;
using CVFSModule::Item;
using CVFSModuleBench::fail;
using CVTestSupport::MemoryTree;

constexpr std::size_t chunk = 0x100000;
constexpr std::size_t chunksPerPass = 16;

// One loaded volume for the whole run with one 16 MiB file, opened for reading and writing.
struct Fixture : CVFSModuleBench::LoadedVolume {
    Fixture()
    {
        node = tree.add(1, "data", MemoryTree::Kind::file, std::string(chunk * chunksPerPass, 'x'));
        item = lookup(load(), "data");
        open(item, FSKit::FSVolumeOpenModes::read | FSKit::FSVolumeOpenModes::write);
        handle = std::dynamic_pointer_cast<Item>(item)->fh->fileDescriptor;
        contents = std::make_shared<const CVFoundation::Data>(chunk, std::byte{'y'});
    }

    std::uint64_t node = 0;
    std::shared_ptr<FSKit::FSItem> item;
    std::uint64_t handle = 0;
    std::shared_ptr<const CVFoundation::Data> contents;
};

Fixture& fixture()
{
    static Fixture* shared = new Fixture; // lives for the run; the peer thread serves until exit
    return *shared;
}

Request::Part transfer(std::uint64_t handle, std::uint64_t offset)
{
    return Request::Part::managed<CVChannel::fuse_read_in>([=](CVChannel::fuse_read_in& in) {
        in.fh = handle;
        in.offset = offset;
        in.size = chunk;
    });
}

Concurrency::Task<void> hostReads(std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer)
{
    auto& shared = fixture();
    for (std::size_t index = 0; index < chunksPerPass; ++index) {
        auto reply = shared.host->read(shared.item, static_cast<off_t>(index * chunk), chunk, buffer);
        auto result = co_await reply.value();
        if (!result || *result != chunk) {
            fail("short read");
        }
    }
}

Concurrency::Task<void> bareReads(std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer)
{
    auto& shared = fixture();
    auto channel = shared.volume->channel();
    for (std::size_t index = 0; index < chunksPerPass; ++index) {
        auto processing = channel->process(Request(CVChannel::FUSE_READ, shared.node, 0, 0, 0, transfer(shared.handle, index * chunk)),
                                           std::chrono::nanoseconds(0));
        auto reply = co_await processing;
        // The same copy into FSKit's buffer that the volume makes.
        std::move(reply).consume([&](std::span<const std::byte> bytes) {
            buffer->withUnsafeMutableBytes([&](std::span<std::byte> into) { std::memcpy(into.data(), bytes.data(), bytes.size()); });
        });
    }
}

Concurrency::Task<void> hostWrites()
{
    auto& shared = fixture();
    for (std::size_t index = 0; index < chunksPerPass; ++index) {
        // FSKit hands every write its own contents.
        auto reply = shared.host->write(shared.item, static_cast<off_t>(index * chunk), *shared.contents);
        auto result = co_await reply.value();
        if (!result || *result != chunk) {
            fail("short write");
        }
    }
}

Concurrency::Task<void> bareWrites()
{
    auto& shared = fixture();
    auto channel = shared.volume->channel();
    for (std::size_t index = 0; index < chunksPerPass; ++index) {
        auto processing = channel->process(Request(CVChannel::FUSE_WRITE, shared.node, 0, 0, 0, transfer(shared.handle, index * chunk),
                                                   Request::Part::unmanaged(shared.contents)),
                                           std::chrono::nanoseconds(0));
        auto reply = co_await processing;
        benchmark::DoNotOptimize(std::move(reply).consume<CVChannel::fuse_write_out>());
    }
}

void perPass(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunksPerPass * chunk));
}

void BM_Read_1MiB_Host(benchmark::State& state)
{
    fixture();
    auto buffer = std::make_shared<FSKit::FSMutableFileDataBuffer>(chunk);
    for (auto _ : state) {
        Concurrency::blockOn(hostReads(buffer));
    }
    perPass(state);
}

void BM_Read_1MiB_BareChannel(benchmark::State& state)
{
    fixture();
    auto buffer = std::make_shared<FSKit::FSMutableFileDataBuffer>(chunk);
    for (auto _ : state) {
        Concurrency::blockOn(bareReads(buffer));
    }
    perPass(state);
}

void BM_Write_1MiB_Host(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        Concurrency::blockOn(hostWrites());
    }
    perPass(state);
}

void BM_Write_1MiB_BareChannel(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        Concurrency::blockOn(bareWrites());
    }
    perPass(state);
}

BENCHMARK(BM_Read_1MiB_Host)->UseRealTime();
BENCHMARK(BM_Read_1MiB_BareChannel)->UseRealTime();
BENCHMARK(BM_Write_1MiB_Host)->UseRealTime();
BENCHMARK(BM_Write_1MiB_BareChannel)->UseRealTime();

} // namespace
