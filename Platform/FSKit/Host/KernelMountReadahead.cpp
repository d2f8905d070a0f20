#include "Platform/FSKit/Host/KernelMountReadahead.hpp"

#include <fstream>
#include <sstream>

namespace FSKit {

namespace {

// The "major:minor" of the mount at `mountPoint`, from the third and fifth fields of its line in
// the mount table; empty when it is not there. The kernel escapes blanks in paths, which a mount
// point with none never has.
std::string deviceOf(const std::string& mountPoint)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::string found;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id;
        std::string parent;
        std::string device;
        std::string root;
        std::string point;
        if (fields >> id >> parent >> device >> root >> point && point == mountPoint) {
            found = device; // the last one is on top
        }
    }
    return found;
}

} // namespace

bool widenReadahead(const std::string& mountPoint, std::size_t bytes)
{
    const auto device = deviceOf(mountPoint);
    if (device.empty()) return false;
    std::ofstream setting("/sys/class/bdi/" + device + "/read_ahead_kb");
    setting << bytes / 1024 << '\n';
    setting.flush();
    return setting.good();
}

} // namespace FSKit
