/*
 * Builds the Mach service name and the peer code-signing requirement from the build's team and
 * product identifiers. Each is a function-local static, so it is built once on the first call and
 * every later call returns a reference to the same string.
 */
#include "Broker/Parameters.hpp"

#include "Common/BuildConfig.hpp"

namespace CVBroker::Parameters {

const std::string& machService()
{
    static const std::string name = std::string(CVCommon::teamIdentifier) + "." +
                                    std::string(CVCommon::productIdentifier) + ".app.launchservice.broker.xpc";
    return name;
}

const std::string& peerCodeSigningRequirements()
{
    // Accepts a signature anchored in Apple's root whose leaf certificate has the team identifier
    // as its organizational unit, and one of three identifiers derived from the product
    // identifier.
    static const std::string requirement = [] {
        const std::string product(CVCommon::productIdentifier);
        std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
        text += CVCommon::teamIdentifier;
        text += "\" and (identifier \"";
        text += product + ".app.xpcservice.installer";
        text += "\" or identifier \"";
        text += product + ".app";
        text += "\" or identifier \"";
        text += product + ".app.fsmodule.dorvikfs";
        text += "\")";
        return text;
    }();
    return requirement;
}

} // namespace CVBroker::Parameters
