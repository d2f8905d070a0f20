/*
 * Drives the hdiutil command-line tool to create, attach and detach disk images and to find the
 * image behind a device. Each operation builds a Process for the tool's path, awaits its exit
 * status and turns a non-zero status into a DiskImage::Error. Image paths are passed
 * percent-decoded when decoding succeeds. attach reads the device path from the tool's standard
 * output, and url decodes the property-list output of `info -plist` into Info, Image and
 * SystemEntity records and searches them for the device.
 */
#include "Foundation/DiskImage.hpp"

#include "Foundation/Extensions/Process.hpp"
#include "Platform/hdiutil/Locations.hpp"

#include <climits>
#include <memory>
#include <plist/plist.h>
#include <vector>

namespace CVFoundation {

namespace {

// The records of the information listing; every key is required, other keys are ignored.
struct SystemEntity {
    std::string devEntry;
};

struct Image {
    std::string imagePath;
    std::vector<SystemEntity> systemEntities;
};

struct Info {
    std::vector<Image> images;
};

// Gives the digit's value from 0 to 15, or -1 for any other character, which the caller treats as
// a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks strict UTF-8: the lead byte fixes the length, each continuation byte must match 10xxxxxx
// and adds six bits, and the value must not be overlong, above U+10FFFF or a surrogate.
bool isWellFormedUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, value = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is ill-formed.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        // This is the smallest value each length may encode. For example, C0 80 builds 0, which is
        // below 0x80, so that overlong form is refused.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Each '%' and two hexadecimal digits become the byte they give. Nothing when a '%' is not
// followed by two digits, when the result is not UTF-8, or when it would hold a NUL byte (which no
// path or argument can carry).
std::optional<std::string> removingPercentEncoding(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Two characters must follow the '%'. For "%4" of size 2, i + 2 is 2, which is not below
        // the size, so the text is refused.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment then passes the '%'.
        i += 2;
    }
    // Validation comes after decoding, since several escapes together may build one multi-byte
    // sequence, as %C3%A9 does.
    if (!isWellFormedUTF8(decoded)) {
        return std::nullopt;
    }
    return decoded;
}

std::string imageArgument(const std::filesystem::path& url) {
    // When the path does not decode, the tool gets the raw native path as it is, so a literal '%'
    // in a file name is passed through.
    return removingPercentEncoding(url.native()).value_or(url.native());
}

// Ill-formed sequences become U+FFFD, one per offending byte.
std::string decodeUTF8Replacing(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead >= 0x80) {
            // Continuation bytes and lead bytes from 0xF8 up get length 0 and are replaced at
            // once.
            length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        }
        // Each candidate sequence is checked alone. On failure only its first byte is replaced and
        // scanning resumes at the next byte, so a valid sequence following a truncated one is
        // kept.
        if (length != 0 && i + length <= bytes.size() && isWellFormedUTF8(bytes.substr(i, length))) {
            text.append(bytes.substr(i, length));
            i += length;
        } else {
            text += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return text;
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    constexpr std::string_view whitespace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(whitespace);
    // Empty or all-blank text gives an empty view.
    if (first == std::string_view::npos) {
        return {};
    }
    // The length spans the first to the last non-blank character: for "  ab " first is 2 and last
    // is 3, giving 2 characters.
    return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
}

// Every invocation runs the tool from hdiutil::executablePath(), with standard output discarded or
// piped as the caller asks.
Process makeProcess(std::vector<std::string> arguments, Process::Output output) {
    Process process;
    process.executableURL = hdiutil::executablePath();
    process.arguments = std::move(arguments);
    process.standardOutput = output;
    return process;
}

// --- Decoding the listing -------------------------------------------------------------------

using PlistNode = std::unique_ptr<void, decltype(&plist_free)>;

// Throws DecodingError naming the key and its owner when the key is absent or holds another node
// type, which makes every record field required.
plist_t requiredItem(plist_t dictionary, const char* key, plist_type type, const char* owner) {
    plist_t item = plist_dict_get_item(dictionary, key);
    if (item == nullptr) {
        throw DiskImage::DecodingError(std::string("key \"") + key + "\" missing in " + owner);
    }
    if (plist_get_node_type(item) != type) {
        throw DiskImage::DecodingError(std::string("key \"") + key + "\" of " + owner + " has the wrong type");
    }
    return item;
}

std::string requiredString(plist_t dictionary, const char* key, const char* owner) {
    plist_t item = requiredItem(dictionary, key, PLIST_STRING, owner);
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    // The string is built from the reported length, not from a terminator, and is a copy that
    // outlives the plist tree.
    return std::string(text, static_cast<std::size_t>(length));
}

template <class Element, class Decode>
std::vector<Element> requiredArray(plist_t dictionary, const char* key, const char* owner, Decode decode) {
    plist_t array = requiredItem(dictionary, key, PLIST_ARRAY, owner);
    std::vector<Element> elements;
    const std::uint32_t count = plist_array_get_size(array);
    for (std::uint32_t i = 0; i < count; ++i) {
        plist_t element = plist_array_get_item(array, i);
        // Every element must be a dictionary; decode runs only on those, and its own exceptions
        // pass out unchanged.
        if (plist_get_node_type(element) != PLIST_DICT) {
            throw DiskImage::DecodingError(std::string("an element of \"") + key + "\" is not a dictionary");
        }
        elements.push_back(decode(element));
    }
    return elements;
}

Info decodeInfo(const std::string& listing) {
    // plist_from_memory takes a 32-bit length, so larger listings are refused before the cast.
    if (listing.size() > UINT32_MAX) {
        throw DiskImage::DecodingError("the listing is too large");
    }
    plist_t root = nullptr;
    plist_from_memory(listing.data(), static_cast<std::uint32_t>(listing.size()), &root);
    // The root is owned before any check, so every throw below frees the parsed tree.
    PlistNode owner(root, &plist_free);
    if (root == nullptr) {
        throw DiskImage::DecodingError("the listing is not a property list");
    }
    if (plist_get_node_type(root) != PLIST_DICT) {
        throw DiskImage::DecodingError("the listing is not a dictionary");
    }
    Info info;
    info.images = requiredArray<Image>(root, "images", "the listing", [](plist_t image) {
        return Image{requiredString(image, "image-path", "an image"),
                     requiredArray<SystemEntity>(image, "system-entities", "an image", [](plist_t entity) {
                         return SystemEntity{requiredString(entity, "dev-entry", "a system entity")};
                     })};
    });
    return info;
}

} // namespace

// The text mirrors the case name and adds the status for the three tool failures; the device
// lookup failure carries none.
DiskImage::Error::Error(Case errorCase, std::int32_t status) : case_(errorCase), status_(status) {
    switch (errorCase) {
    case Case::createFailed: text_ = "createFailed(status: " + std::to_string(status) + ")"; break;
    case Case::attachFailed: text_ = "attachFailed(status: " + std::to_string(status) + ")"; break;
    case Case::detachFailed: text_ = "detachFailed(status: " + std::to_string(status) + ")"; break;
    case Case::attachDeviceLookupFailed: text_ = "attachDeviceLookupFailed"; break;
    }
}

std::string description(const DiskImage::Error& error) { return error.what(); }

Concurrency::Task<void> DiskImage::create(std::filesystem::path url, std::int64_t size) {
    auto process = makeProcess({"create", "-size", std::to_string(size), "-layout", "NONE", imageArgument(url)},
                               Process::Output::nullDevice);
    const auto status = co_await process.run();
    if (status != 0) {
        throw Error::createFailed(status);
    }
}

Concurrency::Task<std::filesystem::path> DiskImage::attach(std::filesystem::path url) {
    auto process = makeProcess({"attach", "-nomount", imageArgument(url)}, Process::Output::pipe);
    const auto status = co_await process.run();
    const std::string output = process.readOutputToEnd();
    if (status != 0) {
        throw Error::attachFailed(status);
    }
    // A zero status with no output means no device path was printed.
    if (output.empty()) {
        throw Error::attachDeviceLookupFailed();
    }
    const std::string text = decodeUTF8Replacing(output);
    // Undecodable bytes are replaced and surrounding whitespace and newlines are dropped before
    // the text becomes the device path.
    co_return std::filesystem::path(std::string(trimmingWhitespaceAndNewlines(text)));
}

Concurrency::Task<void> DiskImage::detach(std::string bsdName) {
    auto process = makeProcess({"detach", std::move(bsdName)}, Process::Output::nullDevice);
    const auto status = co_await process.run();
    if (status != 0) {
        throw Error::detachFailed(status);
    }
}

Concurrency::Task<std::optional<std::filesystem::path>> DiskImage::url(std::string bsdName) {
    auto process = makeProcess({"info", "-plist"}, Process::Output::pipe);
    const auto status = co_await process.run();
    const std::string output = process.readOutputToEnd();
    // A failing tool or an empty listing gives no path, but a listing that does not decode throws
    // DecodingError.
    if (status != 0 || output.empty()) {
        co_return std::nullopt;
    }
    const Info info = decodeInfo(output);
    // The BSD name is turned into the device path form the listing uses in dev-entry. The first
    // image with a matching entity wins.
    const std::string device = hdiutil::devicePath(bsdName);
    for (const auto& image : info.images) {
        for (const auto& entity : image.systemEntities) {
            if (entity.devEntry == device) {
                co_return std::filesystem::path(image.imagePath);
            }
        }
    }
    co_return std::nullopt;
}

} // namespace CVFoundation
