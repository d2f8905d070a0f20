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

HostMonitor::HostMonitor(HostViolationHandler handler, std::chrono::nanoseconds hangGuard)
    : handler_(handler ? std::move(handler) : HostViolationHandler(abortOnHostViolation)), hangGuard_(hangGuard)
{
}

void HostMonitor::report(const std::string& message) const
{
    handler_(message);
}

HostMonitor::WatchID HostMonitor::watch(std::weak_ptr<WatchedReply> reply)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(hangGuard_);
    std::lock_guard lock(mutex_);
    const bool earliest = deadlines_.empty() || deadline < deadlines_.begin()->first;
    const auto id = nextID_++;
    positions_.emplace(id, deadlines_.emplace(deadline, std::pair(id, std::move(reply))));
    if (earliest) changed_.notify_one();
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
        if (deadlines_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto next = deadlines_.begin()->first;
        if (std::chrono::steady_clock::now() < next) {
            changed_.wait_until(lock, next);
            continue;
        }
        // Expiring calls back into the reply, which may unwatch: do it without the lock.
        std::vector<std::shared_ptr<WatchedReply>> expired;
        const auto now = std::chrono::steady_clock::now();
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
