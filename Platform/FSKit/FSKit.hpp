#pragma once

// Everything of the FSKit stand-in that a file system uses.
#include "Platform/FSKit/FSContainer.hpp"
#include "Platform/FSKit/FSDirectoryEntryPacker.hpp"
#include "Platform/FSKit/FSError.hpp"
#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/FSKit/FSItem.hpp"
#include "Platform/FSKit/FSItemAttributes.hpp"
#include "Platform/FSKit/FSMutableFileDataBuffer.hpp"
#include "Platform/FSKit/FSOptions.hpp"
#include "Platform/FSKit/FSReply.hpp"
#include "Platform/FSKit/FSResource.hpp"
#include "Platform/FSKit/FSStatFSResult.hpp"
#include "Platform/FSKit/FSUnaryFileSystem.hpp"
#include "Platform/FSKit/FSVolume.hpp"
#include "Platform/FSKit/FSVolumeOperations.hpp"
#include "Platform/FSKit/FSVolumeSupportedCapabilities.hpp"
