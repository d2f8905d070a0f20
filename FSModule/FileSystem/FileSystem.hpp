#pragma once

#include "Platform/FSKit/FSKit.hpp"

#include <exception>
#include <memory>

namespace CVFSModule {

/// The unary file system FSKit reaches first: it probes block devices and loads each into a new
/// volume. It has no state of its own beyond FSKit's container status.
class FileSystem final : public FSKit::FSUnaryFileSystem, public FSKit::FSUnaryFileSystemOperations {
public:
    class Error : public std::exception {
    public:
        enum class Code { unsupportedResource };

        explicit Error(Code code) : code(code) {}
        const char* what() const noexcept override { return "unsupported resource"; }

        Code code;
    };

    /// The one file system of the process, made on first use.
    static const std::shared_ptr<FileSystem>& shared();

    /// Every block device, whatever it holds, is usable as "Corvane Volume".
    void probeResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSReply<FSKit::FSProbeResult> reply) override;
    /// Returns at once; the volume is built in a task of its own and handed to `reply`.
    void loadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions options,
                      FSKit::FSReply<std::shared_ptr<FSKit::FSVolume>> reply) override;
    /// Nothing to do: tearing the volume down is its own deactivation.
    void unloadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions options, FSKit::FSReply<> reply) override;
    void didFinishLoading() override;

    /// The container of every device: 00000000-0000-0000-0043-6F7276616E65.
    static FSKit::FSContainerIdentifier containerIdentifier();

    FileSystem() = default;
};

} // namespace CVFSModule
