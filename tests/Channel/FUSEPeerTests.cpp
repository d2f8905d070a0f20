// The peer double's own checks: a test that relies on them must be able to see them fail.
#include "tests/support/FUSE/FUSEPeer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using CVTestSupport::Bytes;
using CVTestSupport::FUSEPeer;

namespace {

// Builds only the 40-byte header of a GETATTR (opcode 3) request, without any body. `len` may
// claim more or less than 40, which lets cases fake framing faults: len 48 with nothing after the
// header means 8 body bytes are missing.
Bytes request(std::uint64_t unique, std::uint32_t uid = 0, std::uint32_t len = 40)
{
    const CVTestSupport::fuse_in_header header{
        .len = len, .opcode = CVChannel::FUSE_GETATTR, .unique = unique, .nodeid = 1, .uid = uid, .gid = 0, .pid = 0, .padding = 0};
    return CVTestSupport::bytesOf(header);
}

// One table row: the bytes written, the exact violation strings in the order they are expected,
// and how many uniques the peer remembers. That count defaults to the peer's own default, so only
// the forgetting cases set it.
struct PeerCheckCase {
    std::string name;
    std::vector<Bytes> sent;
    std::vector<std::string> expected;
    std::size_t rememberedUniques = FUSEPeer::Options{}.rememberedUniques;
};

// Requests with the uniques 1 to 9, then `again`.
std::vector<Bytes> nineThen(std::uint64_t again)
{
    std::vector<Bytes> sent;
    for (std::uint64_t unique = 1; unique <= 9; ++unique) {
        sent.push_back(request(unique));
    }
    // With 4 uniques remembered, the peer holds only 6 to 9 once 9 has arrived, so `again` counts
    // as a repeat only if it is 6 or higher.
    sent.push_back(request(again));
    return sent;
}

// Makes gtest print the case name rather than a dump of its bytes.
void PrintTo(const PeerCheckCase& c, std::ostream* stream) { *stream << c.name; }

// Each case with one serving thread and with several: every thread stops once reading has ended,
// not only the one that saw the end.
class FUSEPeerChecks : public testing::TestWithParam<std::tuple<PeerCheckCase, std::size_t>> {};

} // namespace

TEST_P(FUSEPeerChecks, ReportsEveryHeaderFault)
{
    const auto& [checked, threads] = GetParam();
    const auto [systemEnd, peerEnd] = CVTestSupport::makeSocketPair();
    FUSEPeer peer(
        peerEnd,
        [](FUSEPeer& serving) {
            // Every request gets Response::none(), so no replies are produced and only the peer's
            // checks are observed.
            serving.setDefaultHandler([](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::none(); });
        },
        FUSEPeer::Options{.threads = threads, .rememberedUniques = checked.rememberedUniques});
    for (const Bytes& bytes : checked.sent) {
        // Each request must go out in a single send; the case depends on the exact bytes the peer
        // reads.
        ASSERT_EQ(::send(systemEnd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    ::shutdown(systemEnd, SHUT_WR);
    EXPECT_TRUE(peer.waitUntilStopped());
    // The whole list is compared, so an extra, missing or reordered violation fails the case.
    EXPECT_EQ(peer.violations(), checked.expected);
    ::close(systemEnd);
}

INSTANTIATE_TEST_SUITE_P(Table, FUSEPeerChecks,
    testing::Combine(testing::Values(PeerCheckCase{"Clean", {request(1), request(2)}, {}},
        PeerCheckCase{"UniqueZero", {request(0)}, {"request unique 0 (opcode 3): unique 0 marks notifications"}},
        PeerCheckCase{"UniqueRepeated", {request(5), request(5)}, {"request unique 5 (opcode 3): unique used before"}},
        // Only the latest uniques are remembered, so that a long run's memory stays bounded.
        PeerCheckCase{"RecentUniqueRepeatedAfterOthersWereForgotten", nineThen(8), {"request unique 8 (opcode 3): unique used before"}, 4},
        PeerCheckCase{"ForgottenUniqueRepeated", nineThen(1), {}, 4},
        PeerCheckCase{"Caller", {request(6, 501)}, {"request unique 6 (opcode 3): uid/gid/pid 501/0/0, expected 0/0/0"}},
        PeerCheckCase{"LengthBelowHeader", {request(7, 0, 39)}, {"request length 39 cannot be framed"}},
        PeerCheckCase{"BodyCutShort", {request(8, 0, 48)}, {"request of opcode 3 cut short: 0 of 8 body bytes"}},
        PeerCheckCase{"HeaderCutShort",
            {[] {
                // Only 12 of the 40 header bytes are sent before the stream ends.
                Bytes cut = request(9);
                cut.resize(12);
                return cut;
            }()},
            {"request header cut short after 12 bytes"}}),
        testing::Values(std::size_t{1}, std::size_t{4})),
    [](const testing::TestParamInfo<FUSEPeerChecks::ParamType>& info) {
        // Produces names like Clean_4Threads.
        return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param)) + "Threads";
    });

// Requests that come back to back in one stream, small and large (longer than one read takes), are
// each taken whole, in order, whatever one read brought of the next.
class FUSEPeerFraming : public testing::TestWithParam<std::size_t> {};

TEST_P(FUSEPeerFraming, TakesEachRequestWholeFromOneStream)
{
    const auto [systemEnd, peerEnd] = CVTestSupport::makeSocketPair();
    FUSEPeer peer(
        peerEnd,
        [](FUSEPeer& serving) {
            serving.setDefaultHandler([](const FUSEPeer::ReceivedRequest&) { return FUSEPeer::Response::none(); });
        },
        FUSEPeer::Options{.threads = GetParam()});
    std::vector<Bytes> messages;
    std::uint64_t unique = 20;
    // 300 KiB and 70 KiB exceed what one read takes, while 0 gives a header-only request.
    const std::size_t bodyLengths[] = {8, 300 * 1024, 0, 100, 70 * 1024};
    for (const std::size_t bodyLength : bodyLengths) {
        // Incrementing first gives uniques 21 to 25, which are distinct and nonzero, so none of
        // them trips the unique checks.
        Bytes message = request(++unique, 0, static_cast<std::uint32_t>(40 + bodyLength));
        for (std::size_t index = 0; index < bodyLength; ++index) {
            // The pattern depends on both the offset and the unique, so bytes taken from the wrong
            // message or the wrong offset would not match. The value wraps modulo 256 when cast.
            message.push_back(static_cast<std::byte>(index * 7 + unique));
        }
        messages.push_back(std::move(message));
    }
    // All messages are joined into one stream, so reads can split them at arbitrary points.
    Bytes stream;
    for (const Bytes& message : messages) {
        stream.insert(stream.end(), message.begin(), message.end());
    }
    // Written by a thread of its own: the socket holds less than the whole stream.
    std::thread writer([&stream, systemEnd = systemEnd] {
        std::size_t sent = 0;
        while (sent < stream.size()) {
            // Partial sends resume at the first unsent byte; the loop stops on an error or when
            // nothing was sent.
            const ssize_t result = ::send(systemEnd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (result <= 0) return;
            sent += static_cast<std::size_t>(result);
        }
    });
    // The test waits for the requests before joining the writer, because the writer can only
    // finish once the peer has read enough.
    const auto received = peer.waitForRequests(messages.size());
    writer.join();
    ASSERT_EQ(received.size(), messages.size());
    for (std::size_t index = 0; index < messages.size(); ++index) {
        EXPECT_EQ(received[index].bytes, messages[index]) << "request " << index;
    }
    EXPECT_EQ(peer.violations(), std::vector<std::string>{});
    ::close(systemEnd);
}

INSTANTIATE_TEST_SUITE_P(Threads, FUSEPeerFraming, testing::Values(std::size_t{1}, std::size_t{4}));

TEST(FUSEPeer, LogsRawBytesAndReleasesHeldRepliesInAnyOrder)
{
    const auto [systemEnd, peerEnd] = CVTestSupport::makeSocketPair();
    FUSEPeer peer(peerEnd);
    // Replies are held back until release, which lets the test pick the order they go out.
    peer.holdReplies(true);
    for (std::uint64_t unique : {11, 12}) {
        const Bytes bytes = request(unique);
        ASSERT_EQ(::send(systemEnd, bytes.data(), bytes.size(), MSG_NOSIGNAL), 40);
    }
    // Held replies are listed in the order the requests arrived.
    EXPECT_EQ(peer.waitForHeldReplies(2), (std::vector<std::uint64_t>{11, 12}));
    EXPECT_EQ(peer.requests().at(1).bytes, request(12));
    // The replies are released in reverse order, and they reach the system end in release order:
    // 12, then 11.
    peer.release(12);
    peer.release(11);
    for (std::uint64_t expected : {12, 11}) {
        CVTestSupport::fuse_out_header header{};
        ASSERT_EQ(::read(systemEnd, &header, sizeof header), static_cast<ssize_t>(sizeof header));
        EXPECT_EQ(header.unique, expected);
        EXPECT_EQ(header.error, -ENOSYS) << "unscripted opcodes are not implemented";
        // 16 is the reply header alone, with no body.
        EXPECT_EQ(header.len, 16u);
    }
    ::close(systemEnd);
}
