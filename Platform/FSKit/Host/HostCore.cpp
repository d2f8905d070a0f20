/*
 * Tracks every item the volume has handed out, keyed by its address. Each entry holds the item
 * alive and counts FSKit's references to it, the closes still running on it, and the tasks waiting
 * for those closes to finish. retain and release count references, beginClose and endClose bracket
 * each close, and forget drops the entry after a reclaim reply once nothing holds it. A shared
 * HostMonitor reports violations, and a watchdog thread runs only when a hang guard is set.
 */
#include "Platform/FSKit/Host/HostCore.hpp"

#include <pthread.h>
#include <utility>

namespace FSKit {

HostCore::HostCore(HostOptions options)
    : monitor_(std::make_shared<HostMonitor>(std::move(options.violationHandler), options.hangGuard))
{
    if (!monitor_->hangGuard()) return;
    // The lambda holds its own share of the monitor, so the watchdog never uses a freed monitor.
    watchdog_ = std::thread([monitor = monitor_] { monitor->runWatchdog(); });
    // Named, so that a look at the process's threads shows whether a guard runs.
    ::pthread_setname_np(watchdog_.native_handle(), "host-watchdog");
}

HostCore::~HostCore()
{
    // Without a hang guard no thread was started, so there is nothing to stop.
    if (!watchdog_.joinable()) return;
    // stop comes before join, because the watchdog only returns once it sees the stop flag.
    monitor_->stop();
    watchdog_.join();
}

// The caller must already hold `mutex_`; the item is looked up by its address.
HostCore::Entry* HostCore::find(const FSItem& item)
{
    const auto entry = entries_.find(&item);
    return entry == entries_.end() ? nullptr : &entry->second;
}

void HostCore::retain(const std::shared_ptr<FSItem>& item)
{
    std::lock_guard lock(mutex_);
    // operator[] makes the entry on first retain, and the item is stored again so the entry keeps
    // it alive.
    auto& entry = entries_[item.get()];
    entry.item = item;
    ++entry.references;
}

bool HostCore::release(const FSItem& item, std::int64_t count)
{
    std::unique_lock lock(mutex_);
    const auto* entry = find(item);
    const auto held = entry ? entry->references : 0;
    // A release has to take between 1 and the held count. For example, with 3 held, releasing 3
    // leaves 0 and returns true, while releasing 4 or 0 is reported and changes nothing.
    if (count <= 0 || count > held) {
        // The lock is dropped before the report, because the violation handler may abort or run
        // test code.
        lock.unlock();
        monitor_->report("release of " + std::to_string(count) + " references to " + item.debugDescription() +
                         " that holds " + std::to_string(held));
        return false;
    }
    // The entry stays even at zero references, and only forget removes it.
    find(item)->references -= count;
    return held == count;
}

void HostCore::forget(const FSItem& item)
{
    // `last` is declared before the guard, so it is destroyed after the lock is released.
    std::shared_ptr<FSItem> last; // freed outside the lock: its destructor is the volume's code
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(&item);
    // The entry is kept if it was retained again, or if a close is still running.
    if (entry == entries_.end() || entry->second.references > 0 || entry->second.closesInFlight > 0) return;
    last = std::move(entry->second.item);
    entries_.erase(entry);
}

std::int64_t HostCore::references(const FSItem& item) const
{
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(&item);
    return entry == entries_.end() ? 0 : entry->second.references;
}

std::vector<std::shared_ptr<FSItem>> HostCore::items() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<FSItem>> result;
    for (const auto& [_, entry] : entries_) {
        // An entry that only has closes running is left out.
        if (entry.references > 0) result.push_back(entry.item);
    }
    return result;
}

void HostCore::beginClose(const std::shared_ptr<FSItem>& item)
{
    std::lock_guard lock(mutex_);
    // A close may come for an item no reply handed out, so the entry is created here with no
    // references.
    auto& entry = entries_[item.get()];
    if (!entry.item) entry.item = item;
    ++entry.closesInFlight;
}

void HostCore::endClose(const FSItem& item)
{
    std::vector<Concurrency::Continuation<void>> waiters;
    std::shared_ptr<FSItem> last;
    {
        std::lock_guard lock(mutex_);
        const auto entry = entries_.find(&item);
        if (entry == entries_.end() || entry->second.closesInFlight == 0) return;
        // Only the last of several overlapping closes goes on past this point.
        if (--entry->second.closesInFlight > 0) return;
        waiters.swap(entry->second.closeWaiters);
        // A close of an item no reply handed out leaves nothing behind.
        if (entry->second.references == 0 && waiters.empty()) {
            last = std::move(entry->second.item);
            entries_.erase(entry);
        }
    }
    // Waiters are resumed outside the lock, after the entry is settled.
    for (const auto& waiter : waiters) waiter.resume();
}

void HostCore::addCloseWaiter(const FSItem& item, Concurrency::Continuation<void> waiter)
{
    {
        std::lock_guard lock(mutex_);
        auto* entry = find(item);
        // With no close running, the waiter is resumed at once below, outside the lock.
        if (entry && entry->closesInFlight > 0) {
            entry->closeWaiters.push_back(std::move(waiter));
            return;
        }
    }
    waiter.resume();
}

Concurrency::Task<void> HostCore::closesFinished(const FSItem& item)
{
    const auto* key = &item;
    // The continuation looks the item up by its address, like every other lookup here.
    return Concurrency::withContinuation<void>(
        [this, key](Concurrency::Continuation<void> waiter) { addCloseWaiter(*key, std::move(waiter)); });
}

} // namespace FSKit
