#pragma once

#include <exception>
#include <optional>

namespace Concurrency {

// A task's failure travels as an exception_ptr, and telling what one holds means raising it again,
// which costs microseconds: more than a whole request on a quick path. The commonest failure of a
// file-system request is a POSIX error from the file system ("no such file", "no such attribute"),
// so each such error is made once per code and shared, and its code is told by identity.

// A std::system_error of the generic category for `code`; shared for the codes of this platform.
std::exception_ptr posixFailure(int code);

// The code of a failure made by posixFailure, without raising it; nothing for any other.
std::optional<int> posixFailureCode(const std::exception_ptr& failure);

} // namespace Concurrency
