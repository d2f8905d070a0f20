#pragma once

#include <string>

namespace CVFSModule::Parameters {

/// What a peer of a volume's endpoint must be: code of the team, signed as the containing
/// application (the product identifier followed by ".app").
const std::string& peerCodeSigningRequirements();

} // namespace CVFSModule::Parameters
