// device-daemon: the Mach service that makes and removes the disk-image devices behind volumes.

#include "Daemon/Handlers.hpp"
#include "Daemon/Parameters.hpp"
#include "XPC/XPCLegacyServer.hpp"

namespace {

// Kept for the life of the process.
std::unique_ptr<CVXPC::XPCLegacyServer> server;

} // namespace

int main() {
    server = CVXPC::XPCLegacyServer::launchService(CVDaemon::Parameters::machServiceName(),
                                                   CVDaemon::Parameters::peerCodeSigningRequirements());
    server->registerOperation("device-activate", CVXPC::XPCLegacyServer::RequestReplyHandler(CVDaemon::handleDeviceActivate));
    server->registerOperation("device-deactivate", CVXPC::XPCLegacyServer::RawHandler(CVDaemon::handleDeviceDeactivate));
    server->run();
}
