#pragma once

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace FSKit {

// Keeps the kernel's order among the opens and releases of each node. A turn is taken on the
// thread that takes the kernel's request, so turns line up as the requests came; the volume calls
// made in a turn start once every earlier turn of the node has passed. Nodes never wait for each
// other, and no lock is held while a turn waits.
class KernelMountTurns {
    struct Place {
        bool current = false;
        std::optional<Concurrency::Continuation<void>> waiter;
    };

public:
    using NodeID = std::uint64_t;

    // One place in a node's line; passes on to the next place when it goes.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

        // Ends once every earlier turn of the node has passed (at once when none is left).
        Concurrency::Task<void> arrived();

    private:
        friend class KernelMountTurns;
        Turn(KernelMountTurns& owner, NodeID node, std::shared_ptr<Place> place);

        KernelMountTurns* owner_;
        NodeID node_;
        std::shared_ptr<Place> place_;
    };

    // The next place in the line of `node`.
    Turn take(NodeID node);

private:
    void wait(const std::shared_ptr<Place>& place, Concurrency::Continuation<void> waiter);
    void pass(NodeID node, const std::shared_ptr<Place>& place);

    std::mutex mutex_;
    std::unordered_map<NodeID, std::deque<std::shared_ptr<Place>>> lines_;
};

} // namespace FSKit
