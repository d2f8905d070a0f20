// The demo's client.
//   demo-client                     asks both services for their version, then shows a device's life
//                                   through device-daemon: activation for a fresh volume UUID, the
//                                   device node with its mode and the UUID read back from its first
//                                   16 bytes, deactivation, and that the device and its image are gone
//   demo-client activate UUID       "device-activate" for UUID; prints the device node
//   demo-client wait-mount DIR PID  waits until DIR is a mount point; fails if process PID ends first
//   demo-client wait-gone PATH...   waits until none of PATH exists
// Exits 0 only when every step did what it should.

#include "Foundation/Extensions/XPCDictionaryUUID.hpp"
#include "Platform/hdiutil/Locations.hpp"
#include "tests/support/ServiceClient.hpp"
#include "tests/system/SystemEvents.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using CVTestSupport::ServiceReply;

// Counts the failed checks over the whole demo run; showServicesAndDeviceLife turns any nonzero
// count into exit status 1.
int failures = 0;

// Prints every step with an "ok" or "FAIL" mark, which the system test scans the output for; a
// failed check never stops the steps after it.
void check(bool good, const std::string& what) {
    std::printf("  %s %s\n", good ? "ok  " : "FAIL", what.c_str());
    failures += good ? 0 : 1;
}

// Only the error side carries text, so a reply shows as the bare word "reply".
std::string describe(const ServiceReply& reply) {
    return reply ? std::string("reply") : "error: " + reply.error().description();
}

void showVersion(const char* program, const std::string& service) {
    const auto reply = CVTestSupport::requestVersion(service);
    // -1: no "Version" in the reply, or no reply at all.
    const std::int64_t version = reply ? reply->get<std::int64_t>("Version").value_or(-1) : -1;
    // With a reply the number is printed, even -1 when "Version" was missing; without one, the
    // error's description is printed instead.
    std::printf("%s answers \"version\": %s\n", program,
                reply ? std::to_string(version).c_str() : describe(reply).c_str());
    // The missing-version value -1 and the no-reply case both fail this check.
    check(version == 2, std::string(program) + " has bundle version 2");
}

// Two uppercase hex digits per byte, so 16 bytes give 32 characters; `digits` holds the two digits
// plus the terminator, e.g. byte 0x0a gives "0A".
std::string hex(const std::string& bytes) {
    std::string text;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

// Exit status 2 for an argument that is not a UUID, as for usage errors; 1 when there is no reply
// or it has no "BSDName".
int activate(const std::string& text) {
    const auto volume = CVFoundation::UUID::parse(text);
    if (!volume) {
        std::fprintf(stderr, "not a UUID: %s\n", text.c_str());
        return 2;
    }
    const auto activated = CVTestSupport::deviceActivate(CVTestSupport::daemonMachService(), *volume);
    // A reply without "BSDName" is handled the same way as no reply at all.
    const auto bsdName = activated ? activated->get<std::string>("BSDName") : std::nullopt;
    if (!bsdName) {
        std::fprintf(stderr, "\"device-activate\" failed: %s\n", describe(activated).c_str());
        return 1;
    }
    std::printf("%s\n", hdiutil::devicePath(*bsdName).c_str());
    return 0;
}

int showServicesAndDeviceLife() {
    const std::string broker = CVTestSupport::brokerMachService();
    const std::string daemon = CVTestSupport::daemonMachService();
    // Both services must accept connections before any request is sent, so a service still
    // starting up is not taken for a failed one.
    for (const auto& service : {broker, daemon}) {
        if (!CVTestSupport::waitForService(service)) {
            std::printf("service %s does not answer\n", service.c_str());
            return 1;
        }
    }
    showVersion("broker-service", broker);
    showVersion("device-daemon", daemon);

    // A random UUID makes every run activate a fresh volume; the image path below is built from
    // its string form.
    const auto volume = CVFoundation::UUID::random();
    std::printf("\n\"device-activate\" for volume %s\n", volume.uuidString().c_str());
    const auto activated = CVTestSupport::deviceActivate(daemon, volume);
    const auto success = activated ? activated->get<bool>("Success") : std::nullopt;
    const auto bsdName = activated ? activated->get<std::string>("BSDName") : std::nullopt;
    check(success == true && bsdName.has_value(), "reply \"Success\" true with \"BSDName\" " + bsdName.value_or("(none)"));
    // Without a device name nothing further can be checked, so the run ends here with one failure
    // counted.
    if (!bsdName) {
        return 1;
    }

    const fs::path node = hdiutil::devicePath(*bsdName);
    // The raw node is the same name with an "r" in front, e.g. disk0 and rdisk0.
    const fs::path rawNode = hdiutil::devicePath("r" + *bsdName);
    const fs::path image = fs::temp_directory_path() / (volume.uuidString() + ".dmg");
    struct stat info {};
    for (const auto& path : {node, rawNode}) {
        // stat follows symbolic links, so the mode checked is the target's; a node that does not
        // exist prints mode 0 and fails.
        const bool exists = ::stat(path.c_str(), &info) == 0;
        std::printf("device node %s -> %s, mode %04o\n", path.c_str(),
                    fs::is_symlink(path) ? fs::read_symlink(path).c_str() : "?", exists ? info.st_mode & 07777 : 0);
        check(exists && (info.st_mode & 07777) == 0666, path.filename().string() + " is readable and writable by everyone");
    }
    std::string head(16, '\0');
    // A short or failed read leaves zero bytes in `head`, which then fails the comparison with the
    // UUID's raw bytes.
    std::ifstream(node, std::ios::binary).read(head.data(), 16);
    const auto& bytes = volume.bytes();
    std::printf("first 16 bytes of the device: %s\n", hex(head).c_str());
    check(head == std::string(bytes.begin(), bytes.end()), "they are the volume UUID");
    check(fs::exists(image), "image " + image.string() + " exists");

    std::printf("\n\"device-deactivate\" for %s\n", bsdName->c_str());
    XPCDictionary message;
    message.set<std::string>("BSDName", *bsdName);
    message.set<std::string>("Operation", std::string("device-deactivate"));
    // The daemon answers nothing; it closes the connection once it has handled the message.
    const auto closed = CVTestSupport::sendRequest(daemon, message);
    // Here the error, not a reply, is the expected outcome.
    check(!closed.has_value(), "no reply; the daemon closed the connection when done");
    // symlink_status, so a link whose target is already gone still counts as present.
    check(!fs::exists(fs::symlink_status(node)) && !fs::exists(fs::symlink_status(rawNode)),
          "device nodes " + node.filename().string() + " and " + rawNode.filename().string() + " are gone");
    check(!fs::exists(image), "image " + image.filename().string() + " is gone");

    std::printf("\n%s\n", failures == 0 ? "demo: every step as expected" : "demo: some steps FAILED");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // argv[0], the program's own name, is left out of the arguments.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        if (arguments.empty()) {
            return showServicesAndDeviceLife();
        }
        // Each subcommand needs its exact argument count; any other form falls through to the
        // usage message and exit status 2.
        if (arguments[0] == "activate" && arguments.size() == 2) {
            return activate(arguments[1]);
        }
        if (arguments[0] == "wait-mount" && arguments.size() == 3) {
            // The process is watched from before the wait begins, so its end can fail the wait;
            // std::stol throws on a PID that is not a number, which the handler below reports.
            const auto process = CVTestProcess::watchProcess(static_cast<pid_t>(std::stol(arguments[2])));
            // fs::canonical throws when DIR does not exist, which also ends in exit status 1.
            return CVTestProcess::waitForMount(fs::canonical(arguments[1]), true, process) ? 0 : 1;
        }
        if (arguments[0] == "wait-gone" && arguments.size() >= 2) {
            return CVTestProcess::waitUntilGone({arguments.begin() + 1, arguments.end()}) ? 0 : 1;
        }
    } catch (const std::exception& error) {
        // Every exception a subcommand throws becomes a message on standard error and exit status
        // 1.
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s [activate UUID | wait-mount DIR PID | wait-gone PATH...]\n", argv[0]);
    return 2;
}
