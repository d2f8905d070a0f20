#include "Platform/FSKit/Host/HostMonitor.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace FSKit {

void abortOnHostViolation(const std::string& message)
{
    std::fprintf(stderr, "FSKit host: %s\n", message.c_str());
    std::abort();
}

HostMonitor::HostMonitor(HostViolationHandler handler, std::optional<std::chrono::nanoseconds> hangGuard)
    : handler_(handler ? std::move(handler) : HostViolationHandler(abortOnHostViolation)), hangGuard_(hangGuard)
{
}

void HostMonitor::report(const std::string& message) const
{
    handler_(message);
}

std::optional<HostMonitor::WatchID> HostMonitor::watch(std::weak_ptr<WatchedReply> reply)
{
    if (!hangGuard_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(*hangGuard_);
    std::lock_guard lock(mutex_);
    const auto id = nextID_++;
    positions_.emplace(id, deadlines_.emplace(deadline, std::pair(id, std::move(reply))));
    // Woken only for a deadline before the one it sleeps towards: deadlines mostly come in
    // order, and a wake per request would cost every request a thread switch.
    if (deadline < wakeAt_) {
        wakeAt_ = deadline;
        changed_.notify_one();
    }
    return id;
}

void HostMonitor::unwatch(WatchID id)
{
    std::lock_guard lock(mutex_);
    const auto position = positions_.find(id);
    if (position == positions_.end()) return;
    deadlines_.erase(position->second);
    positions_.erase(position);
}

void HostMonitor::runWatchdog()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (deadlines_.empty() || now < deadlines_.begin()->first) {
            // A wait whose deadline has gone since is looked at when the watchdog wakes anyway.
            if (deadlines_.empty()) {
                wakeAt_ = std::chrono::steady_clock::time_point::max();
                changed_.wait(lock);
            } else {
                wakeAt_ = deadlines_.begin()->first;
                changed_.wait_until(lock, wakeAt_);
            }
            continue;
        }
        // Expiring calls back into the reply, which may unwatch: do it without the lock.
        std::vector<std::shared_ptr<WatchedReply>> expired;
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            const auto& [id, watched] = deadlines_.begin()->second;
            if (auto reply = watched.lock()) expired.push_back(std::move(reply));
            positions_.erase(id);
            deadlines_.erase(deadlines_.begin());
        }
        lock.unlock();
        for (auto& reply : expired) reply->expire();
        expired.clear();
        lock.lock();
    }
}

void HostMonitor::stop()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

} // namespace FSKit
