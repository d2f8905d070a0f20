// Removing and renaming: the opcode by item type, the names FSKit passes, rename with and without
// an item to replace, and renames crossing between directories from many tasks at once.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Channel/Messages/OperationRecords.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <ostream>
#include <thread>

namespace CVFSModuleTest {
namespace {

using CVChannel::fuse_rename_in;
using CVChannel::FUSE_RENAME;
using CVChannel::FUSE_RMDIR;
using CVChannel::FUSE_UNLINK;
using CVTestSupport::Bytes;
using FSKit::FSFileName;

// The flags value the test expects in a FUSE_RENAME body when the caller names no item to replace.
constexpr std::uint32_t renameExclusive = 4;

// Builds the FSKit name that both the calls and the expected results are compared against, so the
// two always go through the same conversion.
FSFileName named(const std::string& name) { return FSFileName::initWithString(name); }

// "d3", "t7": appended rather than concatenated, which GCC 12 warns about falsely (-Wrestrict).
std::string numbered(char prefix, int number)
{
    std::string name(1, prefix);
    name += std::to_string(number);
    return name;
}

// Adds a rename helper to the loaded-volume fixture, so each test gets a fresh root, tree and
// peer.
class RemoveRenameTest : public LoadedVolumeTest {
protected:
    // Blocks until renameItem completes and returns its result. A null `over` means no item to
    // replace, which the tests below show is sent as an exclusive rename.
    FSKit::FSResult<FSFileName> rename(const std::shared_ptr<Item>& item, const std::shared_ptr<Item>& from, const std::string& fromName,
                                       const std::shared_ptr<Item>& to, const std::string& toName,
                                       const std::shared_ptr<Item>& over = nullptr)
    {
        return await(host->renameItem(item, from, named(fromName), to, named(toName), over));
    }
};

// Describes one remove case. `entry` names a child of tree node 1, and `opcode` is the request
// that removing it must produce.
struct RemoveCase {
    const char* name;
    const char* entry;
    std::uint32_t opcode;
};

// Makes gtest print a failing case by its short name rather than dumping the struct's bytes.
void PrintTo(const RemoveCase& testCase, std::ostream* out) { *out << testCase.name; }

class RemoveTest : public RemoveRenameTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveTest, SendsTheOpcodeOfTheItemsTypeAndKeepsTheItemStored)
{
    const auto& testCase = GetParam();
    auto top = root();
    // Reads the node before removing the entry, because afterwards the child lookup is empty
    // (checked below).
    const auto node = *tree.child(1, testCase.entry);
    auto item = lookup(top, testCase.entry);
    // The fixture's "dir" holds "inner", and removing it while it holds that would fail with
    // ENOTEMPTY, as the next test shows.
    if (std::string(testCase.entry) == "dir") {
        // Only an empty directory can go.
        auto inner = lookup(item, "inner");
        ASSERT_TRUE(await(host->removeItem(inner, item, named("inner"))).has_value());
    }
    auto result = await(host->removeItem(item, top, named(testCase.entry)));
    ASSERT_TRUE(result.has_value()) << result.error().what();
    // Only the last request of this opcode is checked, since the "dir" case sends an earlier one
    // to remove "inner".
    const auto sent = requestsOf(peer(), testCase.opcode);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().header.nodeid, 1u);
    // The body is the name plus its terminating NUL, hence strlen + 1; "file" becomes 5 bytes.
    EXPECT_EQ(Bytes(sent.back().body().begin(), sent.back().body().end()),
              CVTestSupport::bytesOfText(std::string_view(testCase.entry, std::strlen(testCase.entry) + 1)));
    EXPECT_FALSE(tree.child(1, testCase.entry).has_value());
    // Store IDs are the tree node plus one (the root's node 1 appears as parent ID 2). A count of
    // one means the removal left the item in the store.
    EXPECT_EQ(volume->itemStore().lookups(node + 1), 1) << "only a reclaim takes the item out";
    expectLedgerBalanced();
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveTest,
                         ::testing::Values(RemoveCase{"Directory", "dir", FUSE_RMDIR}, RemoveCase{"File", "file", FUSE_UNLINK},
                                           RemoveCase{"SymbolicLink", "link", FUSE_UNLINK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoveRenameTest, RemoveSendsFSKitsNameAndPassesTheProcessError)
{
    auto top = root();
    auto file = lookup(top, "file");
    // Gives the file a second name so that the request must carry FSKit's name "other", not the
    // item's own name "file".
    ASSERT_TRUE(await(host->createLink(file, top, named("other"))).has_value());
    ASSERT_TRUE(await(host->removeItem(file, top, named("other"))).has_value());
    EXPECT_EQ(tree.child(1, "file"), fileNode);
    EXPECT_FALSE(tree.child(1, "other").has_value());

    auto directory = lookup(top, "dir");
    EXPECT_EQ(posixCode(await(host->removeItem(directory, top, named("dir")))), ENOTEMPTY);
    // The item passed exists, but the name does not, so the process's ENOENT comes back unchanged.
    EXPECT_EQ(posixCode(await(host->removeItem(file, top, named("absent")))), ENOENT);
    EXPECT_EQ(tree.child(1, "dir"), dirNode);
    expectLedgerBalanced();
}

TEST_F(RemoveRenameTest, RenameWithoutAnItemToReplaceIsExclusive)
{
    auto top = root();
    auto directory = lookup(top, "dir");
    auto file = lookup(top, "file");
    // Moves the file from the root into "dir" and passes no item to replace.
    auto result = rename(file, top, "file", directory, "moved");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, named("moved"));
    const auto sent = requestsOf(peer(), FUSE_RENAME);
    ASSERT_EQ(sent.size(), 1u);
    // The header carries the source directory (node 1), and `newdir` carries the destination.
    EXPECT_EQ(sent[0].header.nodeid, 1u);
    const auto body = sent[0].bodyRecord<fuse_rename_in>();
    EXPECT_EQ(body.newdir, dirNode);
    EXPECT_EQ(body.flags, renameExclusive);
    EXPECT_EQ(body.padding, 0u);
    // The names follow the fixed record as "file\0moved\0": 5 + 6 = 11 bytes.
    EXPECT_EQ(Bytes(sent[0].body().begin() + sizeof(fuse_rename_in), sent[0].body().end()),
              CVTestSupport::bytesOfText(std::string("file\0moved\0", 11)));
    EXPECT_EQ(tree.child(dirNode, "moved"), fileNode);
    EXPECT_EQ(file->debugName(), named("moved"));
    // The cached parent is updated to the destination's store ID, dirNode + 1.
    EXPECT_EQ(file->attributes->parentID(), dirNode + 1);
    expectLedgerBalanced();
}

// `mv a b` over an existing b: b's old contents are gone, not kept under the name a.
TEST_F(RemoveRenameTest, RenameOverAnItemReplacesIt)
{
    auto top = root();
    // Adds a second file under the root so that it can be named as the item to replace.
    const auto other = tree.add(1, "other", MemoryTree::Kind::file, "old contents");
    auto file = lookup(top, "file");
    auto replaced = lookup(top, "other");
    auto result = rename(file, top, "file", top, "other", replaced);
    ASSERT_TRUE(result.has_value()) << result.error().what();
    const auto sent = requestsOf(peer(), FUSE_RENAME);
    ASSERT_EQ(sent.size(), 1u);
    // Naming an item to replace drops the exclusive flag, so the process may overwrite "other".
    EXPECT_EQ(sent[0].bodyRecord<fuse_rename_in>().flags, 0u);
    EXPECT_EQ(sent[0].bodyRecord<fuse_rename_in>().newdir, sent[0].header.nodeid) << "a rename within one directory";
    EXPECT_EQ(tree.child(1, "other"), fileNode);
    EXPECT_FALSE(tree.child(1, "file").has_value());
    // "hello" is the moved file's own content, so the old contents of "other" are gone.
    EXPECT_EQ(tree.content(fileNode), "hello");
    EXPECT_EQ(file->debugName(), named("other"));
    EXPECT_EQ(replaced->debugName(), named("other")) << "the replaced item is not given the source name";
    // The replaced item keeps the root (store ID 2) as its parent.
    EXPECT_EQ(replaced->attributes->parentID(), 2u);
    EXPECT_EQ(volume->itemStore().lookups(other + 1), 1) << "FSKit reclaims the replaced item";
    expectLedgerBalanced();
}

TEST_F(RemoveRenameTest, AFailedRenameChangesNoItem)
{
    auto top = root();
    auto directory = lookup(top, "dir");
    auto file = lookup(top, "file");
    // The destination exists and no item to replace was named: the exclusive rename refuses.
    EXPECT_EQ(posixCode(rename(file, top, "file", top, "link")), EEXIST);
    // The source name does not exist, so the process's ENOENT is passed through even though the
    // item itself is valid.
    EXPECT_EQ(posixCode(rename(file, top, "absent", directory, "x")), ENOENT);
    EXPECT_EQ(file->debugName(), named("file"));
    // Neither failure moved the item's cached parent away from the root.
    EXPECT_EQ(file->attributes->parentID(), 2u);
    EXPECT_EQ(tree.child(1, "file"), fileNode);
    expectLedgerBalanced();
}

// Tasks renaming crosswise among four directories lock pairs of directories in opposite orders;
// the locks go in file-ID order, so every rename finishes.
TEST_F(RemoveRenameTest, CrosswiseRenamesAmongFourDirectoriesAllFinish)
{
    // 8 tasks × 25 rounds gives 200 renames, all checked at the end.
    constexpr int tasks = 8;
    constexpr int rounds = 25;
    auto top = root();
    std::vector<std::uint64_t> nodes;
    std::vector<std::shared_ptr<Item>> directories;
    // Creates four sibling directories, d0 to d3, under the root, and looks each one up as an
    // item.
    for (int index = 0; index < 4; ++index) {
        const std::string name = numbered('d', index);
        nodes.push_back(tree.add(1, name, MemoryTree::Kind::directory));
        directories.push_back(lookup(top, name));
    }
    struct Mover {
        std::shared_ptr<Item> item;
        int home;
        int away;
    };
    std::vector<Mover> movers;
    for (int task = 0; task < tasks; ++task) {
        const int home = task % 4;
        // Even tasks move to the next directory, odd ones to the previous: pairs cross.
        const int away = task % 2 == 0 ? (home + 1) % 4 : (home + 3) % 4;
        const std::string name = numbered('t', task);
        // Each file's content is its own name, "t0" to "t7".
        tree.add(nodes[home], name, MemoryTree::Kind::file, name);
        movers.push_back({lookup(directories[home], name), home, away});
    }
    std::vector<std::future<int>> finished;
    for (int task = 0; task < tasks; ++task) {
        // `movers` and `directories` are captured by reference and are never changed while the
        // tasks run; `task` is copied so that each task keeps its own index.
        finished.push_back(std::async(std::launch::async, [&, task] {
            const auto& mover = movers[task];
            const std::string name = numbered('t', task);
            int failures = 0;
            for (int round = 0; round < rounds; ++round) {
                // Even rounds go home→away and odd rounds go back. Rounds 0 to 24 give 13 moves
                // out and 12 back.
                const bool out = round % 2 == 0;
                const auto& from = directories[out ? mover.home : mover.away];
                const auto& to = directories[out ? mover.away : mover.home];
                // Failures are counted rather than asserted here, and the main thread checks the
                // total for each task.
                failures += rename(mover.item, from, name, to, name).has_value() ? 0 : 1;
            }
            return failures;
        }));
    }
    for (auto& done : finished) {
        // Each task must finish within FUSEPeer::failureTimeout; a task still waiting then is
        // reported as deadlocked.
        ASSERT_EQ(done.wait_for(FUSEPeer::failureTimeout), std::future_status::ready) << "renames deadlocked";
        EXPECT_EQ(done.get(), 0);
    }
    for (int task = 0; task < tasks; ++task) {
        const auto& mover = movers[task];
        // An odd number of rounds leaves every file away from home.
        EXPECT_TRUE(tree.child(nodes[mover.away], numbered('t', task)).has_value());
        EXPECT_EQ(mover.item->attributes->parentID(), nodes[mover.away] + 1);
    }
    // Exactly one request is sent per rename call: 8 × 25 = 200.
    EXPECT_EQ(requestsOf(peer(), FUSE_RENAME).size(), static_cast<std::size_t>(tasks * rounds));
    expectLedgerBalanced();
}

} // namespace
} // namespace CVFSModuleTest
