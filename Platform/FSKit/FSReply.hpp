#pragma once

#include "Platform/FSKit/FSError.hpp"
#include "Platform/FSKit/FSFileName.hpp"
#include "Platform/FSKit/FSItem.hpp"

#include <expected>
#include <functional>
#include <memory>

namespace FSKit {

// The reply callback of an FSKit call: run exactly once, with the result or the error.
template <class T = void>
using FSReply = std::move_only_function<void(std::expected<T, FSError>)>;

// The result of the calls that hand FSKit an item under a name.
struct FSItemAndName {
    std::shared_ptr<FSItem> item;
    FSFileName name;
};

} // namespace FSKit
