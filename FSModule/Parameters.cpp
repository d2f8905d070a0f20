/*
 * Builds the code-signing requirement a volume endpoint's peer must meet, from the build's team
 * and product identifiers.
 */
#include "FSModule/Parameters.hpp"

#include "Common/BuildConfig.hpp"

namespace CVFSModule::Parameters {

const std::string& peerCodeSigningRequirements()
{
    // Built on the first call only; every later call returns the same string.
    static const std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = \"" +
                                           std::string(CVCommon::teamIdentifier) + "\" and identifier \"" +
                                           std::string(CVCommon::productIdentifier) + ".app\"";
    return requirement;
}

} // namespace CVFSModule::Parameters
