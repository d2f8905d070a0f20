/*
 * Checks that a Request frames its 40-byte header and its parts into the exact expected bytes and
 * region layout, that unmanaged payloads are referenced and not copied, and that the process-wide
 * unique counter starts at 1, wraps from its largest value to 1 and never hands out duplicates
 * under concurrency. The helpers flatten a DiscontiguousData into plain bytes or per-region sizes.
 * `header` builds the expected header bytes independently of Request, so a golden case compares
 * two separate encodings.
 */
#include "Channel/Messages/Message.hpp"
#include "tests/support/FUSE/FUSEPeer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using CVChannel::DiscontiguousData;
using CVChannel::Request;

namespace {

// An 8-byte record; Odd's 3 bytes push whatever follows it off 4-byte alignment.
struct Pair32 {
    std::uint32_t a;
    std::uint32_t b;
};
struct Odd {
    std::uint8_t bytes[3];
};

// Walks the flattened regions in order, so the result is the whole message as it would go on the
// wire.
std::vector<std::uint8_t> bytesOf(const DiscontiguousData& data)
{
    std::vector<std::uint8_t> result;
    for (const std::byte byte : data.flattened()) {
        result.push_back(std::to_integer<std::uint8_t>(byte));
    }
    return result;
}

// One size per region, which shows how the parts were grouped into allocations rather than just
// what bytes they hold.
std::vector<std::int64_t> regionSizes(const DiscontiguousData& data)
{
    std::vector<std::int64_t> sizes;
    for (const auto& region : data.regions()) {
        sizes.push_back(region->count());
    }
    return sizes;
}

// The 40 header bytes of a request with this length, opcode, unique and node (uid/gid/pid 0).
std::vector<std::uint8_t> header(std::uint32_t len, std::uint32_t opcode, std::uint64_t unique, std::uint64_t node)
{
    std::vector<std::uint8_t> bytes;
    // Writes `width` bytes of `value`, low byte first (little-endian); for example, len 48 with
    // width 4 gives 0x30, 0, 0, 0.
    const auto put = [&](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    put(len, 4);
    put(opcode, 4);
    put(unique, 8);
    put(node, 8);
    put(0, 4); // uid
    put(0, 4); // gid
    put(0, 4); // pid
    put(0, 4); // padding
    return bytes;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> pieces)
{
    std::vector<std::uint8_t> result;
    for (const auto& piece : pieces) {
        result.insert(result.end(), piece.begin(), piece.end());
    }
    return result;
}

// `build` runs inside the test, so the unique it draws is read back from the request rather than
// predicted.
struct GoldenCase {
    std::string name;
    std::function<Request()> build;
    std::uint32_t opcode;
    std::uint64_t node;
    // The bytes after the header, and how they fall into regions (the header's included).
    std::vector<std::uint8_t> body;
    std::vector<std::int64_t> regions;
};

void PrintTo(const GoldenCase& c, std::ostream* stream) { *stream << c.name; }

// Wraps the text in shared const Data, the form an unmanaged part takes.
std::shared_ptr<const CVFoundation::Data> shared(std::string_view text)
{
    return std::make_shared<CVFoundation::Data>(CVTestSupport::bytesOfText(text));
}

class RequestGoldenBytes : public testing::TestWithParam<GoldenCase> {};

} // namespace

TEST_P(RequestGoldenBytes, FramesHeaderAndPartsExactly)
{
    const GoldenCase& golden = GetParam();
    // The request is built before the expected header because its unique comes from a global
    // counter and is only known afterwards.
    const Request request = golden.build();
    const auto expectedLength = static_cast<std::uint32_t>(40 + golden.body.size());
    // The expected header uses the request's own unique, so only the opcode, node, length and body
    // are really checked.
    EXPECT_EQ(bytesOf(request.data()), concat({header(expectedLength, golden.opcode, request.unique(), golden.node), golden.body}));
    EXPECT_EQ(regionSizes(request.data()), golden.regions);
    // The count over all regions must equal the length the header declares.
    EXPECT_EQ(CVChannel::count(request), expectedLength);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestGoldenBytes,
    testing::Values(
        GoldenCase{"Statfs", [] { return Request::statfs(); }, 17, 1, {}, {40}},
        GoldenCase{"Destroy", [] { return Request::destroy(); }, 38, 1, {}, {40}},
        GoldenCase{"RecordWithoutInitializerIsZero",
            [] { return Request(CVChannel::FUSE_GETATTR, 7, 0, 0, 0, Request::Part::managed<Pair32>()); }, 3, 7,
            {0, 0, 0, 0, 0, 0, 0, 0}, {48}},
        GoldenCase{"RecordsShareTheHeadersAllocationUnaligned",
            [] {
                // Odd (3 bytes) and Pair32 (8 bytes) follow the header in a single 51-byte region,
                // with Pair32 at offset 43; pair.a 0x11223344 appears as 44 33 22 11.
                return Request(CVChannel::FUSE_SETATTR, 0x0102030405060708, 0, 0, 0,
                    Request::Part::managed<Odd>([](Odd& odd) { odd.bytes[2] = 0xAA; }),
                    Request::Part::managed<Pair32>([](Pair32& pair) { pair.a = 0x11223344; }));
            },
            4, 0x0102030405060708, {0, 0, 0xAA, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}, {51}},
        GoldenCase{"NameAndNulPassThroughBetweenRecords",
            [] {
                // The name is made of two copied regions, "abc" and a single NUL byte taken from
                // the one-element span of "". The regions come out as 48 (header plus Pair32), 3,
                // 1 and 3, because the managed Odd after them starts a new region. pair.b 0x1ED is
                // stored as ED 01.
                DiscontiguousData name = DiscontiguousData::copying(std::as_bytes(std::span("abc", 3)));
                name.append(DiscontiguousData::copying(std::as_bytes(std::span("", 1))));
                return Request(CVChannel::FUSE_MKDIR, 1, 0, 0, 0,
                    std::vector<Request::Part>{Request::Part::managed<Pair32>([](Pair32& pair) { pair.b = 0x1ED; }),
                        Request::Part::unmanaged(name), Request::Part::managed<Odd>()});
            },
            9, 1, {0, 0, 0, 0, 0xED, 0x01, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0}, {48, 3, 1, 3}},
        GoldenCase{"EmptyUnmanagedPartAddsNothing",
            [] {
                // An empty unmanaged part adds no region at all, so the regions are {40, 2} and
                // not {40, 0, 2}.
                return Request(CVChannel::FUSE_WRITE, 2, 0, 0, 0, Request::Part::unmanaged(shared("")),
                    Request::Part::unmanaged(shared("xy")));
            },
            16, 2, {'x', 'y'}, {40, 2}}),
    [](const testing::TestParamInfo<GoldenCase>& info) { return info.param.name; });

TEST(Request, UnmanagedBytesAreNotCopied)
{
    const auto payload = shared("file data");
    const Request request(CVChannel::FUSE_WRITE, 5, 0, 0, 0, Request::Part::managed<Pair32>(), Request::Part::unmanaged(payload));
    ASSERT_EQ(request.data().regions().size(), 2u);
    // The second region points at the payload's own storage, so the bytes were referenced and not
    // copied.
    EXPECT_EQ(request.data().regions()[1]->bytes().data(), payload->data());
}

TEST(Request, TheFirstRequestOfAProcessCarriesUniqueOne)
{
    // The threadsafe style re-executes the test binary, so the child starts with a counter no
    // other test has advanced.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the check runs in a re-executed copy of this test binary.
    EXPECT_EXIT(
        {
            const Request first = Request::statfs();
            const Request second = Request(CVChannel::FUSE_LOOKUP, 1, 0, 0, 0);
            std::exit(first.unique() == 1 && second.unique() == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Request, TheCounterWrapsFromTheLargestValueToOne)
{
    auto& counter = Request::Unique::protectedNextUnique();
    // The counter is shared by the whole process and reached only under its lock. The old value is
    // saved and restored afterwards so that later tests continue from it.
    const std::uint64_t saved = counter.withLock([](std::uint64_t& next) { return std::exchange(next, std::numeric_limits<std::uint64_t>::max()); });
    const Request last = Request::statfs();
    const Request wrapped = Request::statfs();
    counter.withLock([&](std::uint64_t& next) { next = saved; });
    EXPECT_EQ(last.unique(), std::numeric_limits<std::uint64_t>::max());
    // After the maximum value, the next unique is 1, which skips 0.
    EXPECT_EQ(wrapped.unique(), 1u);
}

TEST(Request, ConcurrentRequestsAndRepeatedStatfsGetDistinctUniques)
{
    const Request a = Request::statfs();
    const Request b = Request::statfs();
    EXPECT_NE(a.unique(), b.unique());
    auto withoutUnique = [](const Request& request) {
        auto bytes = bytesOf(request.data());
        // Bytes 8 to 15 hold the unique; with them zeroed, two statfs requests must be identical.
        std::fill(bytes.begin() + 8, bytes.begin() + 16, 0);
        return bytes;
    };
    EXPECT_EQ(withoutUnique(a), withoutUnique(b));

    constexpr int threads = 8;
    constexpr int perThread = 500;
    std::vector<std::vector<std::uint64_t>> taken(threads);
    // The latch releases all 8 threads together, so they really contend for the counter.
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                taken[t].push_back(Request(CVChannel::FUSE_LOOKUP, 1, 0, 0, 0).unique());
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<std::uint64_t> all;
    for (const auto& uniques : taken) {
        all.insert(uniques.begin(), uniques.end());
    }
    // 8 × 500 = 4000 values; any duplicate would shrink the set below that count.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
    EXPECT_EQ(all.count(0), 0u);
}
