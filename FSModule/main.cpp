// fsmodule-ext: the file-system extension.
//   fsmodule-ext DEVICE MOUNTPOINT
// loads DEVICE (meeting its file-system process through broker-service), serves its volume on a
// kernel mount at MOUNTPOINT, and once unmounted (or on SIGINT or SIGTERM) deactivates the volume,
// unloads the device and exits 0.

#include "FSModule/FileSystemExtension.hpp"

#include "Platform/FSKit/AppExtension.hpp"

int main(int argc, char** argv)
{
    const CVFSModule::FileSystemExtension extension;
    return FSKit::AppExtension::main(extension, argc, argv);
}
