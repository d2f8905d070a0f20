#pragma once

#include "Platform/Dispatch/DispatchSource.hpp"

namespace Dispatch {

// Fires while the descriptor is writable: a send would take bytes, or fail.
class DispatchSourceWrite final : public DispatchSource {
public:
    DispatchSourceWrite(int fileDescriptor, DispatchQueue queue) : DispatchSource(fileDescriptor, Kind::write, std::move(queue)) {}
};

} // namespace Dispatch
