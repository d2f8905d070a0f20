/*
 * Builds the bytes of FUSE requests and hands out their unique values. The constructor first sums
 * the parts' sizes and checks that the total fits the header's 32-bit length. It then writes the
 * 40-byte header and each run of consecutive managed records into one zero-filled allocation, and
 * appends the regions of unmanaged parts unchanged between the runs. Unique values come from one
 * process-wide counter that is read and advanced under its lock.
 */
#include "Channel/Messages/Message.hpp"

#include <limits>

namespace CVChannel {

using CVFoundation::fatalError;

// Managed parts report their declared byteCount before any bytes exist, because the constructor
// needs every size before it allocates.
std::int64_t Request::Part::count() const
{
    if (const auto* managedPart = std::get_if<Managed>(&value)) {
        return managedPart->byteCount;
    }
    return std::get<Unmanaged>(value).data.count();
}

Request::Part Request::Part::unmanaged(std::shared_ptr<const CVFoundation::Data> buffer)
{
    // An empty DiscontiguousData has no regions, so a null or empty buffer adds nothing to the
    // body.
    if (!buffer || buffer->empty()) {
        return unmanaged(DiscontiguousData());
    }
    // The region keeps the shared bytes alive; they are never written through it.
    const std::span<std::byte> bytes(const_cast<std::byte*>(buffer->data()), buffer->size());
    // The deallocator ignores its arguments; its only job is to hold the captured shared_ptr, so
    // the bytes stay alive until the last reference to the region goes.
    return unmanaged(DiscontiguousData::adopting(bytes, [keep = std::move(buffer)](std::byte*, std::size_t) {}));
}

CVFoundation::Protected<std::uint64_t>& Request::Unique::protectedNextUnique()
{
    // The function-local static is initialized once, in a thread-safe way, on first use; every
    // caller then shares this one counter.
    static CVFoundation::Protected<std::uint64_t> counter(1);
    return counter;
}

std::uint64_t Request::Unique::next()
{
    return protectedNextUnique().withLock([](std::uint64_t& current) {
        const std::uint64_t unique = current;
        // After the largest value the counter goes to 1, not 0, so a request can never carry the
        // unique reserved for notifications.
        current = unique == std::numeric_limits<std::uint64_t>::max() ? 1 : unique + 1;
        return unique;
    });
}

Request::Request(fuse_opcode operation, std::uint64_t node, std::uint32_t user, std::uint32_t group,
    std::uint32_t process, const std::vector<Part>& parts)
    : uniqueValue(Unique::next())
{
    std::int64_t bodySize = 0;
    for (const Part& part : parts) {
        // The sum is checked on every step, so a total beyond int64 stops the process before any
        // later comparison could see a wrapped value.
        if (__builtin_add_overflow(bodySize, part.count(), &bodySize)) {
            fatalError("Request: body size overflows");
        }
    }
    constexpr auto headerSize = static_cast<std::int64_t>(sizeof(fuse_in_header));
    // With headerSize 40, a body of up to 4294967255 bytes passes, and len = 40 + bodySize still
    // fits in uint32.
    if (bodySize > std::int64_t{std::numeric_limits<std::uint32_t>::max()} - headerSize) {
        fatalError("Request: message longer than 2^32 - 1 bytes");
    }
    const fuse_in_header header{
        .len = static_cast<std::uint32_t>(headerSize + bodySize),
        .opcode = operation,
        .unique = uniqueValue,
        .nodeid = node,
        .uid = user,
        .gid = group,
        .pid = process,
        .padding = 0,
    };

    // The header opens the first run of managed parts; each run of consecutive records shares
    // one zero-filled allocation, and every unmanaged part's regions pass through as they are.
    std::vector<const Part::Managed*> run;
    // The first run already holds the header, even when the parts begin with an unmanaged part or
    // there are no parts at all.
    std::int64_t runSize = headerSize;
    bool headerPending = true;
    const auto flushRun = [&] {
        bytes.append(runSize, true, [&](std::span<std::byte> buffer) {
            std::size_t offset = 0;
            if (headerPending) {
                std::memcpy(buffer.data(), &header, sizeof header);
                offset = sizeof header;
            }
            for (const Part::Managed* record : run) {
                const auto size = static_cast<std::size_t>(record->byteCount);
                // Without an initializer the record stays all zero, because the run's allocation
                // is requested zero-filled.
                if (record->initializer) {
                    record->initializer(buffer.subspan(offset, size));
                }
                offset += size;
            }
        });
        // Cleared only after the append, so the header goes into the first allocation and into no
        // later one.
        headerPending = false;
        run.clear();
        runSize = 0;
    };
    // Example: parts [managed 16, managed 8, unmanaged U, managed 40] give one 64-byte allocation
    // (header at 0, records at 40 and 56), then U's regions, then a 40-byte allocation from the
    // final flush.
    for (const Part& part : parts) {
        if (const auto* record = std::get_if<Part::Managed>(&part.value)) {
            run.push_back(record);
            runSize += record->byteCount;
        } else {
            flushRun();
            bytes.append(std::get<Part::Unmanaged>(part.value).data);
        }
    }
    flushRun();
}

// There are no parts, so the body size is 0 and the header's len is 40.
Request Request::statfs() { return Request(FUSE_STATFS, 1, 0, 0, 0); }

Request Request::destroy() { return Request(FUSE_DESTROY, 1, 0, 0, 0); }

} // namespace CVChannel
