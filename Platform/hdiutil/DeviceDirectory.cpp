/*
 * Keeps attached images as symbolic links in one device folder. attach claims the lowest diskN
 * whose link can be created and then makes rdiskN, detach removes rdiskN and then diskN, and
 * devices lists the diskN links. Each holds a flock on the folder through DirectoryLock for its
 * whole change or scan: exclusive for attach and detach, shared for listing. deviceNumber is the
 * single name parser used by detach and the listing.
 */
#include "Platform/hdiutil/DeviceDirectory.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace hdiutil {

namespace {

// Keeps the errno value together with the path that failed.
[[noreturn]] void fail(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// Holds flock() on the device folder for its lifetime; released by close().
class DirectoryLock {
public:
    // The folder is opened only to have a descriptor to lock. An EINTR from a blocking flock
    // retries. Any other failure closes the descriptor before throwing, because the destructor
    // does not run for a constructor that throws.
    DirectoryLock(const std::filesystem::path& directory, int operation) {
        fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            fail(errno, "cannot open device directory " + directory.string());
        }
        while (::flock(fd_, operation) != 0) {
            if (errno != EINTR) {
                const int code = errno;
                ::close(fd_);
                fail(code, "cannot lock device directory " + directory.string());
            }
        }
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // Closing the descriptor drops the flock, so the lock lasts exactly as long as this object's
    // scope.
    ~DirectoryLock() { ::close(fd_); }

private:
    int fd_ = -1;
};

// Gives nothing when the path is absent, is not a symbolic link or cannot be read. Errors go
// through the error code rather than being thrown, so a missing node is an ordinary answer.
std::optional<std::string> linkTarget(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
        return std::nullopt;
    }
    auto target = std::filesystem::read_symlink(path, error);
    if (error) {
        return std::nullopt;
    }
    return target.string();
}

} // namespace

DeviceDirectory::DeviceDirectory(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::string DeviceDirectory::nodePath(std::string_view name) const {
    return (directory_ / std::filesystem::path(name)).string();
}

// "rdisk4" with acceptRaw drops the r and gives 4. "disk04", "disk", "disk4s1", and "rdisk4"
// without acceptRaw all give nothing.
std::optional<unsigned> DeviceDirectory::deviceNumber(std::string_view name, bool acceptRaw) {
    if (acceptRaw && name.starts_with("rdisk")) {
        name.remove_prefix(1);
    }
    if (!name.starts_with("disk")) {
        return std::nullopt;
    }
    name.remove_prefix(4);
    // Digits only: no sign, no slice suffix, no leading zeros that would give one device two names.
    if (name.empty() || (name.size() > 1 && name.front() == '0') ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned number = 0;
    // After the digit check only overflow can fail here: a number past unsigned's range gives
    // result_out_of_range and so nothing.
    auto [rest, error] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (error != std::errc{} || rest != name.data() + name.size()) {
        return std::nullopt;
    }
    return number;
}

AttachedDevice DeviceDirectory::attach(const std::filesystem::path& imagePath) const {
    struct stat info {};
    if (::stat(imagePath.c_str(), &info) != 0) {
        fail(errno, "cannot attach " + imagePath.string());
    }
    if (!S_ISREG(info.st_mode)) {
        fail(EINVAL, "not an image file: " + imagePath.string());
    }
    // The links hold the absolute, resolved path so that they stay right whatever the caller's
    // working directory was, and the listing reports the file itself.
    const std::string image = std::filesystem::canonical(imagePath).string();

    // The lock is taken only after the image is checked and resolved, so a bad path fails without
    // blocking other tools.
    DirectoryLock lock(directory_, LOCK_EX);
    for (unsigned number = 0;; ++number) {
        const std::string name = "disk" + std::to_string(number);
        const std::string node = nodePath(name);
        // Creating the link is itself the test-and-claim, since EEXIST means the number is taken.
        // With disk0 and disk1 present, the loop tries 0 and 1 and claims 2.
        if (::symlink(image.c_str(), node.c_str()) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            fail(errno, "cannot make device " + node);
        }
        // diskN is ours now; an rdiskN left behind by an interrupted tool is stale and replaced.
        const std::string rawNode = nodePath("r" + name);
        // A missing rdiskN (ENOENT) is the usual case. Any other failure here or in the symlink
        // below removes the new diskN again, so the number is not left claimed.
        if (::unlink(rawNode.c_str()) != 0 && errno != ENOENT) {
            const int code = errno;
            ::unlink(node.c_str());
            fail(code, "cannot make device " + rawNode);
        }
        if (::symlink(image.c_str(), rawNode.c_str()) != 0) {
            const int code = errno;
            ::unlink(node.c_str());
            fail(code, "cannot make device " + rawNode);
        }
        return {number, name, node, image};
    }
}

void DeviceDirectory::detach(std::string_view device) const {
    std::string_view name = device;
    if (const auto slash = device.rfind('/'); slash != std::string_view::npos) {
        // A node path must be a node of this folder, not a link elsewhere that merely looks like one.
        std::error_code error;
        // For "/dev/disk4" the parent is "/dev" and the name is "disk4". "/disk4" keeps "/" as its
        // parent rather than an empty path. equivalent compares the files themselves, and an error
        // counts as not equivalent.
        const auto parent = std::filesystem::path(device.substr(0, slash == 0 ? 1 : slash));
        if (!std::filesystem::equivalent(parent, directory_, error)) {
            fail(ENOENT, "no such device: " + std::string(device));
        }
        name = device.substr(slash + 1);
    }
    const auto number = deviceNumber(name, true);
    if (!number) {
        fail(EINVAL, "not a device name: " + std::string(device));
    }
    const std::string diskName = "disk" + std::to_string(*number);
    const std::string node = nodePath(diskName);

    DirectoryLock lock(directory_, LOCK_EX);
    // Only an existing symbolic link counts as attached.
    if (!linkTarget(node)) {
        fail(ENOENT, "no such device: " + std::string(device));
    }
    const std::string rawNode = nodePath("r" + diskName);
    if (::unlink(rawNode.c_str()) != 0 && errno != ENOENT) {
        fail(errno, "cannot remove " + rawNode);
    }
    if (::unlink(node.c_str()) != 0) {
        fail(errno, "cannot remove " + node);
    }
}

// Raw names are rejected so each device appears once, under its diskN. Non-links are skipped.
// Sorting is needed because directory iteration order is unspecified.
std::vector<AttachedDevice> DeviceDirectory::devices() const {
    DirectoryLock lock(directory_, LOCK_SH);
    std::vector<AttachedDevice> devices;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
        const std::string name = entry.path().filename().string();
        const auto number = deviceNumber(name, false);
        if (!number) {
            continue;
        }
        const std::string node = nodePath(name);
        if (auto image = linkTarget(node)) {
            devices.push_back({*number, name, node, std::move(*image)});
        }
    }
    std::sort(devices.begin(), devices.end(),
              [](const AttachedDevice& a, const AttachedDevice& b) { return a.number < b.number; });
    return devices;
}

} // namespace hdiutil
