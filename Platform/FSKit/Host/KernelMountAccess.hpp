#pragma once

#include "Platform/FSKit/FSReply.hpp"

namespace FSKit {

// The kernel's answer to an access check from the volume's: 0 when allowed, EACCES when refused.
// A volume that cannot check (ENOTSUP: its file-system process has no such check) is answered
// ENOSYS, the one code the kernel takes as "not implemented": it then allows, and stops asking,
// where any other code would fail every access() and chdir. Other failures keep their code.
int kernelAccessAnswer(const FSResult<bool>& allowed);

} // namespace FSKit
