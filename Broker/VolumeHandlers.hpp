#pragma once

#include "Broker/Broker.hpp"
#include "Common/Logger.hpp"
#include "Foundation/Extensions/XPCDictionary.hpp"
#include "Foundation/Extensions/XPCDictionaryUUID.hpp"
#include "Platform/Tasks/Clock.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/XPC/XPCDictionary.hpp"
#include "Platform/XPC/XPCObject.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace CVBroker {

/// The broker of volume endpoints: keyed by volume UUID, holding the advertised endpoint objects.
template <Concurrency::Clock C = Concurrency::ContinuousClock>
using VolumeBroker = Broker<CVFoundation::UUID, XPCObject, C>;

/// How long either side of a rendezvous waits for the other, from its request's handling on.
inline constexpr std::chrono::seconds rendezvousTimeout{10};

/// "volume-advertise" ("Volume": UUID, "Endpoint": any object): waits for a discoverer of the
/// volume, then replies "Success". A request without either key is not answered.
template <Concurrency::Clock C>
Concurrency::Task<void> handleVolumeAdvertise(XPCDictionary request, std::shared_ptr<VolumeBroker<C>> broker)
{
    const auto& log = CVCommon::Log::broker;
    auto volume = request.get<CVFoundation::UUID>("Volume");
    auto endpoint = request.get<XPCObject>("Endpoint");
    if (!volume || !endpoint) {
        log.error("Received invalid 'volume-advertise' message");
        co_return;
    }
    const std::string uuid = volume->uuidString();
    log.info("Received 'volume-advertise' message for volume %s", uuid);
    const auto deadline = broker->clock().now() + rendezvousTimeout;
    bool success = true;
    try {
        auto advertised = broker->advertise(*volume, std::move(*endpoint), deadline);
        co_await advertised;
    } catch (const BrokerError& error) {
        log.error("Failed to broker 'volume-advertise' message for volume %s: %@", uuid, error);
        success = false;
    }
    XPCDictionary reply;
    reply.set<bool>("Success", success);
    request.reply(reply);
    log.info("Sent 'volume-advertise' reply for volume %s", uuid);
}

/// "volume-discover" ("Volume": UUID): waits for an advertiser of the volume, then replies
/// "Success" and, on success, the advertised "Endpoint". A request without "Volume" is not answered.
template <Concurrency::Clock C>
Concurrency::Task<void> handleVolumeDiscover(XPCDictionary request, std::shared_ptr<VolumeBroker<C>> broker)
{
    const auto& log = CVCommon::Log::broker;
    auto volume = request.get<CVFoundation::UUID>("Volume");
    if (!volume) {
        log.error("Received invalid 'volume-discover' message");
        co_return;
    }
    const std::string uuid = volume->uuidString();
    log.info("Received 'volume-discover' for volume %s", uuid);
    const auto deadline = broker->clock().now() + rendezvousTimeout;
    std::optional<XPCObject> endpoint;
    try {
        auto discovered = broker->discover(*volume, deadline);
        endpoint = co_await discovered;
    } catch (const BrokerError& error) {
        log.error("Failed to broker 'volume-discover' message for volume %s: %@", uuid, error);
    }
    XPCDictionary reply;
    reply.set<bool>("Success", endpoint.has_value());
    reply.set<XPCObject>("Endpoint", endpoint);
    request.reply(reply);
    log.info("Sent 'volume-discover' reply for volume %s", uuid);
}

} // namespace CVBroker
