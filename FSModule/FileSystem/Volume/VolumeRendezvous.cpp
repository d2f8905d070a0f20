#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "FSModule/Parameters.hpp"
#include "FSModule/Service.hpp"

#include "Channel/Channel/SocketTransportMedium.hpp"
#include "Common/Logger.hpp"
#include "Foundation/Concurrency/AsyncFuture.hpp"
#include "Foundation/Extensions/XPCDictionary.hpp"
#include "Platform/Tasks/Cancellation.hpp"
#include "Platform/XPC/XPCArray.hpp"
#include "Platform/XPC/XPCObject.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

namespace CVFSModule {

using CVChannel::Channel;
using CVChannel::FileHandle;

namespace {

using ChannelFuture = CVFoundation::AsyncFuture<std::shared_ptr<Channel>>;

// Twice the largest message, which the system counts with its own overhead.
constexpr int socketBufferSize = 2 * ((1 << 20) + 4096);

// The channel setup exchange on a volume's endpoint. Only the first setup request counts: it
// resolves the future, whatever its outcome; every later one, from any peer, is left unanswered
// and its connection cancelled, so the future is resolved exactly once.
class ChannelSetup {
public:
    explicit ChannelSetup(ChannelFuture::Promise promise) : promise(std::move(promise)) {}

    void handle(xpc_connection_t peer, xpc_object_t event)
    {
        if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) {
            return;
        }
        if (answered.exchange(true)) {
            xpc_connection_cancel(peer);
            return;
        }
        promise.resolve(outcome(XPCDictionary(event)));
        xpc_connection_cancel(peer);
    }

private:
    ChannelFuture::ResultType outcome(const XPCDictionary& request)
    {
        const auto options = request.get<XPCArray>("Options");
        const auto channelType = request.get<std::string>("ChannelType");
        // A request sent without expecting a reply cannot be given the socket.
        const auto answerable = XPCObject::adopting(
            request.withUnsafeUnderlyingDictionary([](xpc_object_t dictionary) { return xpc_dictionary_create_reply(dictionary); }));
        if (!options || channelType != "Socket" || !answerable) {
            return std::unexpected(std::make_exception_ptr(Volume::VError(Volume::VError::Code::unexpectedMessage)));
        }
        CVCommon::Log::fsmodule.info("Mount options: %s", options->debugDescription());
        std::optional<std::pair<FileHandle, FileHandle>> ends;
        try {
            ends.emplace(Volume::makeSocketPair());
        } catch (const std::system_error& error) {
            CVCommon::Log::fsmodule.error("Failed to create socket pair: %@", error);
            return std::unexpected(std::current_exception());
        }
        XPCDictionary answer;
        answer.set<FileHandle>("FileHandle", std::optional<FileHandle>(std::move(ends->second)));
        request.reply(answer);
        CVCommon::Log::fsmodule.info("Creating channel");
        auto transport = std::make_shared<CVChannel::SocketTransportMedium>(std::move(ends->first));
        return std::make_shared<Channel>(std::move(transport));
    }

    const ChannelFuture::Promise promise;
    std::atomic<bool> answered{false};
};

} // namespace

std::pair<FileHandle, FileHandle> Volume::makeSocketPair()
{
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    // Room for the largest message (a 1 MiB read or write and its records) on each side, so that it
    // crosses in one send rather than in pieces, each a wake-up of both processes. Best effort: the
    // system caps the size at its own limit.
    for (const int end : ends) {
        const int room = socketBufferSize;
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    return {FileHandle(ends[0]), FileHandle(ends[1])};
}

Concurrency::Task<void> Volume::advertise(CVFoundation::UUID volume, xpc_object_t endpoint)
{
    const std::string uuid = volume.uuidString();
    CVCommon::Log::fsmodule.info("Advertising volume %s", uuid);
    auto retained = XPCObject::retaining(endpoint);
    // Named before it is awaited: GCC 12 destroys a lambda made inside a co_await expression twice.
    auto exchange = Service::broker.process("volume-advertise", [&](XPCDictionary& message) {
        message.set<CVFoundation::UUID>("Volume", volume);
        message.set<XPCObject>("Endpoint", retained);
    });
    std::optional<XPCDictionary> reply;
    try {
        reply.emplace(co_await exchange);
    } catch (const Concurrency::CancellationError&) {
        // The broker answers once a file-system process asks for the volume, or with a failure
        // once its own 10 seconds have passed: ours started first and ran out first. Either way
        // no file-system process came for the volume.
        if (Concurrency::isCurrentTaskCancelled()) {
            throw;
        }
    }
    if (reply && reply->get<bool>("Success") == true) {
        CVCommon::Log::fsmodule.error("Volume %s has been discovered", uuid);
        co_return;
    }
    CVCommon::Log::fsmodule.error("Volume %s has not been discovered", uuid);
    throw VError::advertiseFailed(volume);
}

Concurrency::Task<std::shared_ptr<Channel>> Volume::connect(CVFoundation::UUID volume)
{
    auto made = ChannelFuture::makeFuture();
    const auto future = std::move(made.first);
    const auto promise = std::move(made.second);
    auto listener = XPCObject::adopting(xpc_connection_create(nullptr, nullptr));
    if (xpc_connection_set_peer_code_signing_requirement(listener.get(), Parameters::peerCodeSigningRequirements().c_str()) != 0) {
        CVCommon::Log::fsmodule.error("Failed to set XPC peer code signing requirement");
        xpc_connection_cancel(listener.get());
        throw VError(VError::Code::peerCodeSigningRequirement);
    }
    auto setup = std::make_shared<ChannelSetup>(promise);
    xpc_connection_set_event_handler(listener.get(), [setup](xpc_object_t event) {
        if (xpc_get_type(event) != XPC_TYPE_CONNECTION) {
            return;
        }
        xpc_connection_t peer = event;
        xpc_connection_set_event_handler(peer, [setup, peer](xpc_object_t message) { setup->handle(peer, message); });
        xpc_connection_activate(peer);
    });
    // Active before the endpoint leaves the process: a peer may connect before the broker answers.
    xpc_connection_activate(listener.get());
    auto endpoint = XPCObject::adopting(xpc_endpoint_create(listener.get()));

    std::exception_ptr failure;
    try {
        co_await advertise(volume, endpoint.get());
    } catch (...) {
        failure = std::current_exception();
    }
    std::shared_ptr<Channel> channel;
    if (!failure) {
        try {
            channel = co_await future->value();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    endpoint = XPCObject();
    xpc_connection_cancel(listener.get());
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return channel;
}

} // namespace CVFSModule
