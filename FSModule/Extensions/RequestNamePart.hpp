#pragma once

// File names on the wire: the name's bytes followed by one zero byte, as one request part that
// shares the name's bytes instead of copying them.

#include "Channel/Messages/Message.hpp"
#include "Foundation/Extensions/Data.hpp"
#include "Platform/FSKit/FSFileName.hpp"

#include <memory>

namespace CVFSModule {

/// One byte holding 0, made on first use and shared by every name part.
const std::shared_ptr<const CVFoundation::Data>& nullByte();

/// The name's bytes and the shared zero byte, joined as one unmanaged part.
CVChannel::Request::Part namePart(const FSKit::FSFileName& name);

} // namespace CVFSModule
