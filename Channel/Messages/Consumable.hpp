#pragma once

#include "Channel/Data/DiscontiguousData.hpp"

#include "Foundation/Extensions/FatalError.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace CVChannel {

// Fewer unconsumed bytes remain than a read asked for.
class ConsumableError : public std::runtime_error {
public:
    enum Code { insufficientData };

    explicit ConsumableError(Code code) : std::runtime_error("insufficient data"), code(code) {}

    Code code;

    friend bool operator==(const ConsumableError& a, const ConsumableError& b) { return a.code == b.code; }
};

// A message payload read front to back with a read position. A failed read (too few bytes, or
// a body operation that throws) leaves the position where it was.
class ConsumableMessage {
public:
    const DiscontiguousData& data() const { return payload; }
    std::int64_t count() const { return payload.count(); }
    std::int64_t consumedCount() const { return consumed; }
    std::int64_t unconsumedCount() const { return std::max<std::int64_t>(0, count() - consumed); }

    void reset() { consumed = 0; }
    // The read position may be put anywhere, also past the end (nothing is unconsumed then).
    void setConsumedCount(std::int64_t position) { consumed = position; }

    // Skips `byteCount` bytes.
    void consumePart(std::int64_t byteCount)
    {
        requireAvailable(byteCount);
        consumed += byteCount;
    }

    // Hands the next `byteCount` bytes to `body` as one contiguous span (without a copy when they
    // lie in one region), then advances; returns what `body` returns.
    template <class Body>
    decltype(auto) consumePart(std::int64_t byteCount, Body&& body)
    {
        requireAvailable(byteCount);
        if (byteCount == 0) {
            return std::forward<Body>(body)(std::span<const std::byte>());
        }
        if constexpr (std::is_void_v<std::invoke_result_t<Body, std::span<const std::byte>>>) {
            payload.withUnsafeBytes(consumed, consumed + byteCount, std::forward<Body>(body));
            consumed += byteCount;
        } else {
            auto result = payload.withUnsafeBytes(consumed, consumed + byteCount, std::forward<Body>(body));
            consumed += byteCount;
            return result;
        }
    }

    // Reads one record of type T and returns operation(T).
    template <class T, class Operation>
    decltype(auto) consumePart(Operation&& operation)
    {
        return std::forward<Operation>(operation)(consumePart<T>());
    }

    template <class T>
    T consumePart()
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return consumePart(static_cast<std::int64_t>(sizeof(T)), [](std::span<const std::byte> bytes) {
            T value;
            std::memcpy(&value, bytes.data(), sizeof(T));
            return value;
        });
    }

    // Hands every unconsumed byte to `body`; the message is used up by the call.
    template <class Body>
    decltype(auto) consume(Body&& body) &&
    {
        const Release release{*this};
        return consumePart(unconsumedCount(), std::forward<Body>(body));
    }

    // Reads one record of type T and returns operation(T), ignoring the bytes after it; the
    // message is used up by the call.
    template <class T, class Operation>
    decltype(auto) consume(Operation&& operation) &&
    {
        const Release release{*this};
        return consumePart<T>(std::forward<Operation>(operation));
    }

    template <class T>
    T consume() &&
    {
        const Release release{*this};
        return consumePart<T>();
    }

protected:
    explicit ConsumableMessage(DiscontiguousData payload) : payload(std::move(payload)) {}

    ConsumableMessage(const ConsumableMessage&) = default;
    ConsumableMessage& operator=(const ConsumableMessage&) = default;
    ConsumableMessage(ConsumableMessage&&) = default;
    ConsumableMessage& operator=(ConsumableMessage&&) = default;
    ~ConsumableMessage() = default;

private:
    // Drops the payload when a consuming call ends, however it ends.
    struct Release {
        ConsumableMessage& message;
        ~Release()
        {
            message.payload = DiscontiguousData();
            message.consumed = 0;
        }
    };

    void requireAvailable(std::int64_t byteCount) const
    {
        if (byteCount < 0) {
            CVFoundation::fatalError("Consumable: negative byte count");
        }
        if (unconsumedCount() < byteCount) {
            throw ConsumableError(ConsumableError::insufficientData);
        }
    }

    DiscontiguousData payload;
    std::int64_t consumed = 0;
};

} // namespace CVChannel
