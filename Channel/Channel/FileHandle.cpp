/*
 * Releases the owned descriptor on move assignment, destruction or an explicit close. A moved-from
 * or closed handle holds -1, which each of these skips.
 */
#include "Channel/Channel/FileHandle.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace CVChannel {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        // Leaving -1 in the source keeps two handles from closing the same descriptor.
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

void FileHandle::close()
{
    const int closing = std::exchange(descriptor, -1);
    // errno is read right after the failing close, before anything else can change it.
    if (closing >= 0 && ::close(closing) != 0) {
        throw std::system_error(errno, std::generic_category(), "close");
    }
}

} // namespace CVChannel
