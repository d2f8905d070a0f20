#pragma once

// The whole stack of one volume as real processes: broker-service and device-daemon in a private
// environment, a device made with "device-activate", fsmodule-ext loading it onto a mount point of
// its own and the file-system process double serving it. Shared by the system tests and the
// benches that measure a real mount.

#include "tests/support/ServiceClient.hpp"
#include "tests/system/ServiceProcess.hpp"
#include "tests/system/SystemEnvironment.hpp"
#include "tests/system/SystemEvents.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CVTestProcess {

// Where the programs of the stack are.
struct StackPrograms {
    std::string fsmodule;
    std::string fileSystemProcess;
    std::string broker;
    std::string daemon;
    std::string codesign;
};

// broker-service and device-daemon running in `environment`, with fsmodule-ext, the file-system
// process double and this program signed into its trust store (this program asks for devices, as
// the containing application would).
class RunningServices {
public:
    RunningServices(const SystemEnvironment& environment, const StackPrograms& programs)
    {
        environment.sign(programs.codesign, programs.fsmodule, "app.fsmodule.dorvikfs");
        environment.sign(programs.codesign, programs.fileSystemProcess, "app");
        environment.sign(programs.codesign, std::filesystem::read_symlink("/proc/self/exe").string(), "app");
        environment.exportToThisProcess();
        broker.emplace(programs.broker, environment.variables());
        daemon.emplace(programs.daemon, environment.variables());
    }

    // Whether both answer on their Mach services.
    bool ready() const
    {
        return CVTestSupport::waitForService(CVTestSupport::brokerMachService()) &&
               CVTestSupport::waitForService(CVTestSupport::daemonMachService());
    }

    std::optional<ServiceProcess> broker;
    std::optional<ServiceProcess> daemon;
};

// One device, loaded onto a mount point of its own by its own fsmodule-ext and served by its own
// file-system process double.
struct MountedVolume {
    std::filesystem::path at(const std::string& name) const { return mountPoint / name; }

    // Makes the device, starts fsmodule-ext and the double (serving its in-memory tree, or
    // `served` when given) and waits for the mount. Empty on success, else what went wrong, with
    // the programs' logs; the programs have ended then.
    std::string mount(const SystemEnvironment& environment, const StackPrograms& programs,
                      const std::optional<std::filesystem::path>& served = std::nullopt,
                      const std::vector<std::string>& doubleOptions = {})
    {
        const auto reply = CVTestSupport::deviceActivate(CVTestSupport::daemonMachService(), uuid);
        if (!reply) return "device-activate failed: " + reply.error().description();
        const auto name = reply->get<std::string>("BSDName");
        if (!name) return "device-activate gave no BSDName";
        bsdName = *name;
        device = environment.deviceDirectory() / bsdName;
        std::filesystem::create_directory(environment.root() / ("mnt-" + bsdName));
        mountPoint = std::filesystem::canonical(environment.root() / ("mnt-" + bsdName));

        extension.emplace(programs.fsmodule, environment.variables(),
                          std::vector<std::string>{device.string(), mountPoint.string()});
        std::vector<std::string> arguments = doubleOptions;
        arguments.push_back(uuid.uuidString());
        if (served) arguments.push_back(served->string());
        fileSystemProcess.emplace(programs.fileSystemProcess, environment.variables(), arguments);
        if (waitForMount(mountPoint, true, extension->process())) return {};
        extension->stop();
        fileSystemProcess->stop();
        return "not mounted; fsmodule-ext ended with " + std::to_string(extension->status()) + ":\n" +
               extension->errorOutput() + "file-system process:\n" + fileSystemProcess->output() +
               fileSystemProcess->errorOutput();
    }

    // The last resort when something failed with the volume still mounted: never leave a mount
    // behind. Then ends the programs that still run.
    void tearDown()
    {
        if (!mountPoint.empty() && isMounted(mountPoint)) {
            runProgram("/usr/bin/fusermount3", {"-u", "-z", mountPoint.string()});
        }
        fileSystemProcess.reset();
        extension.reset();
    }

    CVFoundation::UUID uuid = CVFoundation::UUID::random();
    std::string bsdName;
    std::filesystem::path device;
    std::filesystem::path mountPoint;
    std::optional<ServiceProcess> extension;
    std::optional<ServiceProcess> fileSystemProcess;
};

} // namespace CVTestProcess
