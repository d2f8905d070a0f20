/*
 * Answers FSKit's container requests for the one process-wide file system. Probing and loading
 * accept only block devices and fail anything else with an unsupported-resource error bridged into
 * FSKit's error type. Loading hands the device and the reply to a spawned task. That task builds a
 * Volume, calls the reply once with the volume or the bridged failure, and marks the container
 * ready only on success. Unloading answers at once.
 */
#include "FSModule/FileSystem/FileSystem.hpp"

#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "Common/Logger.hpp"
#include "Foundation/Concurrency/Protected.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include <optional>
#include <tuple>

namespace CVFSModule {

namespace {

// The Error travels as an exception_ptr, so bridging treats it like any failure thrown during
// volume setup.
FSKit::FSError unsupported()
{
    return FSKit::FSError::bridging(std::make_exception_ptr(FileSystem::Error(FileSystem::Error::Code::unsupportedResource)));
}

} // namespace

const std::shared_ptr<FileSystem>& FileSystem::shared()
{
    // Created on the first call and kept for the process's life; loadResource passes it to the
    // load task.
    static const std::shared_ptr<FileSystem> fileSystem = std::make_shared<FileSystem>();
    return fileSystem;
}

FSKit::FSContainerIdentifier FileSystem::containerIdentifier()
{
    // The bytes of "Corvane" close the UUID.
    return FSKit::FSContainerIdentifier::initWithUUID({0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x43, 0x6F, 0x72, 0x76, 0x61, 0x6E, 0x65});
}

void FileSystem::probeResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSReply<FSKit::FSProbeResult> reply)
{
    // Only the dynamic type decides: any other resource kind, or a null resource, is unsupported.
    if (!std::dynamic_pointer_cast<FSKit::FSBlockDeviceResource>(resource)) {
        reply(std::unexpected(unsupported()));
        return;
    }
    // Nothing on the device is read before it is reported usable.
    reply(FSKit::FSProbeResult::usableProbeResultWithName("Corvane Volume", containerIdentifier()));
}

void FileSystem::loadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions,
                              FSKit::FSReply<std::shared_ptr<FSKit::FSVolume>> reply)
{
    auto device = std::dynamic_pointer_cast<FSKit::FSBlockDeviceResource>(resource);
    if (!device) {
        reply(std::unexpected(unsupported()));
        return;
    }
    using Load = std::tuple<std::shared_ptr<FileSystem>, std::shared_ptr<FSKit::FSBlockDeviceResource>,
                            FSKit::FSReply<std::shared_ptr<FSKit::FSVolume>>>;
    // The closure owns only the box; the task moves the file system, device and reply out of it
    // under its lock.
    auto box = std::make_shared<CVFoundation::Protected<std::optional<Load>>>(
        std::optional<Load>(std::in_place, shared(), std::move(device), std::move(reply)));
    Concurrency::spawn([box]() -> Concurrency::Task<void> {
        auto [fileSystem, resource, reply] = box->withLock([](std::optional<Load>& load) { return std::move(*load); });
        std::exception_ptr failure;
        std::shared_ptr<Volume> volume;
        try {
            // Any exception from building the volume is caught here and becomes the failure reply
            // instead of leaving the task.
            volume = co_await Volume::init(resource);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            reply(std::unexpected(FSKit::FSError::bridging(failure)));
            co_return;
        }
        // The status becomes ready before the reply, so the container is ready when the volume is
        // handed over.
        fileSystem->setContainerStatus(FSKit::FSContainerStatus::ready);
        reply(std::shared_ptr<FSKit::FSVolume>(std::move(volume)));
    });
}

void FileSystem::unloadResource(std::shared_ptr<FSKit::FSResource>, FSKit::FSTaskOptions, FSKit::FSReply<> reply)
{
    // Answers success with nothing released here.
    reply({});
}

void FileSystem::didFinishLoading()
{
    CVCommon::Log::fsmodule.info("File system did finish loading");
}

} // namespace CVFSModule
