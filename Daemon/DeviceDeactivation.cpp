#include "Common/Logger.hpp"
#include "Daemon/Error.hpp"
#include "Daemon/Handlers.hpp"
#include "Daemon/ImageFiles.hpp"
#include "Foundation/DiskImage.hpp"
#include "Foundation/Extensions/Result.hpp"

#include <filesystem>
#include <system_error>

namespace CVDaemon {

Concurrency::Task<void> handleDeviceDeactivate(XPCObject request) {
    const auto& log = CVCommon::Log::daemon;
    const char* received = xpc_dictionary_get_string(request.get(), "BSDName");
    // The name reaches the disk image tool's command line: only a plain device name may.
    if (received == nullptr || !isPlainDeviceName(received)) {
        log.error("Received invalid 'device-deactivate' message");
        co_return;
    }
    const std::string name = received;
    log.error("Received 'device-deactivate' message for %s", name);

    // Looked up first, while the device is still attached.
    auto lookingUp = CVFoundation::resultCatching([name] { return CVFoundation::DiskImage::url(name); });
    auto lookup = co_await lookingUp;

    log.info("Detach disk image");
    auto detaching = CVFoundation::resultCatching([name] { return CVFoundation::DiskImage::detach(name); });
    auto detached = co_await detaching;
    if (!detached) {
        log.error("Failed to detach disk image: %@", describe(detached.error()));
    }

    if (!lookup) {
        log.error("Failed to remove disk image: %@", describe(lookup.error()));
        co_return;
    }
    // Whatever the device was attached from, only an image this daemon made is removed.
    if (!*lookup || !isDaemonImage(**lookup)) {
        co_return;
    }
    const std::filesystem::path& image = **lookup;
    log.info("Remove disk image %s", image.string());
    std::error_code error;
    if (!std::filesystem::remove(image, error) || error) {
        if (!error) {
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        log.error("Failed to remove disk image: %@", error);
    }
}

} // namespace CVDaemon
