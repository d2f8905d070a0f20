/*
 * Sets up a volume over a block device and a FUSE channel. init reads the volume's UUID from the
 * device's first block, builds the volume with fixed capabilities and placeholder statistics, and
 * connects. start then installs the channel, opens it, negotiates FUSE_INIT and fetches STATFS.
 * The INIT reply can only widen the case format and clear inhibition flags, while the STATFS reply
 * replaces the cached statistics and the name limit together. A failure during start clears and
 * closes the channel before the first error passes on, and requireChannel fails with ENXIO
 * whenever no channel is set.
 */
#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "Channel/Messages/OperationRecords.hpp"
#include "Common/Logger.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace CVFSModule {

using CVChannel::Channel;
using CVChannel::Request;
using FSKit::fs_errorForPOSIXError;

namespace {

// The version sent in FUSE_INIT is also the lowest one accepted from the reply.
constexpr std::uint32_t protocolMajor = 7;
constexpr std::uint32_t protocolMinor = 19;
constexpr std::uint32_t maximumReadahead = 0x01000000;
constexpr std::uint32_t requestedFlags = 0x67800000;
constexpr std::uint64_t initialBlockSize = 4096;

FSKit::FSVolumeSupportedCapabilities initialCapabilities()
{
    FSKit::FSVolumeSupportedCapabilities capabilities;
    capabilities.supportsPersistentObjectIDs = false;
    capabilities.supportsSymbolicLinks = true;
    capabilities.supportsHardLinks = true;
    capabilities.supportsJournal = false;
    capabilities.supportsActiveJournal = false;
    capabilities.doesNotSupportRootTimes = true;
    capabilities.supportsSparseFiles = false;
    capabilities.supportsZeroRuns = false;
    capabilities.supportsFastStatFS = true;
    capabilities.supports2TBFiles = true;
    capabilities.supportsOpenDenyModes = false;
    capabilities.supportsHiddenFiles = true;
    capabilities.doesNotSupportVolumeSizes = false;
    capabilities.supports64BitObjectIDs = true;
    capabilities.supportsDocumentID = false;
    capabilities.doesNotSupportImmutableFiles = false;
    capabilities.doesNotSupportSettingFilePermissions = false;
    capabilities.supportsSharedSpace = false;
    capabilities.supportsVolumeGroups = false;
    capabilities.caseFormat = FSKit::FSVolumeCaseFormat::sensitive;
    return capabilities;
}

// What FSKit sees before the first STATFS reply: a tebibyte of 4 KiB blocks, none free.
std::shared_ptr<const FSKit::FSStatFSResult> initialStatistics()
{
    auto statistics = std::make_shared<FSKit::FSStatFSResult>("dorvikfs");
    statistics->fileSystemSubType = 0;
    statistics->blockSize = initialBlockSize;
    statistics->ioSize = initialBlockSize * 256;
    // 2^40 / 4096 = 268435456 blocks. ioSize above is 4096 * 256 = 1 MiB, and totalFiles is the
    // largest 64-bit value.
    statistics->totalBlocks = (std::uint64_t{1} << 40) / initialBlockSize;
    statistics->availableBlocks = 0;
    statistics->freeBlocks = 0;
    statistics->totalFiles = ~std::uint64_t{0};
    statistics->freeFiles = 0;
    return statistics;
}

} // namespace

namespace {

std::string describe(Volume::VError::Code code)
{
    using Code = Volume::VError::Code;
    switch (code) {
    case Code::unsupportedBinaryInterface:
        return "the file-system process speaks a FUSE protocol older than 7.19";
    case Code::unexpectedMessage:
        return "the file-system process asked for its channel without \"Options\" and \"ChannelType\" \"Socket\", or "
               "without awaiting the reply";
    case Code::advertiseFailed:
        return "broker-service paired no file-system process with the volume";
    case Code::peerCodeSigningRequirement:
        return "the volume's endpoint could not be given the code-signing requirement for its peers";
    }
    // Reached only for a code outside the enum's named values.
    return "volume error";
}

} // namespace

// Every error starts with its code's fixed text, and the factories below swap in a description
// with details.
Volume::VError::VError(Code code) : code(code), description(std::make_shared<const std::string>(describe(code))) {}

Volume::VError Volume::VError::unsupportedBinaryInterface(std::uint32_t major, std::uint32_t minor)
{
    VError error(Code::unsupportedBinaryInterface);
    error.version = {major, minor};
    // Example: a reply of 7.12 gives "the file-system process speaks FUSE 7.12, older than 7.19".
    error.description = std::make_shared<const std::string>("the file-system process speaks FUSE " + std::to_string(major) +
                                                            "." + std::to_string(minor) + ", older than 7.19");
    return error;
}

Volume::VError Volume::VError::advertiseFailed(const CVFoundation::UUID& volume)
{
    VError error(Code::advertiseFailed);
    error.description = std::make_shared<const std::string>(
        "no file-system process asked for volume " + volume.uuidString() +
        " within 10 s (or a later advertisement of the volume took this one's place)");
    return error;
}

Volume::Volume(std::shared_ptr<FSKit::FSBlockDeviceResource> resource, const CVFoundation::UUID& uuid)
    : FSKit::FSVolume(FSKit::FSVolumeIdentifier::initWithUUID(uuid.bytes()), FSKit::FSFileName::initWithString("Corvane Volume"))
    , resource_(std::move(resource))
    , capabilities(initialCapabilities())
    , cachedVolumeStatistics(initialStatistics())
{
}

CVFoundation::UUID Volume::readVolumeUUID(FSKit::FSBlockDeviceResource& resource)
{
    // At least 16 bytes, the size of a UUID, even when the physical block is smaller. Only the
    // first 16 bytes become the UUID.
    const std::size_t size = std::max<std::size_t>(resource.physicalBlockSize(), 16);
    std::vector<std::byte> buffer(size);
    std::size_t received = 0;
    while (received < size) {
        const std::size_t wanted = size - received;
        // Each pass reads at the offset already filled, so a short read is completed by the next
        // pass.
        const std::size_t count =
            resource.read(std::span<std::byte>(buffer).subspan(received), static_cast<off_t>(received), wanted);
        // A read that delivers nothing before the block is whole would be asked again forever.
        if (count == 0 || count > wanted) {
            throw fs_errorForPOSIXError(EIO);
        }
        received += count;
    }
    CVFoundation::UUID::Bytes bytes;
    std::transform(buffer.begin(), buffer.begin() + 16, bytes.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
    return CVFoundation::UUID(bytes);
}

Concurrency::Task<std::shared_ptr<Volume>> Volume::init(std::shared_ptr<FSKit::FSBlockDeviceResource> resource)
{
    return init(std::move(resource), &Volume::connect);
}

Concurrency::Task<std::shared_ptr<Volume>> Volume::init(std::shared_ptr<FSKit::FSBlockDeviceResource> resource, Connector connector)
{
    // The UUID is read before anything connects, so an unreadable device fails init before any
    // channel exists.
    const CVFoundation::UUID uuid = readVolumeUUID(*resource);
    CVCommon::Log::fsmodule.info("Create volume with identifier %s", uuid.uuidString());
    auto volume = std::make_shared<Volume>(std::move(resource), uuid);
    CVCommon::Log::fsmodule.info("Connect with file system process");
    // The one-argument init passes Volume::connect here, and this overload lets a caller supply
    // its own connector.
    auto connected = co_await connector(uuid);
    co_await volume->start(std::move(connected));
    co_return volume;
}

Concurrency::Task<void> Volume::start(std::shared_ptr<Channel> connected)
{
    // Set before open so that updateVolumeStatistics, which goes through requireChannel, finds
    // this channel instead of failing with ENXIO.
    channel_.withLock([&](std::shared_ptr<Channel>& channel) { channel = connected; });
    std::exception_ptr failure;
    try {
        co_await connected->open();
        co_await initialize(*connected);
        CVCommon::Log::fsmodule.info("Update volume statisitics");
        co_await updateVolumeStatistics();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    // The volume is dropped: close the channel so that the file-system process sees the end of
    // the stream and no descriptor stays behind. Its own failure adds nothing to the first one.
    channel_.withLock([](std::shared_ptr<Channel>& channel) { channel.reset(); });
    try {
        co_await connected->close();
    } catch (...) {
    }
    // The caller sees the first error from open, initialize or the statistics update.
    std::rethrow_exception(failure);
}

Concurrency::Task<void> Volume::initialize(Channel& channel)
{
    Request request(CVChannel::FUSE_INIT, 0, 0, 0, 0, Request::Part::managed<CVChannel::fuse_init_in>([](CVChannel::fuse_init_in& in) {
        in.major = protocolMajor;
        in.minor = protocolMinor;
        in.max_readahead = maximumReadahead;
        in.flags = requestedFlags;
    }));
    auto reply = co_await channel.process(std::move(request), std::chrono::nanoseconds(0));
    const auto out = std::move(reply).consume<CVChannel::fuse_init_out>();
    // Example: 7.18 is refused, 7.19 and 7.31 pass, and any major above 7 passes whatever its
    // minor.
    if (!(out.major > protocolMajor || (out.major == protocolMajor && out.minor >= protocolMinor))) {
        throw VError::unsupportedBinaryInterface(out.major, out.minor);
    }
    // Each test needs every bit of its constant set in the reply. These tests only switch the case
    // format to insensitive and clear the inhibition flags, so a missing bit leaves the earlier
    // value in place.
    if ((out.flags & caseInsensitiveFlag) == caseInsensitiveFlag) {
        capabilities.withLock([](FSKit::FSVolumeSupportedCapabilities& value) {
            value.caseFormat = FSKit::FSVolumeCaseFormat::insensitiveCasePreserving;
        });
    }
    if ((out.flags & volumeRenameFlag) == volumeRenameFlag) {
        volumeRenameInhibited.store(false);
    }
    if ((out.flags & extendedAccessFlag) == extendedAccessFlag) {
        extendedAccessInhibited.store(false);
    }
}

Concurrency::Task<void> Volume::updateVolumeStatistics()
{
    auto channel = requireChannel();
    // Throws ENXIO through requireChannel when no channel is set, as after a failed start.
    auto reply = co_await channel->process(Request::statfs(), std::chrono::nanoseconds(0));
    const auto out = std::move(reply).consume<CVChannel::fuse_statfs_out>();
    auto statistics = std::make_shared<FSKit::FSStatFSResult>("dorvikfs");
    statistics->fileSystemSubType = 0;
    // frsize becomes the block size and bsize the I/O size, the roles statvfs gives them.
    statistics->blockSize = out.st.frsize;
    statistics->ioSize = out.st.bsize;
    statistics->totalBlocks = out.st.blocks;
    statistics->availableBlocks = out.st.bavail;
    statistics->freeBlocks = out.st.bfree;
    statistics->totalFiles = out.st.files;
    statistics->freeFiles = out.st.ffree;
    // A longer name would fail in the process however it is asked for: tools that ask the limit
    // must hear the process's own. Zero says nothing.
    const bool limits = out.st.namelen > 0 && out.st.namelen < longestName;
    cachedVolumeStatistics.withLock([&](std::shared_ptr<const FSKit::FSStatFSResult>& cached) {
        cached = std::move(statistics);
        // Set in the same locked step as the statistics, so both come from the same reply for
        // anything that reads them under this lock.
        nameLength.store(limits ? out.st.namelen : longestName);
    });
}

FSKit::FSVolumeSupportedCapabilities Volume::supportedVolumeCapabilities() const
{
    // Returns a copy taken under the lock, so the caller's value does not change when a later INIT
    // reply updates the capabilities.
    return capabilities.withLock([](const FSKit::FSVolumeSupportedCapabilities& value) { return value; });
}

std::shared_ptr<Channel> Volume::channel() const
{
    // Returns a copy of the pointer, which keeps the channel alive for the caller even if start
    // clears it afterwards.
    return channel_.withLock([](const std::shared_ptr<Channel>& channel) { return channel; });
}

std::shared_ptr<Channel> Volume::requireChannel() const
{
    auto current = channel();
    if (!current) {
        // No channel is set, as before start or after a failed one.
        throw fs_errorForPOSIXError(ENXIO);
    }
    return current;
}

} // namespace CVFSModule
