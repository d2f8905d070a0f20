// fsmodule-ext: the file-system extension. Its file system and volumes are served in process (by
// the tests' host) until the kernel-mount host exists; until then the program only says so.
//   fsmodule-ext DEVICE MOUNTPOINT

#include "FSModule/FileSystemExtension.hpp"

#include <cstdio>
#include <sysexits.h>

int main(int argc, char** argv)
{
    const CVFSModule::FileSystemExtension extension;
    std::fprintf(stderr,
                 "usage: %s DEVICE MOUNTPOINT\n"
                 "%s: cannot serve %s: this build has no kernel-mount host; its volumes are served in process only\n",
                 argv[0], argv[0], argc == 3 ? argv[1] : "a device");
    return EX_UNAVAILABLE;
}
