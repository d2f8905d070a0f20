#pragma once

#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSReply.hpp"
#include "Platform/FSKit/Host/HostMonitor.hpp"
#include "Platform/FSKit/Host/HostReply.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace FSKit {

struct HostOptions {
    // Empty: stop the process on a violation (abortOnHostViolation).
    HostViolationHandler violationHandler;
    // How long the host waits for any one reply before it reports the reply as missing: a test
    // instrument that turns a hang into a failure. Absent (the default, and the program's setting),
    // a reply is awaited for as long as the volume takes, and no watchdog thread runs.
    std::optional<std::chrono::nanoseconds> hangGuard;
};

// The platform's side of a loaded volume, shared by the hosts: it owns the items the volume has
// handed out, counts FSKit's own references to each (every reply that hands out an item is one),
// tells when an item may be reclaimed (no references left and its closes finished), and makes the
// reply callbacks whose single call it checks.
class HostCore {
public:
    explicit HostCore(HostOptions options = {});
    ~HostCore();
    HostCore(const HostCore&) = delete;
    HostCore& operator=(const HostCore&) = delete;

    // A reply callback for `operation` and the host's side of it.
    template <class T>
    std::pair<HostReply<T>, FSReply<T>> expectReply(std::string operation, HostReplyHook<T> hook = {})
    {
        return makeHostReply<T>(monitor_, std::move(operation), std::move(hook));
    }

    void reportViolation(const std::string& message) const { monitor_->report(message); }

    // One more reference to an item a reply handed out; the host keeps the item alive while any is left.
    void retain(const std::shared_ptr<FSItem>& item);
    // Lets go of `count` references; true when none is left, so the item is to be reclaimed.
    // Releasing more than are held is a violation (and releases none).
    bool release(const FSItem& item, std::int64_t count);
    // After the reclaim reply: the host no longer owns the item (unless it was handed out again meanwhile).
    void forget(const FSItem& item);
    std::int64_t references(const FSItem& item) const;
    // The items the host holds references to.
    std::vector<std::shared_ptr<FSItem>> items() const;

    // Closes in flight on an item: a reclaim waits for them.
    void beginClose(const std::shared_ptr<FSItem>& item);
    void endClose(const FSItem& item);
    Concurrency::Task<void> closesFinished(const FSItem& item);

private:
    struct Entry {
        std::shared_ptr<FSItem> item;
        std::int64_t references = 0;
        std::int64_t closesInFlight = 0;
        std::vector<Concurrency::Continuation<void>> closeWaiters;
    };

    void addCloseWaiter(const FSItem& item, Concurrency::Continuation<void> waiter);
    Entry* find(const FSItem& item);

    std::shared_ptr<HostMonitor> monitor_;
    std::thread watchdog_; // only with a hang guard
    mutable std::mutex mutex_;
    std::unordered_map<const FSItem*, Entry> entries_;
};

} // namespace FSKit
