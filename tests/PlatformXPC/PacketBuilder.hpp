#pragma once

// Packets of the XPC wire format written by hand, so that a test says exactly which byte is wrong.

#include "Platform/XPC/Internal/Wire.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace PacketBuilder {

using namespace CVPlatformXPC;

struct Bytes {
    std::vector<std::uint8_t> data;
    Bytes& u8(std::uint8_t value) {
        data.push_back(value);
        return *this;
    }
    Bytes& u32(std::uint32_t value) { return raw(&value, sizeof value); }
    Bytes& u64(std::uint64_t value) { return raw(&value, sizeof value); }
    Bytes& text(const std::string& value) { return u32(static_cast<std::uint32_t>(value.size())).raw(value.data(), value.size()); }
    Bytes& raw(const void* bytes, std::size_t length) {
        // Not a range insert: GCC 12 then warns of a copy past the end of the grown vector.
        const std::size_t end = data.size();
        data.resize(end + length);
        std::memcpy(data.data() + end, bytes, length);
        return *this;
    }
    // A dictionary of one entry whose value is `value`.
    static Bytes entry(const std::string& key, const Bytes& value) {
        Bytes body;
        body.u8(Wire::tagDictionary).u32(1).text(key);
        body.data.insert(body.data.end(), value.data.begin(), value.data.end());
        return body;
    }
};

struct PacketFields {
    std::uint32_t magic = Wire::magic;
    std::uint32_t flags = 0;
    std::uint32_t descriptorCount = 0;
    std::int64_t lengthAdjustment = 0; // added to the true body length
};

inline std::vector<std::uint8_t> packet(const Bytes& body, PacketFields fields = {}) {
    Bytes bytes;
    bytes.u32(fields.magic).u32(fields.flags).u64(7).u64(0).u32(fields.descriptorCount);
    bytes.u32(static_cast<std::uint32_t>(static_cast<std::int64_t>(body.data.size()) + fields.lengthAdjustment));
    bytes.data.insert(bytes.data.end(), body.data.begin(), body.data.end());
    return bytes.data;
}

} // namespace PacketBuilder
