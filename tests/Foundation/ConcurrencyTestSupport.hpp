#pragma once

// Helpers for the concurrency tests: an event log, a gate that holds tasks until the test opens
// it, and stepping of the task pool. "Has not happened yet" is shown by letting everything
// runnable run (Concurrency::waitForIdle) and then looking, never by sleeping.

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace CVFoundationTests {

/// Events recorded from any thread, in the order they happened.
class EventLog {
public:
    void record(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }

    std::vector<std::string> snapshot() const
    {
        std::lock_guard lock(mutex);
        return events;
    }

    /// The events in an order of their own: for events of tasks that ran concurrently, where
    /// only the set is fixed.
    std::vector<std::string> sorted() const
    {
        auto copy = snapshot();
        std::sort(copy.begin(), copy.end());
        return copy;
    }

    bool contains(const std::string& event) const { return position(event).has_value(); }

    /// Where the event was recorded, if it was.
    std::optional<std::size_t> position(const std::string& event) const
    {
        std::lock_guard lock(mutex);
        const auto found = std::find(events.begin(), events.end(), event);
        if (found == events.end()) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(found - events.begin());
    }

    /// Whether both events were recorded, `earlier` before `later`.
    bool happenedBefore(const std::string& earlier, const std::string& later) const
    {
        const auto first = position(earlier);
        const auto second = position(later);
        return first && second && *first < *second;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> events;
};

/// Holds every task that waits on it until the test opens it; once open it stays open.
class Gate {
public:
    Concurrency::Task<void> wait()
    {
        {
            std::lock_guard lock(mutex);
            if (isOpen) {
                co_return;
            }
        }
        auto parkUnlessOpen = [this](Concurrency::Continuation<void> waiter) {
            std::unique_lock lock(mutex);
            if (isOpen) {
                lock.unlock();
                waiter.resume();
                return;
            }
            waiters.push_back(std::move(waiter));
        };
        co_await Concurrency::withContinuation<void>(std::move(parkUnlessOpen));
    }

    void open()
    {
        std::vector<Concurrency::Continuation<void>> resumed;
        {
            std::lock_guard lock(mutex);
            isOpen = true;
            resumed.swap(waiters);
        }
        for (auto& waiter : resumed) {
            waiter.resume();
        }
    }

private:
    std::mutex mutex;
    bool isOpen = false;
    std::vector<Concurrency::Continuation<void>> waiters;
};

/// Lets every runnable task run until all of them are parked or finished.
inline void settle()
{
    Concurrency::waitForIdle();
}

/// Waits (blocking the test thread) for a spawned task's end; gives its value or rethrows.
template <class T>
T join(const Concurrency::TaskHandle<T>& task)
{
    return Concurrency::blockOn(task.value());
}

/// Death tests fork while the task pool's threads run: re-executing the test is the safe style.
class ConcurrencyDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace CVFoundationTests
