#include "Platform/Dispatch/DispatchSourceRead.hpp"
#include "Platform/Dispatch/DispatchSourceWrite.hpp"

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Dispatch::DispatchQueue;
using Dispatch::DispatchSourceRead;
using Dispatch::DispatchSourceWrite;

namespace {

// What the handlers saw, in order; the test thread waits on it (the timeout only ends a failing
// test).
class Journal {
public:
    void record(std::string entry)
    {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
        changed.notify_all();
    }

    std::vector<std::string> waitForCount(std::size_t count)
    {
        std::unique_lock lock(mutex);
        const bool reached = changed.wait_for(lock, std::chrono::seconds(30), [&] { return entries.size() >= count; });
        EXPECT_TRUE(reached) << "only " << entries.size() << " of " << count << " entries";
        return entries;
    }

    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return entries;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
};

class DispatchSourceReadTest : public testing::Test {
protected:
    void SetUp() override
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        watched = pair[0];
        peer = pair[1];
    }

    void TearDown() override
    {
        ::close(watched);
        if (peer >= 0) {
            ::close(peer);
        }
    }

    void sendFromPeer(const std::string& bytes)
    {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Reads one 4-byte message, or "eof".
    std::string readMessage()
    {
        std::array<char, 4> buffer{};
        const ssize_t count = ::read(watched, buffer.data(), buffer.size());
        if (count <= 0) {
            return "eof";
        }
        return std::string(buffer.data(), static_cast<std::size_t>(count));
    }

    // Ends a test's source: nothing of it runs after this returns.
    static void cancelAndWait(const Dispatch::DispatchSource& source)
    {
        auto cancelled = std::make_shared<std::latch>(1);
        source.setCancelHandler([cancelled] { cancelled->count_down(); });
        source.cancel();
        cancelled->wait();
    }

    int watched = -1;
    int peer = -1;
    Journal journal; // outlives the queue, whose last items may still record
    DispatchQueue queue{"test.source"};
};

} // namespace

TEST_F(DispatchSourceReadTest, DeliversNothingBeforeActivation)
{
    DispatchSourceRead source(watched, queue);
    source.setEventHandler([&] { journal.record(readMessage()); });
    sendFromPeer("aaaa");
    // An inactive source has nothing armed; a marker behind any delivery would see it.
    queue.sync([] {});
    EXPECT_TRUE(journal.snapshot().empty());
    source.activate();
    EXPECT_EQ(journal.waitForCount(1), std::vector<std::string>{"aaaa"});
    cancelAndWait(source);
}

TEST_F(DispatchSourceReadTest, FiresAgainWhileBytesRemainOneCallAtATimeOnTheQueue)
{
    DispatchSourceRead source(watched, queue);
    std::atomic<int> inside = 0;
    source.setEventHandler([&] {
        const bool alone = ++inside == 1;
        const std::string message = readMessage();
        journal.record(message + (alone && queue.isCurrent() ? "" : " (overlapping or off the queue)"));
        --inside;
    });
    // Three messages in one piece: one readiness edge, three events.
    sendFromPeer("aaaabbbbcccc");
    source.activate();
    EXPECT_EQ(journal.waitForCount(3), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
    // And later arrivals still wake it.
    sendFromPeer("dddd");
    EXPECT_EQ(journal.waitForCount(4).back(), "dddd");
    // The owner's reads stay blocking: watching must not change the descriptor's mode.
    EXPECT_EQ(::fcntl(watched, F_GETFL) & O_NONBLOCK, 0);
    cancelAndWait(source);
}

TEST_F(DispatchSourceReadTest, EndOfStreamKeepsItReadableUntilSuspended)
{
    DispatchSourceRead source(watched, queue);
    int calls = 0; // only touched by the handler
    source.setEventHandler([&] {
        journal.record(readMessage());
        if (++calls == 3) {
            source.suspend();
        }
    });
    ::close(peer);
    peer = -1;
    source.activate();
    EXPECT_EQ(journal.waitForCount(3), (std::vector<std::string>{"eof", "eof", "eof"}));
    // Suspended from inside the third call: a marker behind it finds no fourth.
    queue.sync([] {});
    EXPECT_EQ(journal.snapshot().size(), 3u);
    source.resume();
    EXPECT_EQ(journal.waitForCount(4).back(), "eof");
    cancelAndWait(source);
}

TEST_F(DispatchSourceReadTest, SuspensionHoldsBytesBackUntilTheLastResume)
{
    DispatchSourceRead source(watched, queue);
    source.setEventHandler([&] {
        journal.record(readMessage());
        source.suspend();
    });
    sendFromPeer("aaaabbbb");
    source.activate();
    EXPECT_EQ(journal.waitForCount(1).size(), 1u);
    source.suspend(); // counted: two suspensions now
    source.resume();
    queue.sync([] {});
    EXPECT_EQ(journal.snapshot().size(), 1u) << "one resume of two must not deliver";
    source.resume();
    EXPECT_EQ(journal.waitForCount(2).back(), "bbbb");
    cancelAndWait(source);
}

TEST_F(DispatchSourceReadTest, CancelRunsTheCancelHandlerOnceAfterTheRunningEvent)
{
    DispatchSourceRead source(watched, queue);
    std::latch handlerEntered(1);
    std::latch releaseHandler(1);
    auto capturedByEventHandler = std::make_shared<int>(0);
    std::weak_ptr<int> watchEventHandler = capturedByEventHandler;
    source.setEventHandler([&, capturedByEventHandler] {
        journal.record("event " + readMessage());
        handlerEntered.count_down();
        releaseHandler.wait();
        journal.record("event returns");
    });
    source.setCancelHandler([&] {
        journal.record(std::string("cancel on queue: ") + (queue.isCurrent() ? "yes" : "no"));
        journal.record(std::string("event handler released: ") + (watchEventHandler.expired() ? "yes" : "no"));
        // The source never closes the descriptor.
        journal.record(std::string("descriptor open: ") + (::fcntl(watched, F_GETFD) != -1 ? "yes" : "no"));
    });
    capturedByEventHandler.reset();
    sendFromPeer("aaaabbbb");
    source.activate();
    handlerEntered.wait();
    source.cancel();
    source.cancel();
    EXPECT_TRUE(source.isCancelled());
    journal.record("cancel returned");
    releaseHandler.count_down();
    journal.waitForCount(6);
    queue.sync([] {});
    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"event aaaa", "cancel returned", "event returns",
                                      "cancel on queue: yes", "event handler released: yes", "descriptor open: yes"}));
}

TEST_F(DispatchSourceReadTest, CancelIsDeliveredToASuspendedSource)
{
    DispatchSourceRead source(watched, queue);
    source.setEventHandler([&] { journal.record(readMessage()); });
    source.activate();
    source.suspend();
    sendFromPeer("aaaa");
    source.setCancelHandler([&] { journal.record("cancelled"); });
    source.cancel();
    EXPECT_EQ(journal.waitForCount(1), std::vector<std::string>{"cancelled"});
    // No event after the cancellation, even though the bytes are still there.
    source.resume();
    queue.sync([] {});
    EXPECT_EQ(journal.snapshot(), std::vector<std::string>{"cancelled"});
}

// The task waiting for what an event brings is resumed by the handler; it goes on on the thread
// that ran the handler (no second thread is woken for it), and only once the handler has returned.
static Concurrency::Task<std::string> waitForEvent(std::promise<Concurrency::Continuation<void>>* parked, const std::atomic<bool>* handlerReturned)
{
    auto wait = Concurrency::withContinuation<void>([parked](Concurrency::Continuation<void> continuation) { parked->set_value(continuation); });
    co_await wait;
    std::ostringstream where;
    where << std::this_thread::get_id() << (handlerReturned->load() ? "" : " inside the handler");
    co_return where.str();
}

TEST_F(DispatchSourceReadTest, TheTaskAHandlerResumesGoesOnOnTheHandlersThreadAfterIt)
{
    std::promise<Concurrency::Continuation<void>> parked;
    std::atomic<bool> handlerReturned = false;
    auto waiting = Concurrency::spawn([&] { return waitForEvent(&parked, &handlerReturned); });
    const auto continuation = parked.get_future().get();
    Concurrency::waitForIdle(); // suspended now: a resume that came earlier would let it go on where it was
    DispatchSourceRead source(watched, queue);
    source.setEventHandler([&] {
        readMessage();
        continuation.resume();
        // Whatever the pool had queued before this point is taken by another thread meanwhile
        // (posted from off the pool, so that it is queued behind it rather than kept here).
        std::promise<void> elsewhere;
        std::thread([&elsewhere] { Concurrency::sharedPool()->post([&elsewhere] { elsewhere.set_value(); }); }).join();
        elsewhere.get_future().get();
        std::ostringstream where;
        where << std::this_thread::get_id();
        journal.record(where.str());
        handlerReturned = true;
    });
    sendFromPeer("aaaa");
    source.activate();
    const std::string handlerThread = journal.waitForCount(1).at(0);
    EXPECT_EQ(Concurrency::blockOn(waiting.value()), handlerThread);
    cancelAndWait(source);
}

// A write source on a full socket fires, on its queue, once the peer has made room.
TEST_F(DispatchSourceReadTest, AWriteSourceFiresOnceAFullSocketHasRoom)
{
    const std::string chunk(64 * 1024, 'x');
    std::size_t queued = 0;
    for (;;) {
        const ssize_t sent = ::send(watched, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            break;
        }
        queued += static_cast<std::size_t>(sent);
    }
    DispatchSourceWrite source(watched, queue);
    source.setEventHandler([&] {
        source.suspend();
        journal.record(queue.isCurrent() ? "writable" : "writable off the queue");
    });
    source.activate();
    std::string sink(queued, '\0');
    for (std::size_t done = 0; done < queued;) {
        const ssize_t got = ::read(peer, sink.data() + done, queued - done);
        ASSERT_GT(got, 0);
        done += static_cast<std::size_t>(got);
    }
    EXPECT_EQ(journal.waitForCount(1), std::vector<std::string>{"writable"});
    cancelAndWait(source);
}
