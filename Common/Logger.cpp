/*
 * Defines the component loggers the header declares, each built once during static initialization
 * from the product identifier and the component's own name, such as "daemon".
 */
#include "Common/Logger.hpp"

#include "Common/BuildConfig.hpp"

namespace CVCommon::Log {

const os::Logger fsmodule{std::string(productIdentifier), "fsmodule"};
const os::Logger channel{std::string(productIdentifier), "channel"};
const os::Logger xpc{std::string(productIdentifier), "xpc"};
const os::Logger foundation{std::string(productIdentifier), "foundation"};
const os::Logger broker{std::string(productIdentifier), "broker"};
const os::Logger daemon{std::string(productIdentifier), "daemon"};

} // namespace CVCommon::Log
