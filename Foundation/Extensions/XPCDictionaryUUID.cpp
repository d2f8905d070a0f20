/*
 * Converts 128-bit identifiers between their 16 raw bytes and the 36-character dashed hex text,
 * makes random version-4 ones, and hashes them for unordered containers. parse reads the text
 * digit by digit into a byte array, and uuidString writes the bytes back with dashes, so
 * lower-case input comes back upper case.
 */
#include "Foundation/Extensions/XPCDictionaryUUID.hpp"

#include <random>
#include <string_view>

namespace CVFoundation {

namespace {

constexpr std::string_view hexDigits = "0123456789ABCDEF";

// Positions of the dashes in the 36-character form.
constexpr bool isDashPosition(std::size_t index)
{
    // Dashes follow groups of 8, 4, 4 and 4 digits: index 8 comes right after the first eight
    // digits, and index 23 comes just before the last twelve.
    return index == 8 || index == 13 || index == 18 || index == 23;
}

// Gives the 4-bit value of one hex digit in either case; any other character gives nothing, which
// makes parse reject the text.
std::optional<std::uint8_t> hexValue(char digit)
{
    if (digit >= '0' && digit <= '9') {
        return static_cast<std::uint8_t>(digit - '0');
    }
    if (digit >= 'a' && digit <= 'f') {
        return static_cast<std::uint8_t>(digit - 'a' + 10);
    }
    if (digit >= 'A' && digit <= 'F') {
        return static_cast<std::uint8_t>(digit - 'A' + 10);
    }
    return std::nullopt;
}

} // namespace

UUID UUID::random()
{
    // Each thread has its own generator, seeded once, so concurrent callers share no state and
    // need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    Bytes bytes{};
    // The 16 bytes take two 64-bit words, each written low byte first: byte offset k gets bits 8k
    // to 8k+7.
    for (std::size_t index = 0; index < bytes.size(); index += 8) {
        auto word = generator();
        for (std::size_t offset = 0; offset < 8; ++offset) {
            bytes[index + offset] = static_cast<std::uint8_t>(word >> (offset * 8));
        }
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text)
{
    // Only the exact 36-character dashed form is accepted; braces or a 32-digit form without
    // dashes give nothing.
    if (text.size() != 36) {
        return std::nullopt;
    }
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (isDashPosition(index)) {
            if (text[index] != '-') {
                return std::nullopt;
            }
            continue;
        }
        auto value = hexValue(text[index]);
        if (!value) {
            return std::nullopt;
        }
        // nibble counts hex digits and skips dashes, so digit n lands in byte n/2. An even digit
        // sets the high half and an odd one ORs in the low half, so "4F" gives 0x40 and then 0x4F.
        auto& byte = bytes[nibble / 2];
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? *value << 4 : byte | *value);
        ++nibble;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const
{
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes_.size(); ++index) {
        // The dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping that parse expects,
        // so parse(uuidString()) returns the same bytes.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(hexDigits[bytes_[index] >> 4]);
        text.push_back(hexDigits[bytes_[index] & 0x0F]);
    }
    return text;
}

std::string description(const UUID& uuid)
{
    return uuid.uuidString();
}

} // namespace CVFoundation

std::size_t std::hash<CVFoundation::UUID>::operator()(const CVFoundation::UUID& uuid) const noexcept
{
    // FNV-1a over the 16 bytes: cheap, and random UUIDs spread well under it.
    std::uint64_t hash = 14695981039346656037ull;
    for (auto byte : uuid.bytes()) {
        // Each of the 16 bytes is folded into the 64-bit state in order; a 32-bit size_t keeps
        // only the low bits.
        hash = (hash ^ byte) * 1099511628211ull;
    }
    return static_cast<std::size_t>(hash);
}
