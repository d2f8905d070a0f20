/*
 * Dumps the value as compact JSON and adopts a new XPC data object holding those bytes.
 */
#include "XPC/Extensions/JSONEncoder.hpp"

#include <string>

namespace CVXPC {

XPCObject JSONEncoder::encodeValue(const nlohmann::json& value) const
{
    const std::string text = value.dump();
    return XPCObject::adopting(xpc_data_create(text.data(), text.size()));
}

} // namespace CVXPC
