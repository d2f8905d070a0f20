/*
 * Builds the wire form of a file name: its bytes followed by one zero byte, as a single unmanaged
 * request part.
 */
#include "FSModule/Extensions/RequestNamePart.hpp"

#include <variant>

namespace CVFSModule {

using CVChannel::Request;

const std::shared_ptr<const CVFoundation::Data>& nullByte()
{
    // Initialized once, even under concurrent first calls; every call returns the same Data
    // object.
    static const auto byte = std::make_shared<const CVFoundation::Data>(1, std::byte{0});
    return byte;
}

Request::Part namePart(const FSKit::FSFileName& name)
{
    // The data of the name's unmanaged part; the name "ab" becomes 'a', 'b', then the 0 appended
    // below.
    auto bytes = std::get<Request::Part::Unmanaged>(Request::Part::unmanaged(name.storage()).value).data;
    bytes.append(std::get<Request::Part::Unmanaged>(Request::Part::unmanaged(nullByte()).value).data);
    return Request::Part::unmanaged(std::move(bytes));
}

} // namespace CVFSModule
