// An operation-keyed server with nothing but the built-in "version", serving the Mach service
// named by its first argument to peers meeting the requirement given as its second.

#include "XPC/XPCLegacyServer.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MACH-SERVICE REQUIREMENT\n", argv[0]);
        return 2;
    }
    CVXPC::XPCLegacyServer::launchService(argv[1], argv[2])->run();
}
