/*
 * Default item identity: the hash is the object's address, which matches the pointer comparison of
 * isEqual, and log text shows that same address.
 */
#include "Platform/FSKit/FSItem.hpp"

#include <cstdio>
#include <functional>

namespace FSKit {

std::size_t FSItem::hash() const
{
    return std::hash<const FSItem*>{}(this);
}

std::string FSItem::debugDescription() const
{
    char text[48];
    std::snprintf(text, sizeof text, "<FSItem: %p>", static_cast<const void*>(this));
    return text;
}

} // namespace FSKit
