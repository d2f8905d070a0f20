#pragma once

#include "Platform/FSKit/FSUnaryFileSystem.hpp"

namespace FSKit {

// The platform's entry of an extension program: `PROGRAM DEVICE MOUNTPOINT` probes and loads the
// device, mounts and activates its volume, serves it on a kernel mount at MOUNTPOINT (writing
// "Serving DEVICE on MOUNTPOINT" on standard output once mounted) until the mount goes, by an
// unmount or on SIGINT or SIGTERM, then deactivates the volume and unloads the device. Every reply
// of the volume is awaited for as long as it takes. SIGINT or SIGTERM while the device loads gives
// the load up: the device is unloaded and the process exits with status 1. Once a stop signal has
// been acted on, or while the program ends anyway, a further one ends the process at once with
// status 1, leaving undone what it waited for. Returns the process's exit status: 0 after an
// unmount, 64 for a wrong command line, 1 when a step fails (its error on standard error).
class AppExtension {
public:
    static int main(const UnaryFileSystemExtension& extension, int argc, char** argv);
};

} // namespace FSKit
