#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace CVChannel {

// An ordered list of non-empty, immutable byte regions that together form one byte sequence.
// Copies share the regions; slicing cuts only the regions at the two ends (never copying bytes),
// and contiguous bytes are assembled only when asked for across more than one region.
class DiscontiguousData {
public:
    // One piece of the sequence: its bytes stay put and unchanged for the region's life.
    class Region {
    public:
        virtual ~Region() = default;

        // The region's bytes; valid as long as the region lives.
        virtual std::span<const std::byte> bytes() const = 0;

        std::int64_t count() const { return static_cast<std::int64_t>(bytes().size()); }

        template <class Operation>
        decltype(auto) withUnsafeBytes(Operation&& operation) const
        {
            return std::forward<Operation>(operation)(bytes());
        }
    };
    using RegionReference = std::shared_ptr<const Region>;

    // Releases an adopted buffer; called once, with the buffer's start and length.
    using Deallocator = std::function<void(std::byte* start, std::size_t length)>;
    // Fills freshly allocated bytes; an exception leaves nothing appended.
    using Initializer = std::function<void(std::span<std::byte>)>;

    DiscontiguousData() = default;
    explicit DiscontiguousData(std::vector<RegionReference> regions);
    DiscontiguousData(std::initializer_list<RegionReference> regions);

    // A value of one region of `count` freshly allocated bytes (zero-filled when `zero`) written
    // by `initializer`.
    static DiscontiguousData writing(std::int64_t count, bool zero, const Initializer& initializer);
    template <class T>
    static DiscontiguousData writing(bool zero, const std::function<void(T&)>& initializer);

    // A value of one region that is the caller's buffer itself, released through `deallocator`
    // when the last reference to the region goes.
    static DiscontiguousData adopting(std::span<std::byte> buffer, Deallocator deallocator);
    // The bytes copied into one fresh region (for callers whose bytes do not outlive the value).
    static DiscontiguousData copying(std::span<const std::byte> bytes);

    // A region that is a caller's buffer, released through `deallocator` with the region.
    class ByteBuffer;
    // Bytes [lowerBound, upperBound) of a region that is not itself a slice.
    class RegionSlice;
    static RegionReference makeBuffer(std::span<std::byte> buffer, Deallocator deallocator);
    // A slice of `region` (relative to its own first byte); a slice of a slice addresses the
    // underlying region directly, so slices never nest. An empty or outside range stops the
    // process.
    static RegionReference makeSlice(const RegionReference& region, std::int64_t lower, std::int64_t upper);

    const std::vector<RegionReference>& regions() const { return regionList; }
    std::int64_t count() const;
    bool isEmpty() const { return regionList.empty(); }

    // The bytes [lower, upper), and the bytes from `lower` to the end; both share the regions.
    // A range outside the data stops the process.
    DiscontiguousData slice(std::int64_t lower, std::int64_t upper) const;
    DiscontiguousData slice(std::int64_t lower) const { return slice(lower, count()); }

    void append(const RegionReference& region);
    void append(const std::vector<RegionReference>& regions);
    void append(const DiscontiguousData& data) { append(data.regionList); }
    void append(std::int64_t count, bool zero, const Initializer& initializer);
    template <class T>
    void append(bool zero, const std::function<void(T&)>& initializer);
    void append(std::span<std::byte> buffer, Deallocator deallocator);

    // Calls `operation` with all bytes as one read-only span: none (empty span), the one region's
    // own bytes, or a temporary copy of several regions that lives for the call.
    template <class Operation>
    decltype(auto) withUnsafeBytes(Operation&& operation) const
    {
        if (regionList.size() == 1) {
            return std::forward<Operation>(operation)(regionList.front()->bytes());
        }
        const std::vector<std::byte> flat = flattened();
        return std::forward<Operation>(operation)(std::span<const std::byte>(flat));
    }

    // The same for the bytes [lower, upper): their region's own bytes when one region holds them
    // all (no slice is made), else a temporary copy. A range outside the data stops the process.
    template <class Operation>
    decltype(auto) withUnsafeBytes(std::int64_t lower, std::int64_t upper, Operation&& operation) const
    {
        if (const auto within = bytesWithinOneRegion(lower, upper)) {
            return std::forward<Operation>(operation)(*within);
        }
        return slice(lower, upper).withUnsafeBytes(std::forward<Operation>(operation));
    }
    // Copies the T that starts at `offset` out of the bytes (alignment is not needed) and returns
    // operation(T). The range must lie within the data; otherwise the process stops.
    template <class T, class Operation>
    decltype(auto) withUnsafeValue(std::int64_t offset, Operation&& operation) const
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T value = withUnsafeBytes(offset, checkedEnd(offset, sizeof(T)), [](std::span<const std::byte> bytes) {
            T read;
            std::memcpy(&read, bytes.data(), sizeof(T));
            return read;
        });
        return std::forward<Operation>(operation)(std::move(value));
    }

    // A copy of all bytes (tests, logs).
    std::vector<std::byte> flattened() const;

private:
    static std::int64_t checkedEnd(std::int64_t offset, std::size_t size);
    // The bytes [lower, upper) when one region holds them all (an empty range is empty bytes);
    // nothing when they span regions. A range outside the data stops the process.
    std::optional<std::span<const std::byte>> bytesWithinOneRegion(std::int64_t lower, std::int64_t upper) const;

    std::vector<RegionReference> regionList;
};

class DiscontiguousData::ByteBuffer final : public Region {
public:
    ByteBuffer(std::span<std::byte> buffer, Deallocator deallocator);
    ~ByteBuffer() override;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    std::span<const std::byte> bytes() const override { return buffer; }

private:
    std::span<std::byte> buffer;
    Deallocator deallocator;
};

class DiscontiguousData::RegionSlice final : public Region {
public:
    RegionSlice(RegionReference region, std::int64_t lowerBound, std::int64_t upperBound);

    std::span<const std::byte> bytes() const override;
    const RegionReference& region() const { return underlying; }
    std::int64_t lowerBound() const { return lower; }
    std::int64_t upperBound() const { return upper; }

private:
    RegionReference underlying;
    std::int64_t lower;
    std::int64_t upper;
};

template <class T>
DiscontiguousData DiscontiguousData::writing(bool zero, const std::function<void(T&)>& initializer)
{
    DiscontiguousData data;
    data.append<T>(zero, initializer);
    return data;
}

template <class T>
void DiscontiguousData::append(bool zero, const std::function<void(T&)>& initializer)
{
    static_assert(std::is_trivially_copyable_v<T>);
    append(static_cast<std::int64_t>(sizeof(T)), zero, [&initializer](std::span<std::byte> bytes) {
        // The bytes need not be aligned for T: write through a local copy.
        T value;
        std::memcpy(&value, bytes.data(), sizeof(T));
        if (initializer) {
            initializer(value);
        }
        std::memcpy(bytes.data(), &value, sizeof(T));
    });
}

} // namespace CVChannel
