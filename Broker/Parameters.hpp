#pragma once

#include <string>

namespace CVBroker::Parameters {

/// The Mach service broker-service serves: the team identifier, a dot, the product identifier and
/// ".app.launchservice.broker.xpc".
const std::string& machService();

/// The code-signing requirement peers of the service must meet: signed by the team, as the
/// installer XPC service, the containing application or the file-system module.
const std::string& peerCodeSigningRequirements();

} // namespace CVBroker::Parameters
