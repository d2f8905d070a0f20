#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace CVTestSupport {

// Reads a request body front to back; every read past the end makes the request malformed.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::byte> body) : body(body) {}

    template <class T>
    std::optional<T> record()
    {
        if (body.size() - position < sizeof(T)) {
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, body.data() + position, sizeof(T));
        position += sizeof(T);
        return value;
    }

    // A name with its terminating zero byte.
    std::optional<std::string> name()
    {
        const auto rest = body.subspan(position);
        const auto end = std::find(rest.begin(), rest.end(), std::byte{0});
        if (end == rest.end()) {
            return std::nullopt;
        }
        std::string text(reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(end - rest.begin()));
        position += text.size() + 1;
        return text;
    }

    std::optional<std::string> bytes(std::size_t count)
    {
        if (body.size() - position < count) {
            return std::nullopt;
        }
        std::string text(reinterpret_cast<const char*>(body.data() + position), count);
        position += count;
        return text;
    }

    // The next `count` bytes where they are, for data too large to copy.
    std::optional<std::span<const std::byte>> view(std::size_t count)
    {
        if (body.size() - position < count) {
            return std::nullopt;
        }
        const auto bytes = body.subspan(position, count);
        position += count;
        return bytes;
    }

private:
    std::span<const std::byte> body;
    std::size_t position = 0;
};

} // namespace CVTestSupport
