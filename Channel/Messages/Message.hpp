#pragma once

#include "Channel/Data/DiscontiguousData.hpp"
#include "Channel/Messages/Consumable.hpp"
#include "Channel/Messages/WireRecords.hpp"

#include "Foundation/Concurrency/Protected.hpp"
#include "Foundation/Extensions/Data.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace CVChannel {

// Anything that is one whole message's bytes.
template <class M>
concept Message = requires(const M& message) {
    { message.data() } -> std::convertible_to<const DiscontiguousData&>;
};

template <Message M>
std::int64_t count(const M& message)
{
    return message.data().count();
}

// A FUSE request: the 40-byte header followed by the body, with the unique it was given when
// built. Copies share the (never modified) byte regions.
class Request {
public:
    // One piece of a body: a fixed-layout record written in place while the request is built,
    // or bytes that already exist and are passed through without copying.
    struct Part {
        struct Managed {
            std::int64_t byteCount;
            // Given the part's zero-filled bytes.
            std::function<void(std::span<std::byte>)> initializer;
        };
        struct Unmanaged {
            DiscontiguousData data;
        };

        // A record of type T, all zero unless `initializer` sets fields.
        template <class T>
        static Part managed(std::function<void(T&)> initializer = {});
        static Part unmanaged(DiscontiguousData data) { return Part{Unmanaged{std::move(data)}}; }
        // The shared bytes themselves become the part's one region (none when empty).
        static Part unmanaged(std::shared_ptr<const CVFoundation::Data> buffer);

        std::int64_t count() const;

        std::variant<Managed, Unmanaged> value;
    };

    // The process-wide unique counter, shared by every channel: starts at 1, never hands out 0
    // (which marks notifications) and wraps from the largest value to 1.
    struct Unique {
        static CVFoundation::Protected<std::uint64_t>& protectedNextUnique();
        static std::uint64_t next();
    };

    Request(fuse_opcode operation, std::uint64_t node, std::uint32_t user, std::uint32_t group,
        std::uint32_t process, const std::vector<Part>& parts);

    template <class... Parts>
        requires(std::same_as<std::remove_cvref_t<Parts>, Part> && ...)
    Request(fuse_opcode operation, std::uint64_t node, std::uint32_t user, std::uint32_t group,
        std::uint32_t process, Parts&&... parts)
        : Request(operation, node, user, group, process, std::vector<Part>{std::forward<Parts>(parts)...})
    {
    }

    // FUSE_STATFS and FUSE_DESTROY on node 1 without a body; each call builds a fresh request
    // with its own unique.
    static Request statfs();
    static Request destroy();

    std::uint64_t unique() const { return uniqueValue; }
    const DiscontiguousData& data() const { return bytes; }

private:
    std::uint64_t uniqueValue;
    DiscontiguousData bytes;
};

// The payload of a reply (the bytes after its 16-byte header). Move-only: one reader owns it and
// its read position.
class Reply : public ConsumableMessage {
public:
    Reply(std::uint64_t unique, DiscontiguousData payload) : ConsumableMessage(std::move(payload)), uniqueValue(unique) {}

    Reply(Reply&&) = default;
    Reply& operator=(Reply&&) = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    std::uint64_t unique() const { return uniqueValue; }

private:
    std::uint64_t uniqueValue;
};

// An unsolicited message of the file-system process (unique 0): its code and the bytes after
// the header.
class Notification : public ConsumableMessage {
public:
    Notification(fuse_notify_code type, DiscontiguousData payload) : ConsumableMessage(std::move(payload)), typeValue(type) {}

    fuse_notify_code type() const { return typeValue; }

private:
    fuse_notify_code typeValue;
};

template <class T>
Request::Part Request::Part::managed(std::function<void(T&)> initializer)
{
    static_assert(std::is_trivially_copyable_v<T>);
    return Part{Managed{static_cast<std::int64_t>(sizeof(T)), [initializer = std::move(initializer)](std::span<std::byte> bytes) {
        // The bytes need not be aligned for T: write through a local copy.
        T record;
        std::memcpy(&record, bytes.data(), sizeof(T));
        if (initializer) {
            initializer(record);
        }
        std::memcpy(bytes.data(), &record, sizeof(T));
    }}};
}

} // namespace CVChannel
