// hdiutil for Linux: create, attach, detach and list disk images.
//
//   hdiutil create -size N[b|k|m|g] -layout NONE PATH
//   hdiutil attach -nomount PATH      prints the device node path
//   hdiutil detach NAME|NODE-PATH
//   hdiutil info [-plist]
//
// Exit status: 0 done, 1 the operation failed, 2 the command line is wrong.

#include "Platform/hdiutil/CommandLine.hpp"
#include "Platform/hdiutil/DeviceDirectory.hpp"
#include "Platform/hdiutil/ImageFile.hpp"
#include "Platform/hdiutil/Listing.hpp"
#include "Platform/hdiutil/Locations.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

struct Runner {
    hdiutil::DeviceDirectory devices{hdiutil::deviceDirectory()};

    void operator()(const hdiutil::CreateCommand& command) const {
        hdiutil::createImage(command.imagePath, command.size);
        std::printf("created: %s\n", command.imagePath.c_str());
    }

    void operator()(const hdiutil::AttachCommand& command) const {
        const auto device = devices.attach(command.imagePath);
        std::printf("%s\t\n", device.devicePath.c_str());
    }

    void operator()(const hdiutil::DetachCommand& command) const {
        devices.detach(command.device);
        std::printf("\"%s\" ejected.\n", command.device.c_str());
    }

    void operator()(const hdiutil::InfoCommand& command) const {
        const auto list = devices.devices();
        const std::string text =
            command.propertyList ? hdiutil::propertyListListing(list) : hdiutil::textListing(list);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        std::visit(Runner{}, hdiutil::parseCommandLine(arguments));
    } catch (const hdiutil::UsageError& error) {
        std::fprintf(stderr, "hdiutil: %s\n", error.what());
        std::fprintf(stderr, "usage: hdiutil create -size N -layout NONE PATH | attach -nomount PATH | "
                             "detach NAME | info [-plist]\n");
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hdiutil: %s failed - %s\n", arguments.front().c_str(), error.what());
        return 1;
    }
    if (std::fflush(stdout) != 0) {
        std::perror("hdiutil: cannot write the output");
        return 1;
    }
    return 0;
}
