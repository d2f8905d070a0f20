#pragma once

#include <istream>
#include <string>
#include <sys/types.h>

namespace FSKit {

// The options a volume is mounted with. The kernel checks every caller's permissions against the
// attributes the volume gives (the volume itself acts for the superuser on every request), so the
// mount serves every user of the machine where the mounting user may allow that: the superuser
// always, anyone else where the FUSE configuration (`fuseConfiguration`) has a line
// "user_allow_other". `source` is the name the mount table shows.
std::string kernelMountOptions(const std::string& source, uid_t mountingUser, std::istream& fuseConfiguration);

} // namespace FSKit
