#pragma once

#include "Platform/FSKit/FSContainer.hpp"
#include "Platform/FSKit/FSOptions.hpp"
#include "Platform/FSKit/FSReply.hpp"
#include "Platform/FSKit/FSResource.hpp"
#include "Platform/FSKit/FSVolume.hpp"

#include <atomic>
#include <memory>

namespace FSKit {

// The base of a file system that serves one volume per resource.
class FSUnaryFileSystem {
public:
    virtual ~FSUnaryFileSystem() = default;

    FSContainerStatus containerStatus() const { return containerStatus_.load(std::memory_order_acquire); }
    void setContainerStatus(FSContainerStatus status) { containerStatus_.store(status, std::memory_order_release); }

private:
    std::atomic<FSContainerStatus> containerStatus_{FSContainerStatus::notReady};
};

// What FSKit asks of a unary file system. Each reply callback runs exactly once.
class FSUnaryFileSystemOperations {
public:
    virtual ~FSUnaryFileSystemOperations() = default;

    virtual void probeResource(std::shared_ptr<FSResource> resource, FSReply<FSProbeResult> reply) = 0;
    // Replies with the volume, which FSKit owns from then on.
    virtual void loadResource(std::shared_ptr<FSResource> resource, FSTaskOptions options,
                              FSReply<std::shared_ptr<FSVolume>> reply) = 0;
    virtual void unloadResource(std::shared_ptr<FSResource> resource, FSTaskOptions options, FSReply<> reply) = 0;
    virtual void didFinishLoading() = 0;
};

// The entry of an extension that serves a unary file system.
class UnaryFileSystemExtension {
public:
    virtual ~UnaryFileSystemExtension() = default;
    // The one file system; it adopts FSUnaryFileSystemOperations too.
    virtual std::shared_ptr<FSUnaryFileSystem> fileSystem() const = 0;
};

} // namespace FSKit
