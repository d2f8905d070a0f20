#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace FSKit {

// What the host does when a volume breaks the rules of FSKit (a reply callback called twice, a
// reply the host waits for that never comes, a reference released that was never handed out).
// The default writes the message to standard error and stops the process; tests install one that
// fails the test.
using HostViolationHandler = std::function<void(const std::string& message)>;

// Thrown to the host's awaiting side when the reply it waits for cannot come (the callback was
// dropped uncalled, or the hang guard ran out).
class MissingReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One reply the host waits for; the monitor expires it when the hang guard runs out.
class WatchedReply {
public:
    virtual ~WatchedReply() = default;
    virtual void expire() = 0;
};

// Reports violations and, with a hang guard, bounds every reply wait: one watchdog thread keeps
// the deadlines of the replies being awaited. Shared by the host and every reply state it made,
// which may outlive it.
class HostMonitor {
public:
    using WatchID = std::uint64_t;

    HostMonitor(HostViolationHandler handler, std::optional<std::chrono::nanoseconds> hangGuard);

    void report(const std::string& message) const;

    // Starts bounding a wait; `unwatch` with the returned id ends it (an expired id is ignored).
    // Without a hang guard nothing is bounded: no id.
    std::optional<WatchID> watch(std::weak_ptr<WatchedReply> reply);
    void unwatch(WatchID id);

    std::optional<std::chrono::nanoseconds> hangGuard() const { return hangGuard_; }

    // Runs the watchdog until `stop`; called on the host's watchdog thread (there is one only
    // with a hang guard).
    void runWatchdog();
    void stop();

private:
    const HostViolationHandler handler_;
    const std::optional<std::chrono::nanoseconds> hangGuard_;
    std::mutex mutex_;
    std::condition_variable changed_;
    using Deadlines = std::multimap<std::chrono::steady_clock::time_point, std::pair<WatchID, std::weak_ptr<WatchedReply>>>;
    Deadlines deadlines_;
    std::unordered_map<WatchID, Deadlines::iterator> positions_;
    WatchID nextID_ = 1;
    // When the watchdog wakes next at the latest; a watch with an earlier deadline wakes it.
    std::chrono::steady_clock::time_point wakeAt_ = std::chrono::steady_clock::time_point::min();
    bool stopping_ = false;
};

// The default handler: message to standard error, then abort.
void abortOnHostViolation(const std::string& message);

} // namespace FSKit
