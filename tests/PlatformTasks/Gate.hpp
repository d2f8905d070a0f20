#pragma once

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace TasksTesting {

// A point where tasks park until the test opens it. The test (a thread or a task) can wait until a
// number of tasks have arrived, which shows they got there without sleeping.
class Gate {
public:
    Concurrency::Task<void> pass() { return passThrough(this); }

    // Blocks the calling thread (never a pool thread) until `count` tasks have arrived.
    void waitForArrivals(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= count; });
    }

    // Suspends the calling task until `count` tasks have arrived.
    Concurrency::Task<void> arrivals(int count) { return awaitArrivals(this, count); }

    void open() {
        std::vector<Concurrency::Continuation<void>> waiting;
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            waiting.swap(passing_);
        }
        for (auto& waiter : waiting) waiter.resume();
    }

private:
    static Concurrency::Task<void> passThrough(Gate* gate) {
        auto wait = Concurrency::withContinuation<void>([gate](Concurrency::Continuation<void> waiter) {
            std::lock_guard lock(gate->mutex_);
            ++gate->arrived_;
            gate->changed_.notify_all();
            for (auto watcher = gate->watchers_.begin(); watcher != gate->watchers_.end();) {
                if (watcher->first <= gate->arrived_) {
                    watcher->second.resume();
                    watcher = gate->watchers_.erase(watcher);
                } else {
                    ++watcher;
                }
            }
            if (gate->open_) {
                waiter.resume();
            } else {
                gate->passing_.push_back(std::move(waiter));
            }
        });
        co_await wait;
    }

    static Concurrency::Task<void> awaitArrivals(Gate* gate, int count) {
        auto wait = Concurrency::withContinuation<void>([gate, count](Concurrency::Continuation<void> watcher) {
            std::lock_guard lock(gate->mutex_);
            if (gate->arrived_ >= count) {
                watcher.resume();
            } else {
                gate->watchers_.emplace_back(count, std::move(watcher));
            }
        });
        co_await wait;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
    std::vector<Concurrency::Continuation<void>> passing_;
    std::vector<std::pair<int, Concurrency::Continuation<void>>> watchers_;
};

} // namespace TasksTesting
