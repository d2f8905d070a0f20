#pragma once

#include <string>

namespace CVDaemon::Parameters {

// The Mach service device-daemon serves: team identifier, a dot, product identifier and
// ".app.launchservice.daemon.xpc".
const std::string& machServiceName();

// Who may call the daemon: the containing application, its installer XPC service and the file
// system module, each signed by our team. The same text as the broker's.
const std::string& peerCodeSigningRequirements();

} // namespace CVDaemon::Parameters
