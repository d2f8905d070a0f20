#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace FSKit {

using FSUUIDBytes = std::array<std::uint8_t, 16>;

// An entity of FSKit named by a UUID.
class FSEntityIdentifier {
public:
    explicit FSEntityIdentifier(const FSUUIDBytes& uuid) : uuid_(uuid) {}
    const FSUUIDBytes& uuid() const { return uuid_; }
    friend bool operator==(const FSEntityIdentifier&, const FSEntityIdentifier&) = default;

private:
    FSUUIDBytes uuid_;
};

// The container (the device's contents as a whole) a probe found.
class FSContainerIdentifier : public FSEntityIdentifier {
public:
    using FSEntityIdentifier::FSEntityIdentifier;
    static FSContainerIdentifier initWithUUID(const FSUUIDBytes& uuid) { return FSContainerIdentifier(uuid); }
};

// A volume's identifier.
class FSVolumeIdentifier : public FSEntityIdentifier {
public:
    using FSEntityIdentifier::FSEntityIdentifier;
    static FSVolumeIdentifier initWithUUID(const FSUUIDBytes& uuid) { return FSVolumeIdentifier(uuid); }
};

// Whether a file system's container can be used.
enum class FSContainerStatus { notReady, ready, active, blocked };

// What a probe says of a resource.
struct FSProbeResult {
    enum class Result { notRecognized, recognized, usableButLimited, usable };

    static FSProbeResult usableProbeResultWithName(std::string name, FSContainerIdentifier containerID)
    {
        return FSProbeResult{Result::usable, std::move(name), std::move(containerID)};
    }

    Result result = Result::notRecognized;
    std::string name;
    std::optional<FSContainerIdentifier> containerID;
};

} // namespace FSKit
