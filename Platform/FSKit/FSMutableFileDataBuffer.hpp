#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace FSKit {

// The buffer FSKit hands to a read: `length` bytes that the volume fills in place.
class FSMutableFileDataBuffer {
public:
    explicit FSMutableFileDataBuffer(std::size_t length) : bytes_(length) {}
    FSMutableFileDataBuffer(const FSMutableFileDataBuffer&) = delete;
    FSMutableFileDataBuffer& operator=(const FSMutableFileDataBuffer&) = delete;

    std::size_t length() const { return bytes_.size(); }

    template <class F>
    decltype(auto) withUnsafeMutableBytes(F&& body) { return body(std::span<std::byte>(bytes_)); }
    template <class F>
    decltype(auto) withUnsafeBytes(F&& body) const { return body(std::span<const std::byte>(bytes_)); }

private:
    std::vector<std::byte> bytes_;
};

} // namespace FSKit
