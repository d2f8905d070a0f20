/*
 * Gives each BrokerError case its message text, with a fallback for values outside the
 * enumeration.
 */
#include "Broker/Broker.hpp"

namespace CVBroker {

const char* BrokerError::what() const noexcept
{
    switch (kind_) {
    case Case::overridden:
        return "overridden";
    case Case::timeout:
        return "timeout";
    }
    return "unknown";
}

} // namespace CVBroker
