/*
 * Creates the image file exclusively, extends it with ftruncate so its bytes read as zeros, and
 * removes the file again when sizing or closing fails.
 */
#include "Platform/hdiutil/ImageFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace hdiutil {

void createImage(const std::filesystem::path& imagePath, std::uint64_t size) {
    const int fd = ::open(imagePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + imagePath.string());
    }
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    // errno is saved right after each call because close may overwrite it. The reported code
    // belongs to the first step that failed.
    const int sizeError = errno;
    const bool closed = ::close(fd) == 0;
    const int closeError = errno;
    if (!sized || !closed) {
        ::unlink(imagePath.c_str());
        throw std::system_error(sized ? closeError : sizeError, std::generic_category(),
                                "cannot size " + imagePath.string());
    }
}

} // namespace hdiutil
