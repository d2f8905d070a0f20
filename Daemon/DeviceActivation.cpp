#include "Common/Logger.hpp"
#include "Daemon/Error.hpp"
#include "Daemon/Handlers.hpp"
#include "Daemon/ImageFiles.hpp"
#include "Foundation/DiskImage.hpp"
#include "Platform/hdiutil/Locations.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace CVDaemon {

namespace {

// Writes the UUID over the first 16 bytes of the device. The device is neither created nor
// truncated: the rest of it stays as the disk image tool made it.
void stampUUID(const std::filesystem::path& device, const CVFoundation::UUID& volume) {
    const auto& uuid = volume.bytes();
    const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + device.string());
    }
    std::size_t written = 0;
    while (written < uuid.size()) {
        const ssize_t count = ::pwrite(fd, uuid.data() + written, uuid.size() - written, static_cast<off_t>(written));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            const int code = count < 0 ? errno : EIO;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "cannot write " + device.string());
        }
        written += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + device.string());
    }
}

void openToEveryone(const std::string& node) {
    if (::chmod(node.c_str(), 0666) != 0) {
        throw Error::changingDeviceModeFailed(errno);
    }
}

// Steps that may fail; the BSD name of the ready device. Finding the temporary directory is one of
// them: a TMPDIR that is missing or names a file fails like any other step.
Concurrency::Task<std::string> activate(CVFoundation::UUID volume) {
    const auto image = imageURL(volume);
    co_await CVFoundation::DiskImage::create(image, 4096);
    auto device = co_await CVFoundation::DiskImage::attach(image);
    stampUUID(device, volume);
    const std::string name = device.filename().string();
    if (!name.starts_with("disk")) {
        throw Error::illegalDeviceName(name.empty() ? std::nullopt : std::optional(name));
    }
    openToEveryone(hdiutil::devicePath(name));
    openToEveryone(hdiutil::devicePath("r" + name));
    co_return name;
}

} // namespace

Concurrency::Task<void> handleDeviceActivate(XPCObject request, XPCObject reply) {
    const auto& log = CVCommon::Log::daemon;
    const std::uint8_t* identifier = xpc_dictionary_get_uuid(request.get(), "Identifier");
    if (identifier == nullptr) {
        log.error("Received invalid 'device-activate' message");
        co_return;
    }
    CVFoundation::UUID::Bytes bytes;
    std::copy_n(identifier, bytes.size(), bytes.begin());
    const CVFoundation::UUID volume(bytes);
    log.error("Received 'device-activate' message for %s", volume.uuidString());

    std::optional<std::string> bsdName;
    std::exception_ptr failure;
    try {
        auto name = co_await activate(volume);
        bsdName = std::move(name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log.error("Failed to activate device: %@", describe(failure));
        xpc_dictionary_set_bool(reply.get(), "Success", false);
        co_return;
    }
    log.error("Activated device %s for %s", *bsdName, volume.uuidString());
    xpc_dictionary_set_bool(reply.get(), "Success", true);
    xpc_dictionary_set_string(reply.get(), "BSDName", bsdName->c_str());
}

} // namespace CVDaemon
