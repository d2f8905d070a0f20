/*
 * Builds the option string for a kernel mount. Permission checks always go to the kernel. Access
 * is opened to every user when the superuser mounts, or when the FUSE configuration allows it. The
 * mount table's name falls back to "fskit" when the source is empty.
 */
#include "Platform/FSKit/Host/KernelMountOptions.hpp"

#include <algorithm>
#include <cctype>

namespace FSKit {
namespace {

std::string trimmed(const std::string& line)
{
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(line.begin(), line.end(), blank);
    const auto last = std::find_if_not(line.rbegin(), line.rend(), blank).base();
    // An all-blank line leaves first at end and last at begin, so first < last fails and the
    // result is empty.
    return first < last ? std::string(first, last) : std::string();
}

// Whether the configuration lets users other than the superuser open their mounts to everyone.
bool othersMayBeAllowed(std::istream& configuration)
{
    for (std::string line; std::getline(configuration, line);) {
        // Only a line that is exactly this word once blanks are trimmed counts; a line with
        // anything else on it does not.
        if (trimmed(line) == "user_allow_other") return true;
    }
    return false;
}

} // namespace

std::string kernelMountOptions(const std::string& source, uid_t mountingUser, std::istream& fuseConfiguration)
{
    std::string options = "default_permissions";
    // For the superuser the short-circuit means the configuration stream is never read.
    if (mountingUser == 0 || othersMayBeAllowed(fuseConfiguration)) options += ",allow_other";
    return options + ",fsname=" + (source.empty() ? std::string("fskit") : source);
}

} // namespace FSKit
