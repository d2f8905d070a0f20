/*
 * Builds, once on each function's first call, the Mach service name and the code-signing
 * requirement for peers, both from the team and product identifiers.
 */
#include "Daemon/Parameters.hpp"

#include "Common/BuildConfig.hpp"

namespace CVDaemon::Parameters {

const std::string& machServiceName() {
    // A function-local static is initialized once even under concurrent first calls, so every
    // caller shares one string.
    static const std::string name = std::string(CVCommon::teamIdentifier) + "." +
                                    std::string(CVCommon::productIdentifier) + ".app.launchservice.daemon.xpc";
    return name;
}

const std::string& peerCodeSigningRequirements() {
    static const std::string requirement = [] {
        const std::string product(CVCommon::productIdentifier);
        // Requires an Apple-rooted chain whose leaf certificate's organizational unit is the team
        // identifier, plus one of three identifiers under the product identifier.
        return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(CVCommon::teamIdentifier) +
               "\" and (identifier \"" + product + ".app.xpcservice.installer\" or identifier \"" + product +
               ".app\" or identifier \"" + product + ".app.fsmodule.dorvikfs\")";
    }();
    return requirement;
}

} // namespace CVDaemon::Parameters
