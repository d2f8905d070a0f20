#pragma once

#include "Platform/FSKit/FSUnaryFileSystem.hpp"

namespace FSKit {

// The platform's entry of an extension program. Until volumes can be mounted through the kernel,
// it serves the extension's file system in process: `PROGRAM DEVICE` probes and loads the device,
// mounts and activates its volume, writes "Serving DEVICE" on standard output, and on SIGINT or
// SIGTERM deactivates the volume and unloads the device. Returns the process's exit status: 0 after
// that stop, 64 for a wrong command line, 1 when a step fails (its error on standard error).
class AppExtension {
public:
    static int main(const UnaryFileSystemExtension& extension, int argc, char** argv);
};

} // namespace FSKit
