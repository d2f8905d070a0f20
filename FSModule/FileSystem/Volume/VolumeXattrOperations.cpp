// Extended attributes: listing and reading probe the size first and fetch exactly that much;
// setting and deleting are one SETXATTR each, but for an empty value set without a flag, which
// the wire cannot tell from a delete. Errors raised under the lock are mapped to what FSKit
// expects of these calls.

#include "FSModule/FileSystem/Volume/Volume.hpp"
#include "FSModule/FileSystem/Volume/VolumeEntries.hpp"
#include "FSModule/FileSystem/Volume/VolumeTask.hpp"

#include "FSModule/Extensions/RequestNamePart.hpp"
#include "Platform/Tasks/POSIXFailure.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace CVFSModule {

using CVChannel::Request;
using FSKit::fs_errorForPOSIXError;
using FSKit::FSSetXattrPolicy;

namespace {

// Darwin's setxattr options.
constexpr std::uint32_t xattrCreate = 2;
constexpr std::uint32_t xattrReplace = 4;

std::uint32_t policyFlags(FSSetXattrPolicy policy)
{
    switch (policy) {
    case FSSetXattrPolicy::mustCreate: return xattrCreate;
    case FSSetXattrPolicy::mustReplace: return xattrReplace;
    default: return 0;
    }
}

// Runs `operation` under the item's exclusive lock and maps whatever it throws.
template <class Operation>
auto mappingErrors(const std::shared_ptr<Item>& item, Operation operation)
    -> Concurrency::Task<Concurrency::detail::TaskValueOf<std::invoke_result_t<Operation&>>>
{
    auto locked = Item::withLocks(writing({item}), std::move(operation));
    auto outcome = co_await std::move(locked).settled();
    if (outcome.failed()) {
        co_await Concurrency::fail(requestFailure(outcome.takeError()));
    }
    co_return outcome.take();
}

Request::Part getxattrRecord(std::uint32_t size)
{
    return Request::Part::managed<CVChannel::fuse_getxattr_in>([size](CVChannel::fuse_getxattr_in& in) { in.size = size; });
}

// The size a probe answers, for the fetch that follows it.
std::uint32_t probedSize(CVChannel::Reply reply)
{
    return std::move(reply).consume<CVChannel::fuse_getxattr_out>().size;
}

// Names end in NUL bytes; empty pieces (doubled, leading) are dropped and the last name may
// lack its NUL.
std::vector<FSKit::FSFileName> splitNames(std::span<const std::byte> bytes)
{
    std::vector<FSKit::FSFileName> names;
    auto start = bytes.begin();
    while (start != bytes.end()) {
        const auto end = std::find(start, bytes.end(), std::byte{0});
        if (end != start) {
            names.push_back(FSKit::FSFileName::initWithData(std::span<const std::byte>(start, end)));
        }
        start = end == bytes.end() ? end : end + 1;
    }
    return names;
}

} // namespace

void Volume::xattrs(std::shared_ptr<FSKit::FSItem> item, FSKit::FSReply<std::vector<FSKit::FSFileName>> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), item = std::move(item)] { return self->xattrs(item); });
}

void Volume::xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> item, FSKit::FSReply<std::vector<std::byte>> reply)
{
    this->reply(std::move(reply), [self = shared_from_this(), name = std::move(name), item = std::move(item)] {
        return self->xattr(name, item);
    });
}

void Volume::setXattr(FSKit::FSFileName name, std::optional<std::vector<std::byte>> value, std::shared_ptr<FSKit::FSItem> item,
                      FSKit::FSSetXattrPolicy policy, FSKit::FSReply<> reply)
{
    std::optional<CVChannel::DiscontiguousData> shared;
    if (value) {
        // The caller's bytes become the value part as they are.
        shared = std::get<Request::Part::Unmanaged>(
                     Request::Part::unmanaged(std::make_shared<const CVFoundation::Data>(std::move(*value))).value)
                     .data;
    }
    this->reply(std::move(reply), [self = shared_from_this(), name = std::move(name), shared = std::move(shared),
                                   item = std::move(item), policy] { return self->setXattr(name, shared, item, policy); });
}

Concurrency::Task<std::vector<FSKit::FSFileName>> Volume::xattrs(std::shared_ptr<FSKit::FSItem> argument)
{
    auto item = itemArgument(argument, EIO);
    auto current = requireChannel();
    auto mapped = mappingErrors(item, [&]() -> Concurrency::Task<std::vector<FSKit::FSFileName>> {
        const auto node = nodeOf(*item);
        auto probing = current->process(Request(CVChannel::FUSE_LISTXATTR, node, 0, 0, 0, getxattrRecord(0)), noTimeout);
        auto probe = co_await std::move(probing).settled();
        if (probe.failed()) {
            co_await Concurrency::fail(probe.takeError());
        }
        const auto size = probedSize(probe.take());
        if (size == 0) {
            co_return std::vector<FSKit::FSFileName>{};
        }
        auto fetch = co_await current->process(Request(CVChannel::FUSE_LISTXATTR, node, 0, 0, 0, getxattrRecord(size)),
                                               noTimeout);
        co_return fetch.consumePart(size, splitNames);
    });
    co_return co_await mapped;
}

Concurrency::Task<std::vector<std::byte>> Volume::xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> argument)
{
    auto item = itemArgument(argument, EIO);
    auto current = requireChannel();
    auto mapped = mappingErrors(item, [&]() -> Concurrency::Task<std::vector<std::byte>> {
        const auto node = nodeOf(*item);
        auto probing = current->process(Request(CVChannel::FUSE_GETXATTR, node, 0, 0, 0, getxattrRecord(0), namePart(name)),
                                        noTimeout);
        // Most attributes asked for do not exist: that answer passes on without being raised.
        auto probe = co_await std::move(probing).settled();
        if (probe.failed()) {
            co_await Concurrency::fail(probe.takeError());
        }
        const auto size = probedSize(probe.take());
        if (size == 0) {
            co_return std::vector<std::byte>{};
        }
        auto fetch = co_await current->process(Request(CVChannel::FUSE_GETXATTR, node, 0, 0, 0, getxattrRecord(size), namePart(name)),
                                               noTimeout);
        co_return fetch.consumePart(size, [](std::span<const std::byte> bytes) { return std::vector<std::byte>(bytes.begin(), bytes.end()); });
    });
    // Most attributes asked for do not exist: that failure passes on without being raised again.
    auto outcome = co_await std::move(mapped).settled();
    if (outcome.failed()) {
        co_await Concurrency::fail(outcome.takeError());
    }
    co_return outcome.take();
}

Concurrency::Task<void> Volume::setXattr(FSKit::FSFileName name, std::optional<CVChannel::DiscontiguousData> value,
                                         std::shared_ptr<FSKit::FSItem> argument, FSKit::FSSetXattrPolicy policy)
{
    auto item = itemArgument(argument, EIO);
    auto current = requireChannel();
    const bool deleting = policy == FSSetXattrPolicy::delete_;
    // The header's size is 32 bits: a larger value cannot be described, so nothing is sent.
    if (!deleting && value && value->count() > std::numeric_limits<std::uint32_t>::max()) {
        throw fs_errorForPOSIXError(E2BIG);
    }
    auto mapped = mappingErrors(item, [&]() -> Concurrency::Task<void> {
        const auto node = nodeOf(*item);
        const auto send = [&](std::uint32_t size, std::uint32_t flags, auto... valuePart) {
            return current->process(
                Request(CVChannel::FUSE_SETXATTR, node, 0, 0, 0,
                        Request::Part::managed<CVChannel::fuse_setxattr_in>([size, flags](CVChannel::fuse_setxattr_in& in) {
                            in.size = size;
                            in.flags = flags;
                        }),
                        namePart(name), std::move(valuePart)...),
                noTimeout);
        };
        if (deleting) {
            // Deleting is a SETXATTR with an all-zero header and no value.
            co_await send(0, 0);
            co_return;
        }
        if (!value) {
            throw fs_errorForPOSIXError(EINVAL);
        }
        const auto size = static_cast<std::uint32_t>(value->count());
        const auto setting = [&](std::uint32_t flags) { return send(size, flags, Request::Part::unmanaged(*value)); };
        auto flags = policyFlags(policy);
        if (size == 0 && flags == 0) {
            // An empty value without a flag would read as a delete: the value is created, or
            // replaces the one there, both under this one lock.
            auto created = co_await setting(xattrCreate).settled();
            if (!created.failed()) {
                co_return;
            }
            auto failure = created.takeError();
            if (Concurrency::posixFailureCode(failure) != EEXIST) {
                co_await Concurrency::fail(std::move(failure));
            }
            flags = xattrReplace;
        }
        co_await setting(flags);
    });
    co_await mapped;
}

} // namespace CVFSModule
