// Read and write: 1 MiB chunks (exact multiples, short counts, end of file), replies that
// overrun their chunk, failures in a later chunk, the checks made before anything is sent, a
// handle given back while a call waited for the lock, and which calls on one file overlap.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "FSModule/Service.hpp"
#include "Foundation/Concurrency/AsyncFuture.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_read_in;
using CVChannel::fuse_write_in;
using CVChannel::fuse_write_out;
using CVChannel::FUSE_READ;
using CVChannel::FUSE_WRITE;
using CVTestSupport::Bytes;
using FSKit::FSVolumeOpenModes;
using Response = FUSEPeer::Response;

// Largest size of one READ or WRITE, as every expected transfer list below shows.
constexpr std::uint64_t MiB = 0x100000;

// Bytes whose value tells their offset apart within any 251-byte window.
std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        text[index] = static_cast<char>(index % 251);
    }
    return text;
}

Bytes bytesOf(const std::string& text)
{
    return CVTestSupport::bytesOfText(text);
}

class ReadWriteTest : public LoadedVolumeTest {
protected:
    // The same ledger check as in the open and close tests, skipped after a fatal failure.
    void TearDown() override
    {
        if (!HasFatalFailure()) {
            expectLedgerBalanced();
        }
        LoadedVolumeTest::TearDown();
    }

    // The file `name` holding `content`, looked up and opened.
    std::shared_ptr<Item> openFile(const std::string& name, const std::string& content, FSVolumeOpenModes modes)
    {
        // Adds the file under the tree's node 1, which lookup reaches from root().
        tree.add(1, name, MemoryTree::Kind::file, content);
        auto item = lookup(root(), name);
        // EXPECT, not ASSERT, because the helper returns a value; the item is returned even if the
        // open failed.
        EXPECT_TRUE(await(host->openItem(item, modes)).has_value());
        return item;
    }

    FSKit::FSResult<std::size_t> read(const std::shared_ptr<Item>& item, off_t offset, std::size_t length)
    {
        // A new buffer of exactly length bytes on each call, so bufferText reads what the latest
        // read wrote.
        buffer = std::make_shared<FSKit::FSMutableFileDataBuffer>(length);
        return await(host->read(item, offset, length, buffer));
    }

    std::string bufferText(std::size_t count) const
    {
        // Copies the first count bytes of the buffer; count must not exceed the buffer's length.
        return buffer->withUnsafeBytes([count](std::span<const std::byte> bytes) {
            return std::string(reinterpret_cast<const char*>(bytes.data()), count);
        });
    }

    // (offset, size) of every READ or WRITE sent.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> transfers(std::uint32_t opcode) const
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> sent;
        for (const auto& request : requestsOf(*peered.peer, opcode)) {
            // WRITE bodies are read as fuse_read_in too. Both records begin with an 8-byte handle,
            // an 8-byte offset and a 4-byte size, as the golden bytes of the other test file show.
            const auto in = request.bodyRecord<fuse_read_in>();
            sent.emplace_back(in.offset, in.size);
        }
        return sent;
    }

    std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer;
};

using Transfers = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// A file of fileSize pattern bytes, one read of length at offset, the (offset, size) of each READ
// expected, and the count the read must give.
struct ChunkCase {
    const char* name;
    std::size_t fileSize;
    off_t offset;
    std::size_t length;
    Transfers requests;
    std::size_t result;
};

void PrintTo(const ChunkCase& value, std::ostream* out) { *out << value.name; }

class ReadChunkTest : public ReadWriteTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ReadChunkTest, ReadsInChunksUntilDoneOrShort)
{
    const auto& param = GetParam();
    const auto content = pattern(param.fileSize);
    auto file = openFile("big", content, FSVolumeOpenModes::read);
    const auto result = read(file, param.offset, param.length);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, param.result);
    EXPECT_EQ(transfers(FUSE_READ), param.requests);
    // A read at or past the end expects an empty buffer prefix; otherwise it expects the file
    // bytes from offset, result bytes long.
    const auto expected = static_cast<std::size_t>(param.offset) < content.size() ? content.substr(param.offset, param.result) : "";
    EXPECT_TRUE(bufferText(param.result) == expected) << "the bytes land at the start of the buffer, in order";
}

// Each chunk asks for up to MiB. A chunk's reply that is short or empty ends the read: in
// EndOfFileInsideAChunk the second request gets MiB/2 and no third one is sent. In
// EndOfFileOnAChunkBoundary the second request gets nothing and the result is MiB. A read past the
// end still sends its one request, and a length of 0 sends none.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadChunkTest,
    ::testing::Values(
        ChunkCase{"ThreeMiBFromTen", 10 + 3 * MiB, 10, 3 * MiB, {{10, MiB}, {10 + MiB, MiB}, {10 + 2 * MiB, MiB}}, 3 * MiB},
        ChunkCase{"OneAndAHalfMiB", 2 * MiB, 0, MiB + MiB / 2, {{0, MiB}, {MiB, MiB / 2}}, MiB + MiB / 2},
        ChunkCase{"EndOfFileInsideAChunk", MiB + MiB / 2, 0, 3 * MiB, {{0, MiB}, {MiB, MiB}}, MiB + MiB / 2},
        ChunkCase{"EndOfFileOnAChunkBoundary", MiB, 0, 2 * MiB, {{0, MiB}, {MiB, MiB}}, MiB},
        ChunkCase{"PastTheEnd", 5, 100, 10, {{100, 10}}, 0},
        ChunkCase{"NothingAskedFor", 5, 0, 0, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Replies the peer gives to successive READ or WRITE requests; later requests get the last one.
struct ScriptedCase {
    // The length asked for, the replies in order, how many requests must be sent, and the outcome.
    const char* name;
    std::size_t length;
    std::vector<Response> replies;
    std::size_t requests;
    int code; // 0: success with `result`; -1: a reading error; else the POSIX code
    std::size_t result;
};

void PrintTo(const ScriptedCase& value, std::ostream* out) { *out << value.name; }

Response sequence(std::shared_ptr<std::atomic<std::size_t>> next, const std::vector<Response>& replies)
{
    // Each call takes the next index, so with two replies the calls get 0, 1, 1, 1 and so on.
    const auto index = next->fetch_add(1);
    return replies[std::min(index, replies.size() - 1)];
}

class ScriptedTest : public ReadWriteTest, public ::testing::WithParamInterface<ScriptedCase> {
protected:
    // Scripts the replies to `opcode`, runs `transfer` of the case's length on a file opened with
    // `modes`, and checks the requests sent and what the call gave.
    template <class Transfer>
    void expectScripted(std::uint32_t opcode, FSVolumeOpenModes modes, Transfer transfer)
    {
        const auto& param = GetParam();
        // The file starts empty; only the scripted replies decide what the call returns.
        auto file = openFile("scripted", "", modes);
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        // The handler holds its own copy of the replies and the shared counter, so successive
        // requests walk the script.
        peer().setHandler(opcode, [next, replies = param.replies](const FUSEPeer::ReceivedRequest&) { return sequence(next, replies); });
        const FSKit::FSResult<std::size_t> result = transfer(file, param.length);
        EXPECT_EQ(requestsOf(peer(), opcode).size(), param.requests);
        if (param.code == 0) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, param.result);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(posixCode(result), param.code);
        }
    }
};

class ScriptedReadTest : public ScriptedTest {};

TEST_P(ScriptedReadTest, AnswersOfTheProcessDecideTheCount)
{
    expectScripted(FUSE_READ, FSVolumeOpenModes::read,
                   [this](const std::shared_ptr<Item>& file, std::size_t length) { return read(file, 0, length); });
}

// A short or empty first reply ends the read with that count. A reply longer than its 4096-byte
// chunk is EIO. A failure in the second chunk fails the whole call, even though the first MiB
// already arrived.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedReadTest,
    ::testing::Values(ScriptedCase{"ShortFirstReply", MiB, {Response::reply(Bytes(100))}, 1, 0, 100},
                      ScriptedCase{"EmptyFirstReply", MiB, {Response::reply()}, 1, 0, 0},
                      ScriptedCase{"ReplyLongerThanTheChunk", 4096, {Response::reply(Bytes(4097))}, 1, EIO, 0},
                      ScriptedCase{"SecondChunkFails", 2 * MiB, {Response::reply(Bytes(MiB)), Response::error(-EACCES)}, 2, EACCES, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReadWriteTest, WritesConsecutiveSlicesInChunks)
{
    auto file = openFile("target", "", FSVolumeOpenModes::write);
    const auto content = pattern(2 * MiB + MiB / 2);
    // 2.5 MiB written at offset 7 go out as two full chunks and a half chunk, each at the previous
    // one's end.
    const auto result = await(host->write(file, 7, bytesOf(content)));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, content.size());
    EXPECT_EQ(transfers(FUSE_WRITE), (Transfers{{7, MiB}, {7 + MiB, MiB}, {7 + 2 * MiB, MiB / 2}}));
    const auto sent = requestsOf(peer(), FUSE_WRITE);
    for (std::size_t index = 0; index < sent.size(); ++index) {
        const auto data = sent[index].body().subspan(sizeof(fuse_write_in));
        // substr clips the last chunk's expected data to the MiB/2 bytes left.
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(data.data()), data.size()) == content.substr(index * MiB, MiB))
            << "chunk " << index;
    }
    // The 7 bytes before the offset read back as NUL in the tree.
    EXPECT_TRUE(tree.content(file->fileID() - 1) == std::string(7, '\0') + content);
}

class ScriptedWriteTest : public ScriptedTest {};

TEST_P(ScriptedWriteTest, AnswersOfTheProcessDecideTheCount)
{
    expectScripted(FUSE_WRITE, FSVolumeOpenModes::write, [this](const std::shared_ptr<Item>& file, std::size_t length) {
        return await(host->write(file, 0, Bytes(length)));
    });
}

// A short count ends the write with that count, and a count of 0 ends it at 0 after one request. A
// count past the chunk is EIO, in the first chunk or a later one: 11 for a 10-byte second chunk. A
// 7-byte reply is a reading error. A failed second chunk fails the call. Empty contents send
// nothing and succeed with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedWriteTest,
    ::testing::Values(
        ScriptedCase{"ShortCount", MiB, {Response::record(fuse_write_out{4096, 0})}, 1, 0, 4096},
        ScriptedCase{"NothingTaken", 2 * MiB, {Response::record(fuse_write_out{0, 0})}, 1, 0, 0},
        ScriptedCase{"CountLargerThanTheChunk", 4096, {Response::record(fuse_write_out{4097, 0})}, 1, EIO, 0},
        ScriptedCase{"LaterCountLargerThanTheChunk", MiB + 10, {Response::record(fuse_write_out{MiB, 0}), Response::record(fuse_write_out{11, 0})}, 2, EIO, 0},
        ScriptedCase{"ReplyShorterThanItsRecord", 10, {Response::reply(Bytes(7))}, 1, -1, 0},
        ScriptedCase{"SecondChunkFails", 2 * MiB, {Response::record(fuse_write_out{MiB, 0}), Response::error(-ENOSPC)}, 2, ENOSPC, 0},
        ScriptedCase{"EmptyContents", 0, {Response::error(-EIO)}, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A negative offset has no meaning on the wire; a buffer shorter than the length asked for
// cannot take the bytes.
TEST_F(ReadWriteTest, BadArgumentsAreRefusedBeforeAnythingIsSent)
{
    auto file = openFile("target", "abc", FSVolumeOpenModes::read | FSVolumeOpenModes::write);
    EXPECT_EQ(posixCode(read(file, -1, 3)), EINVAL);
    EXPECT_EQ(posixCode(await(host->write(file, -4096, bytesOf("x")))), EINVAL);
    // The buffer holds 3 bytes but 4 are asked for.
    EXPECT_EQ(posixCode(await(host->read(file, 0, 4, std::make_shared<FSKit::FSMutableFileDataBuffer>(3)))), EINVAL);
    EXPECT_EQ(requestsOf(peer(), FUSE_READ).size(), 0u);
    EXPECT_EQ(requestsOf(peer(), FUSE_WRITE).size(), 0u);
}

// An unopened item fails with EIO before anything else is looked at: a zero length, a missing
// channel. An opened one fails with ENXIO once the channel is gone.
TEST_F(ReadWriteTest, UnopenedIsEIOEvenWithNothingToMoveOrNoChannel)
{
    // A fake service takes the daemon's service name for the test; its handler leaves every reply
    // as it came.
    FakeService daemon(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});
    auto top = root();
    auto unopened = lookup(top, "file");
    auto opened = openFile("target", "abc", FSVolumeOpenModes::read | FSVolumeOpenModes::write);
    // EIO comes first even for a read or write of nothing.
    EXPECT_EQ(posixCode(read(unopened, 0, 0)), EIO);
    EXPECT_EQ(posixCode(await(host->write(unopened, 0, {}))), EIO);
    ASSERT_TRUE(await(host->deactivate()).has_value());
    EXPECT_EQ(posixCode(read(unopened, 0, 3)), EIO);
    EXPECT_EQ(posixCode(await(host->write(unopened, 0, bytesOf("x")))), EIO);
    // With a handle but no channel, the result is ENXIO instead.
    EXPECT_EQ(posixCode(read(opened, 0, 3)), ENXIO);
    EXPECT_EQ(posixCode(await(host->write(opened, 0, bytesOf("x")))), ENXIO);
    EXPECT_EQ(requestsOf(peer(), FUSE_READ).size(), 0u);
    EXPECT_EQ(requestsOf(peer(), FUSE_WRITE).size(), 0u);
}

// A call that passed the handle test and then waited for the lock behind the close that gave the
// handle back fails as if it had found no handle, and sends nothing.
class StaleHandleTest : public ReadWriteTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaleHandleTest, ACallQueuedBehindTheLastCloseSendsNoStaleHandle)
{
    const bool writing = GetParam();
    auto file = openFile("target", "abc", FSVolumeOpenModes::read | FSVolumeOpenModes::write);
    auto made = CVFoundation::AsyncFuture<void>::makeFuture();
    const auto gate = made.first;
    // The spawned task holds the file's writing lock until the gate is resolved.
    auto holder = Concurrency::spawn([file, gate]() -> Concurrency::Task<void> {
        std::vector<Item::LockStateConstraint> exclusive{Item::LockStateConstraint::writing(file)};
        auto held = Item::withLocks(std::move(exclusive), [gate]() -> Concurrency::Task<void> { co_await gate->wait(); });
        co_await held;
    });
    // Lets the holder take the lock before the close and the call are queued behind it.
    Concurrency::waitForIdle();
    auto close = host->closeItem(file, {});
    Concurrency::waitForIdle();
    buffer = std::make_shared<FSKit::FSMutableFileDataBuffer>(3);
    // Wrapped so that both branches of the conditional have the same type, HostReply<std::size_t>.
    auto call = writing ? host->write(file, 0, bytesOf("xyz")) : FSKit::HostReply<std::size_t>(host->read(file, 0, 3, buffer));
    Concurrency::waitForIdle();
    // Neither the close nor the call can finish while the holder keeps the lock.
    EXPECT_FALSE(close.hasArrived());
    EXPECT_FALSE(call.hasArrived());
    made.second.resolve();
    EXPECT_TRUE(await(close).has_value());
    // The close went first and gave the handle back, so the call finds none and fails with EIO.
    EXPECT_EQ(posixCode(await(call)), EIO);
    // Waits for the holder's task to end before the test's checks finish.
    Concurrency::blockOn(holder.value());
    EXPECT_EQ(requestsOf(peer(), CVChannel::FUSE_RELEASE).size(), 1u);
    EXPECT_EQ(requestsOf(peer(), writing ? FUSE_WRITE : FUSE_READ).size(), 0u);
    // The file still holds its first content: nothing was written through the stale handle.
    EXPECT_TRUE(tree.content(file->fileID() - 1) == "abc");
}

INSTANTIATE_TEST_SUITE_P(Calls, StaleHandleTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Write" : "Read"); });

TEST_F(ReadWriteTest, ReadsOfOneFileRunTogether)
{
    auto file = openFile("target", pattern(8192), FSVolumeOpenModes::read);
    // Replies are kept back until released, so the test can see how many requests are out at once.
    peer().holdReplies(true);
    auto first = host->read(file, 0, 4096, std::make_shared<FSKit::FSMutableFileDataBuffer>(4096));
    auto second = host->read(file, 4096, 4096, std::make_shared<FSKit::FSMutableFileDataBuffer>(4096));
    // Both requests are out before either is answered: the reads share the item's lock.
    const auto held = peer().waitForHeldReplies(2);
    ASSERT_EQ(held.size(), 2u);
    peer().holdReplies(false);
    for (const auto unique : held) {
        peer().release(unique);
    }
    EXPECT_EQ(*await(first), 4096u);
    EXPECT_EQ(*await(second), 4096u);
}

TEST_F(ReadWriteTest, WritesToOneFileRunOneAfterTheOther)
{
    auto file = openFile("target", "", FSVolumeOpenModes::write);
    peer().holdReplies(true);
    auto first = host->write(file, 0, bytesOf("first"));
    auto second = host->write(file, 5, bytesOf("second"));
    // One write's reply is held, so that write still holds the lock.
    const auto held = peer().waitForHeldReplies(1);
    // Everything runnable has run: the other write waits for the lock, unsent.
    Concurrency::waitForIdle();
    EXPECT_EQ(requestsOf(peer(), FUSE_WRITE).size(), 1u);
    peer().release(held.front());
    // The second write is sent only once the first is answered.
    const auto next = peer().waitForHeldReplies(1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next.front(), held.front());
    peer().holdReplies(false);
    peer().release(next.front());
    EXPECT_TRUE(await(first).has_value());
    EXPECT_TRUE(await(second).has_value());
    EXPECT_EQ(requestsOf(peer(), FUSE_WRITE).size(), 2u);
    // Written in call order, at offsets 0 and 5.
    EXPECT_EQ(tree.content(file->fileID() - 1), "firstsecond");
}

} // namespace
} // namespace CVFSModuleTest
