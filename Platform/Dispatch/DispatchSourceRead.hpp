#pragma once

#include "Platform/Dispatch/DispatchSource.hpp"

namespace Dispatch {

// Fires while the descriptor is readable: bytes remain, end of stream, or an error.
class DispatchSourceRead final : public DispatchSource {
public:
    DispatchSourceRead(int fileDescriptor, DispatchQueue queue) : DispatchSource(fileDescriptor, Kind::read, std::move(queue)) {}
};

} // namespace Dispatch
