/*
 * Answers FSKit's access checks by asking the file-system process with FUSE_ACCESS. The FSKit
 * entry hands the work to a task through `reply`. The task resolves the item, locks it, turns the
 * requested rights into a FUSE mask with `accessMask`, and maps the process's errno to a yes, a no
 * or a thrown error. The extended part of the mask is added only while extended access is not
 * inhibited.
 */
#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "Common/Logger.hpp"

#include <cerrno>
#include <system_error>

namespace CVFSModule {

using CVChannel::Request;

namespace {

constexpr std::uint32_t readOK = 4;
constexpr std::uint32_t writeOK = 2;
constexpr std::uint32_t executeOK = 1;

// The requested rights that need reading, writing and executing.
constexpr std::uint64_t readingRights = 0xA82;
constexpr std::uint64_t writingRights = 0x1574;
constexpr std::uint64_t executingRights = 0x8;
// The rights the extended mask carries, bits 0x2 to 0x2000, moved up by 8.
constexpr std::uint64_t extendedRights = 0x3FFE;
constexpr int extendedShift = 8;

} // namespace

// Each group sets its bit when any requested bit falls in it. For example, a raw value of 0x2 lies
// in readingRights, which gives readOK (4); with `extended` it also adds (0x2 & 0x3FFE) << 8 =
// 0x200, so the mask is 0x204.
std::uint32_t Volume::accessMask(FSKit::FSAccessMask requested, bool extended)
{
    const std::uint64_t rights = requested.rawValue;
    std::uint32_t mask = 0;
    if (rights & readingRights) {
        mask |= readOK;
    }
    if (rights & writingRights) {
        mask |= writeOK;
    }
    if (rights & executingRights) {
        mask |= executeOK;
    }
    if (extended) {
        mask |= static_cast<std::uint32_t>((rights & extendedRights) << extendedShift);
    }
    return mask;
}

void Volume::checkAccess(std::shared_ptr<FSKit::FSItem> item, FSKit::FSAccessMask access, FSKit::FSReply<bool> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item), access] { return self->checkAccess(item, access); });
}

Concurrency::Task<bool> Volume::checkAccess(std::shared_ptr<FSKit::FSItem> argument, FSKit::FSAccessMask access)
{
    CVCommon::Log::fsmodule.info("checkAccess() has been called");
    auto item = itemArgument(argument, EIO);
    auto current = requireChannel();
    auto locked = Item::withLocks(writing({item}), [&]() -> Concurrency::Task<bool> {
        const std::uint32_t mask = accessMask(access, !isExtendedAccessInhibited());
        Request request(CVChannel::FUSE_ACCESS, nodeOf(*item), 0, 0, 0,
                        Request::Part::managed<CVChannel::fuse_access_in>([mask](CVChannel::fuse_access_in& in) { in.mask = mask; }));
        int refused = 0;
        try {
            co_await current->process(std::move(request), noTimeout);
        } catch (const std::system_error& error) {
            // Only errno values from the process become answers; errors of any other category
            // propagate unchanged.
            if (error.code().category() != std::generic_category()) {
                throw;
            }
            refused = error.code().value();
        }
        switch (refused) {
        case 0: co_return true;
        // Refusals are answers, not failures.
        case EACCES:
        case ETXTBSY:
        case EROFS: co_return false;
        // A process without the operation (ENOSYS) cannot say; FSKit then decides for itself.
        default: throw processError(refused);
        }
    });
    co_return co_await locked;
}

} // namespace CVFSModule
