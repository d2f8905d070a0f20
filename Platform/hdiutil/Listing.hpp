#pragma once

#include "Platform/hdiutil/DeviceDirectory.hpp"

#include <string>
#include <vector>

namespace hdiutil {

// The "info -plist" listing: an XML property list with "images", each with its "image-path" and its
// "system-entities", each with its "dev-entry".
std::string propertyListListing(const std::vector<AttachedDevice>& devices);

// The plain "info" listing, one block per image, for people.
std::string textListing(const std::vector<AttachedDevice>& devices);

} // namespace hdiutil
