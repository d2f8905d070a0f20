/*
 * Turns a volume's access-check reply into the code the kernel mount answers with.
 */
#include "Platform/FSKit/Host/KernelMountAccess.hpp"

#include <cerrno>

namespace FSKit {

int kernelAccessAnswer(const FSResult<bool>& allowed)
{
    if (allowed) return *allowed ? 0 : EACCES;
    // A failure with no POSIX code becomes EIO.
    const int code = allowed.error().posixCode().value_or(EIO);
    return code == ENOTSUP ? ENOSYS : code;
}

} // namespace FSKit
