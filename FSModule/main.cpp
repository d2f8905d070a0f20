// fsmodule-ext: the file-system extension. Until volumes can be mounted through the kernel, the
// platform's entry serves the device's volume in process:
//   fsmodule-ext DEVICE
// loads DEVICE (meeting its file-system process through broker-service), prints "Serving DEVICE",
// and on SIGINT or SIGTERM deactivates the volume and exits 0.

#include "FSModule/FileSystemExtension.hpp"

#include "Platform/FSKit/AppExtension.hpp"

int main(int argc, char** argv)
{
    const CVFSModule::FileSystemExtension extension;
    return FSKit::AppExtension::main(extension, argc, argv);
}
