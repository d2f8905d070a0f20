// broker-service: pairs the volume endpoints that the file-system module advertises with the
// clients that ask for them.

#include "Broker/Parameters.hpp"
#include "Broker/VolumeHandlers.hpp"
#include "XPC/XPCLegacyServer.hpp"

#include <memory>
#include <utility>

namespace {

using CVXPC::XPCLegacyServer;

// Created in main before any operation is registered, so both handlers below always find it set.
std::shared_ptr<CVBroker::VolumeBroker<>> broker;
std::unique_ptr<XPCLegacyServer> server;

// Both handlers hand over the same broker, so an advertise and a discover for one volume UUID meet
// in one table.
Concurrency::Task<void> advertise(XPCDictionary request)
{
    return CVBroker::handleVolumeAdvertise(std::move(request), broker);
}

Concurrency::Task<void> discover(XPCDictionary request)
{
    return CVBroker::handleVolumeDiscover(std::move(request), broker);
}

} // namespace

int main()
{
    // The broker is made first and the operations are registered before run, so no request is
    // dispatched to a handler whose broker or registration is not ready.
    broker = std::make_shared<CVBroker::VolumeBroker<>>();
    server = XPCLegacyServer::launchService(CVBroker::Parameters::machService(),
                                            CVBroker::Parameters::peerCodeSigningRequirements());
    server->registerOperation("volume-advertise", XPCLegacyServer::DictionaryHandler(advertise));
    server->registerOperation("volume-discover", XPCLegacyServer::DictionaryHandler(discover));
    server->run();
}
