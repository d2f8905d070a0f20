#pragma once

#include "Platform/Log/Logger.hpp"

namespace CVCommon::Log {

// One logger per component, all with the product identifier as subsystem.
extern const os::Logger fsmodule;
extern const os::Logger channel;
extern const os::Logger xpc;
extern const os::Logger foundation;
extern const os::Logger broker;
extern const os::Logger daemon;

} // namespace CVCommon::Log
