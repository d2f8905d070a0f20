/*
 * Tests the in-process host that sits between a caller and a file system's volume. Each host call
 * forwards to the fake volume and returns a HostReply, which the test awaits with blockOn or from
 * a spawned task. Volume errors such as a second reply, a dropped callback, a call before any load
 * or a reply that misses the hang guard are reported through the violation handler in HostOptions
 * instead of stopping the process. Further tests cover the host's item reference counts, reclaim
 * waiting for closes still in flight, and the thread on which an awaiting task resumes.
 */
#include "Platform/FSKit/Host/DirectoryEntryCollector.hpp"
#include "Platform/FSKit/Host/InProcessHost.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include "tests/PlatformFSKit/FakeFileSystem.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace FSKit;
using Concurrency::blockOn;

namespace {

// Collects the host's violation reports instead of stopping the process.
class Violations {
public:
    // The handler captures this, so the Violations object must outlive every host built from these
    // options. The sixty-second default only matters for a reply that never comes.
    HostOptions options(std::chrono::nanoseconds hangGuard = std::chrono::seconds(60))
    {
        return HostOptions{[this](const std::string& message) {
                               // Reports may come from pool threads or the watchdog while the test
                               // thread reads messages, hence the lock.
                               std::lock_guard lock(mutex_);
                               messages_.push_back(message);
                           },
                           hangGuard};
    }
    std::vector<std::string> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Passes the fake's probe and load because the fake checks only the resource type.
class NoDevice : public FSBlockDeviceResource {
public:
    NoDevice() : FSBlockDeviceResource("disk0", 512, nullptr) {}
};

class OtherResource : public FSResource {};

class InProcessHostTest : public testing::Test {
protected:
    // Members are initialized in declaration order, so fileSystem, volume and violations all exist
    // before host is built from them.
    std::shared_ptr<FakeFS::FileSystem> fileSystem = std::make_shared<FakeFS::FileSystem>();
    FakeFS::Volume& volume = *fileSystem->volume;
    Violations violations;
    InProcessHost host{fileSystem, violations.options()};

    void loadVolume()
    {
        // An ASSERT inside this helper only returns from the helper, so the calling test goes on
        // even if the load failed.
        auto loaded = blockOn(host.load(std::make_shared<NoDevice>()).value());
        ASSERT_TRUE(loaded.has_value());
    }

};

TEST_F(InProcessHostTest, ProbeLoadAndUnloadReachTheFileSystem)
{
    const auto probed = blockOn(host.probe(std::make_shared<NoDevice>()).value());
    ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(probed->result, FSProbeResult::Result::usable);
    EXPECT_EQ(probed->name, "Fake");

    // OtherResource is not a block device, so the fake refuses it and the host passes ENODEV
    // through.
    const auto refused = blockOn(host.probe(std::make_shared<OtherResource>()).value());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().posixCode(), std::optional<int>(ENODEV));

    // There is no volume before a load. Afterwards the host holds the very volume the file system
    // handed out.
    EXPECT_EQ(host.volume(), nullptr);
    loadVolume();
    EXPECT_EQ(host.volume(), fileSystem->volume);
    EXPECT_EQ(fileSystem->containerStatus(), FSContainerStatus::ready);
    host.didFinishLoading();
    EXPECT_EQ(fileSystem->finishedLoading, 1);
    EXPECT_TRUE(blockOn(host.unload(std::make_shared<NoDevice>()).value()).has_value());
    EXPECT_TRUE(violations.messages().empty());
}

TEST_F(InProcessHostTest, VolumeCallsBeforeALoadAreAViolationAndFailWithoutHanging)
{
    // With nothing loaded, the host answers ENOTSUP itself and reports a violation that names the
    // operation, rather than waiting.
    const auto result = blockOn(host.deactivate().value());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().posixCode(), std::optional<int>(ENOTSUP));
    ASSERT_EQ(violations.messages().size(), 1u);
    EXPECT_NE(violations.messages()[0].find("deactivate"), std::string::npos);
}

TEST_F(InProcessHostTest, ASecondCallOfAReplyCallbackIsReported)
{
    loadVolume();
    // The fake replies success and then EIO. The host keeps the success and reports the second
    // call.
    const auto result = blockOn(host.setAttributes(volume.root, std::make_shared<FSItemSetAttributesRequest>()).value());
    EXPECT_TRUE(result.has_value()) << "the first reply is the one the host takes";
    ASSERT_EQ(violations.messages().size(), 1u);
    EXPECT_EQ(violations.messages()[0], "reply callback of setAttributes called more than once");
}

TEST_F(InProcessHostTest, ACallbackDroppedUncalledIsReportedAndEndsTheWait)
{
    loadVolume();
    auto reply = host.removeItem(volume.root, volume.root, FSFileName::initWithString("x"));
    // The dropped callback makes the wait end with a MissingReply exception instead of blocking
    // forever.
    EXPECT_THROW(blockOn(reply.value()), MissingReply);
    ASSERT_EQ(violations.messages().size(), 1u);
    EXPECT_EQ(violations.messages()[0], "reply callback of removeItem destroyed without being called");
}

TEST(InProcessHostHangGuard, AReplyThatNeverComesIsReportedOnceTheGuardRunsOut)
{
    auto fileSystem = std::make_shared<FakeFS::FileSystem>();
    Violations violations;
    // The volume keeps the callback and never calls it: only the guard can end this wait.
    InProcessHost host{std::shared_ptr<FSVolume>(fileSystem->volume), violations.options(std::chrono::milliseconds(50))};
    auto reply = host.synchronize();
    EXPECT_THROW(blockOn(reply.value()), MissingReply);
    ASSERT_EQ(violations.messages().size(), 1u);
    EXPECT_NE(violations.messages()[0].find("reply callback of synchronize not called within the hang guard"),
              std::string::npos)
        << violations.messages()[0];

    // A reply after the guard ran out is no second reply.
    fileSystem->volume->heldSynchronize.take(0)({});
    EXPECT_EQ(violations.messages().size(), 1u);
}

// The watchdog is woken only for a deadline earlier than the one it sleeps towards: waits that
// start while it sleeps, with later deadlines, are still bounded, each by its own guard.
TEST(InProcessHostHangGuard, EveryOverlappingWaitIsBoundedByItsOwnGuard)
{
    auto fileSystem = std::make_shared<FakeFS::FileSystem>();
    Violations violations;
    InProcessHost host{std::shared_ptr<FSVolume>(fileSystem->volume), violations.options(std::chrono::milliseconds(50))};
    auto first = host.synchronize();
    auto second = host.synchronize();
    auto third = host.synchronize();
    // The first two waits run on their own threads, so they overlap. The third is awaited only
    // after both have thrown.
    auto waitingFirst = std::async(std::launch::async, [&] { return blockOn(first.value()); });
    auto waitingSecond = std::async(std::launch::async, [&] { return blockOn(second.value()); });
    EXPECT_THROW(waitingFirst.get(), MissingReply);
    EXPECT_THROW(waitingSecond.get(), MissingReply);
    // Started after the others ran out, while the watchdog may sleep with nothing to watch.
    EXPECT_THROW(blockOn(third.value()), MissingReply);
    const auto messages = violations.messages();
    // Each wait ran out on its own and was reported once, so there are three messages.
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& message : messages) {
        EXPECT_NE(message.find("reply callback of synchronize not called within the hang guard"), std::string::npos) << message;
    }
}

// How many threads of this process run a host's watchdog.
std::size_t watchdogThreads()
{
    // On Linux each thread has a directory under /proc/self/task whose comm file holds the
    // thread's name. This counts the threads named host-watchdog.
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "host-watchdog") ++count;
    }
    return count;
}

// The program's host waits for a reply as long as the volume takes: a reply that comes long
// after a test host's guard ran out on the same call is still the one it gets, nothing is
// reported, and no watchdog runs for it.
TEST(InProcessHostHangGuard, AHostBuiltAsTheProgramBuildsItWaitsForASlowReplyWithoutAGuard)
{
    auto fileSystem = std::make_shared<FakeFS::FileSystem>();
    Violations violations;
    // The 1 ms guard makes this host's wait run out almost at once. The program host gets no
    // options, so it has no guard.
    InProcessHost guarded{std::shared_ptr<FSVolume>(fileSystem->volume), violations.options(std::chrono::milliseconds(1))};
    InProcessHost program{std::shared_ptr<FSVolume>(fileSystem->volume)};
    EXPECT_EQ(watchdogThreads(), 1u) << "only the guarded host runs a watchdog";

    // The program host's synchronize is called here, before the guarded one, so its callback sits
    // at index 0 of heldSynchronize. The reply moves into the task, which owns it.
    auto waiting = Concurrency::spawn([reply = program.synchronize()] { return reply.value(); });
    auto late = guarded.synchronize();
    // The test guard runs out: this reply is slower than the guard.
    EXPECT_THROW(blockOn(late.value()), MissingReply);
    EXPECT_EQ(violations.messages().size(), 1u);
    // After waitForIdle the task is expected to be parked on the reply, so an unfinished task
    // shows it is still waiting.
    Concurrency::waitForIdle();
    EXPECT_FALSE(waiting.isFinished());

    // Completing index 0 lets the program host's task finish. The second take(0) then completes
    // the guarded host's late callback, so the volume holds nothing at the end.
    fileSystem->volume->heldSynchronize.take(0)({});
    const auto result = blockOn(waiting.value());
    EXPECT_TRUE(result.has_value());
    fileSystem->volume->heldSynchronize.take(0)({});
}

TEST_F(InProcessHostTest, OverlappingCallsEachGetTheirOwnReplyWhateverTheOrder)
{
    loadVolume();
    auto first = host.getAttributes(volume.root);
    auto second = host.getAttributes(volume.root);
    // Both calls reached the volume before either replied.
    ASSERT_EQ(volume.heldAttributes.count(), 2u);
    EXPECT_FALSE(first.hasArrived());

    // One side already waits when its reply comes, the other finds its reply there.
    auto waiting = Concurrency::spawn([&first] { return first.value(); });
    Concurrency::waitForIdle();
    EXPECT_FALSE(waiting.isFinished());

    auto secondAttributes = std::make_shared<FSItemAttributes>();
    secondAttributes->setFileID(22);
    // Callbacks are held in call order, so take(1) is second's callback, and replying to it must
    // leave first pending.
    volume.heldAttributes.take(1)(secondAttributes);
    EXPECT_TRUE(second.hasArrived());
    EXPECT_FALSE(first.hasArrived());

    auto firstAttributes = std::make_shared<FSItemAttributes>();
    firstAttributes->setFileID(11);
    volume.heldAttributes.take(0)(firstAttributes);

    const auto firstResult = blockOn(waiting.value());
    const auto secondResult = blockOn(second.value());
    ASSERT_TRUE(firstResult.has_value());
    ASSERT_TRUE(secondResult.has_value());
    // File ids 11 and 22 show that each reply reached its own call despite the reversed order.
    EXPECT_EQ((*firstResult)->fileID(), 11u);
    EXPECT_EQ((*secondResult)->fileID(), 22u);
    EXPECT_TRUE(violations.messages().empty());
}

TEST_F(InProcessHostTest, ManyCallsRepliedFromSeveralThreadsWhileAwaitedEachGetTheirOwnReply)
{
    loadVolume();
    constexpr std::size_t calls = 64;
    std::vector<HostReply<std::shared_ptr<FSItemAttributes>>> replies;
    for (std::size_t i = 0; i < calls; ++i) replies.push_back(host.getAttributes(volume.root));
    ASSERT_EQ(volume.heldAttributes.count(), calls);

    // Half the calls are awaited already when their replies come, the other half afterwards.
    std::vector<Concurrency::TaskHandle<FSResult<std::shared_ptr<FSItemAttributes>>>> waiting;
    // Even-indexed calls are awaited by tasks before their replies arrive, while odd ones are read
    // after.
    for (std::size_t i = 0; i < calls; i += 2) {
        waiting.push_back(Concurrency::spawn([reply = replies[i]] { return reply.value(); }));
    }
    Concurrency::waitForIdle();
    std::vector<FSReply<std::shared_ptr<FSItemAttributes>>> callbacks;
    // Taking index 0 repeatedly empties the queue in call order, so callbacks[i] belongs to
    // replies[i].
    for (std::size_t i = 0; i < calls; ++i) callbacks.push_back(volume.heldAttributes.take(0));
    std::vector<std::thread> repliers;
    // Thread t answers indices t, t+4, t+8 and so on, each with file id 100 + i. For example,
    // index 6 gets 106 from thread 2.
    for (std::size_t t = 0; t < 4; ++t) {
        repliers.emplace_back([&callbacks, t] {
            for (std::size_t i = t; i < calls; i += 4) {
                auto attributes = std::make_shared<FSItemAttributes>();
                attributes->setFileID(100 + i);
                callbacks[i](attributes);
            }
        });
    }
    for (auto& replier : repliers) replier.join();

    for (std::size_t i = 0; i < calls; ++i) {
        // Even i was awaited by waiting[i / 2]. For example, i = 6 reads waiting[3], and odd i
        // reads its reply directly.
        const auto result = i % 2 == 0 ? blockOn(waiting[i / 2].value()) : blockOn(replies[i].value());
        ASSERT_TRUE(result.has_value()) << i;
        EXPECT_EQ((*result)->fileID(), 100 + i);
    }
    EXPECT_TRUE(violations.messages().empty());
}

// A task awaiting a reply goes on on the pool thread that replied, once the replying job is done:
// a volume replies as the last step of its operation, and a thread woken for the rest of the
// request would cost a hand-off.
TEST_F(InProcessHostTest, TheAwaitingTaskGoesOnOnThePoolThreadThatRepliedAfterTheReplyingJob)
{
    loadVolume();
    auto reply = host.getAttributes(volume.root);
    ASSERT_EQ(volume.heldAttributes.count(), 1u);
    auto callback = volume.heldAttributes.take(0);

    struct Resumed {
        std::mutex mutex;
        std::optional<std::thread::id> thread;
    } resumed;
    // The task records, under the mutex shared with the replying job, which thread it resumed on.
    auto waiting = Concurrency::spawn([&resumed, reply]() -> Concurrency::Task<void> {
        co_await reply.value();
        std::lock_guard lock(resumed.mutex);
        resumed.thread = std::this_thread::get_id();
    });
    Concurrency::waitForIdle(); // the task waits for the reply now

    std::promise<std::pair<std::thread::id, bool>> replying;
    // The callback is called from a pool job. The job then checks, under the same mutex, whether
    // the task already resumed during the call.
    Concurrency::sharedPool()->post([&] {
        callback(std::make_shared<FSItemAttributes>());
        // Not inside the reply call: the task only goes on once this job is done.
        std::lock_guard lock(resumed.mutex);
        replying.set_value({std::this_thread::get_id(), resumed.thread.has_value()});
    });
    const auto [replier, resumedMeanwhile] = replying.get_future().get();
    blockOn(waiting.value());
    EXPECT_FALSE(resumedMeanwhile) << "the task went on while the replying job still ran";
    // The task must have resumed only after the job ended, and on the same thread as the replier.
    EXPECT_EQ(resumed.thread, replier);
    EXPECT_TRUE(violations.messages().empty());
}

TEST_F(InProcessHostTest, EveryReplyThatHandsOutAnItemIsOneReference)
{
    loadVolume();
    const auto child = std::make_shared<FakeFS::Item>(5);
    volume.children["child"] = child;

    auto root = blockOn(host.activate().value());
    ASSERT_TRUE(root.has_value());
    ASSERT_TRUE(blockOn(host.activate().value()).has_value());
    // Each successful activate hands out one reference to the root, so two calls give two
    // references.
    EXPECT_EQ(host.core().references(*volume.root), 2);

    for (int i = 0; i < 3; ++i) {
        const auto found = blockOn(host.lookup(*root, FSFileName::initWithString("child")).value());
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->item, child);
    }
    EXPECT_EQ(host.core().references(*child), 3);

    // A failed lookup hands out nothing.
    const auto missing = blockOn(host.lookup(*root, FSFileName::initWithString("missing")).value());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().posixCode(), std::optional<int>(ENOENT));
    // Only root and child are tracked; the failed lookup added no item.
    EXPECT_EQ(host.core().items().size(), 2u);
}

TEST_F(InProcessHostTest, AnItemIsReclaimedOnlyWhenItsLastReferenceIsReleased)
{
    loadVolume();
    const auto child = std::make_shared<FakeFS::Item>(5);
    volume.children["child"] = child;
    auto root = *blockOn(host.activate().value());
    blockOn(host.lookup(root, FSFileName::initWithString("child")).value());
    blockOn(host.lookup(root, FSFileName::initWithString("child")).value());

    // release yields an empty optional while references remain. Releasing the last one yields the
    // reclaim's own result, as the next release shows.
    EXPECT_FALSE(blockOn(host.release(child, 1)).has_value()) << "one reference is left";
    EXPECT_TRUE(volume.events().empty()) << "nothing reclaimed";

    const auto reclaimed = blockOn(host.release(child, 1));
    ASSERT_TRUE(reclaimed.has_value());
    EXPECT_TRUE(reclaimed->has_value());
    EXPECT_EQ(volume.events(), std::vector<std::string>{"reclaim 5"});
    EXPECT_EQ(host.core().references(*child), 0);
    ASSERT_EQ(host.core().items().size(), 1u) << "the host no longer owns the reclaimed item";
    EXPECT_EQ(host.core().items()[0], volume.root);
    EXPECT_TRUE(violations.messages().empty());
}

TEST_F(InProcessHostTest, ReleasingMoreThanIsHeldIsAViolationAndReclaimsNothing)
{
    loadVolume();
    auto root = *blockOn(host.activate().value());
    // The root holds one reference, so releasing two is refused as a whole. The count stays 1 and
    // nothing is reclaimed.
    EXPECT_FALSE(blockOn(host.release(root, 2)).has_value());
    EXPECT_EQ(host.core().references(*root), 1);
    EXPECT_TRUE(volume.events().empty());
    ASSERT_EQ(violations.messages().size(), 1u);
    EXPECT_NE(violations.messages()[0].find("release of 2 references"), std::string::npos);
}

TEST_F(InProcessHostTest, ReclaimWaitsForTheItemsClosesInFlight)
{
    loadVolume();
    auto root = *blockOn(host.activate().value());
    // In the event log the root shows as id 2.
    ASSERT_TRUE(blockOn(host.openItem(root, FSVolumeOpenModes::read).value()).has_value());
    auto close = host.closeItem(root);
    ASSERT_EQ(volume.heldCloses.count(), 1u);

    // reclaim runs in a task because it does not finish while the held close is unanswered.
    auto reclaiming = Concurrency::spawn([&] { return host.reclaim(root); });
    Concurrency::waitForIdle();
    EXPECT_FALSE(reclaiming.isFinished());
    EXPECT_EQ(volume.events(), (std::vector<std::string>{"open 2", "close 2"})) << "no reclaim while a close runs";

    // Logging this just before completing the close makes the expected order prove that reclaim
    // waited for the reply.
    volume.record("close 2 replied");
    volume.heldCloses.take(0)({});
    const auto reclaimed = blockOn(reclaiming.value());
    ASSERT_TRUE(reclaimed.has_value());
    EXPECT_EQ(volume.events(), (std::vector<std::string>{"open 2", "close 2", "close 2 replied", "reclaim 2"}));
    EXPECT_TRUE(blockOn(close.value()).has_value());
    EXPECT_TRUE(host.core().items().empty());
}

TEST_F(InProcessHostTest, AReclaimWithNoCloseInFlightGoesStraightThrough)
{
    loadVolume();
    auto root = *blockOn(host.activate().value());
    // No close is outstanding, so reclaim reaches the volume at once and is the only event.
    const auto reclaimed = blockOn(host.reclaim(root));
    ASSERT_TRUE(reclaimed.has_value());
    EXPECT_EQ(volume.events(), std::vector<std::string>{"reclaim 2"});
}

TEST_F(InProcessHostTest, EnumerationStopsWhenThePackerHasNoMoreRoom)
{
    loadVolume();
    auto root = *blockOn(host.activate().value());
    // Capacity 2 takes "a" and "b" and refuses "c", which stops the fake's loop.
    auto packer = std::make_shared<DirectoryEntryCollector>(2);
    const auto verifier = blockOn(host.enumerateDirectory(root, FSDirectoryCookieInitial, packer).value());
    ASSERT_TRUE(verifier.has_value());
    auto entries = packer->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].name, FSFileName::initWithString("b"));
    EXPECT_EQ(packer->refusals(), 1u);

    // The next call goes on from the cookie of the last entry taken.
    auto rest = std::make_shared<DirectoryEntryCollector>(2);
    // The nextCookie of "b" is 2, the fake's index of "c", so only "c" is left to pack.
    ASSERT_TRUE(blockOn(host.enumerateDirectory(root, entries[1].nextCookie, rest).value()).has_value());
    ASSERT_EQ(rest->entries().size(), 1u);
    EXPECT_EQ(rest->entries()[0].name, FSFileName::initWithString("c"));
}

TEST_F(InProcessHostTest, AnswersTheVolumesPropertiesDirectly)
{
    loadVolume();
    // These are answered from the loaded volume with no reply to await. statistics is the same
    // pointer the volume holds.
    EXPECT_TRUE(host.capabilities().supportsHardLinks);
    EXPECT_EQ(host.statistics(), volume.statistics);
}

} // namespace
