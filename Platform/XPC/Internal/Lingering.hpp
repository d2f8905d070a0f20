#pragma once

// Cancelled client connections that wait for their peer before letting their socket go.
//
// A service decides about a client (its identity, read from the kernel through the client's process)
// only after the client has connected, on a thread of its own; a client that exits before then is
// refused and what it sent is lost. So a cancelled client that has sent something keeps its socket
// (its writing side shut down, so that the peer reads the end after the last message) until the
// peer closes its end, which it does once it has refused the client or read everything up to the
// end. The process's normal exit waits for those connections, for a bounded time.

#include <chrono>
#include <functional>

namespace CVPlatformXPC::Lingering {

// How long a normal exit waits for lingering connections before it goes on.
inline constexpr std::chrono::milliseconds exitWaitLimit{2000};

// A connection starts lingering; the first one installs the wait at exit.
void began();
// A lingering connection has let its socket go.
void ended();

// Tests only: another limit for the wait at exit of this process, and what to run (if anything)
// when that wait starts because connections still linger.
void setExitWaitForTesting(std::chrono::milliseconds limit, std::function<void()> onWait);

} // namespace CVPlatformXPC::Lingering
