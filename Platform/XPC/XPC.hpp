#pragma once

// The whole XPC layer: the C interface and the typed wrappers.

#include "Platform/XPC/XPCArray.hpp"
#include "Platform/XPC/XPCDictionary.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/XPCRichError.hpp"
#include "Platform/XPC/XPCSession.hpp"
#include "Platform/XPC/xpc.hpp"
