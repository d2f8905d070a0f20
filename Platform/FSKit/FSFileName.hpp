#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace FSKit {

// A name as FSKit passes it: immutable bytes, shared by every copy of the name, so a name can go
// out in a request without its bytes being copied. The bytes need not be text.
class FSFileName {
public:
    // The empty name.
    FSFileName();

    static FSFileName initWithData(std::span<const std::byte> data);
    static FSFileName initWithString(std::string_view string);

    std::span<const std::byte> data() const { return {bytes_->data(), bytes_->size()}; }
    // The bytes as text; nothing when they are not valid UTF-8.
    std::optional<std::string> string() const;

    // The shared storage itself, for callers that must keep the bytes alive beyond the name.
    const std::shared_ptr<const std::vector<std::byte>>& storage() const { return bytes_; }
    // Whether two names are the same object, not merely equal bytes.
    bool isSameObject(const FSFileName& other) const { return bytes_ == other.bytes_; }

    friend bool operator==(const FSFileName& a, const FSFileName& b);

private:
    explicit FSFileName(std::shared_ptr<const std::vector<std::byte>> bytes) : bytes_(std::move(bytes)) {}

    std::shared_ptr<const std::vector<std::byte>> bytes_;
};

} // namespace FSKit
