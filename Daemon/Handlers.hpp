#pragma once

#include "Platform/Tasks/Task.hpp"
#include "Platform/XPC/XPCObject.hpp"

namespace CVDaemon {

// "device-activate": makes a disk image named by the "Identifier" UUID in the temporary directory,
// attaches it without mounting, writes the UUID's 16 bytes at the start of the device, opens both
// device nodes to everyone (0666) and answers "Success" and "BSDName" in `reply`. A failure answers
// "Success" false and undoes nothing.
Concurrency::Task<void> handleDeviceActivate(XPCObject request, XPCObject reply);

// "device-deactivate": detaches the device named by "BSDName" and removes its image when this daemon
// made it. Nothing is answered.
Concurrency::Task<void> handleDeviceDeactivate(XPCObject request);

} // namespace CVDaemon
