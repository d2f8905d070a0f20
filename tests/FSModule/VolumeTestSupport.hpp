#pragma once

// Shared by the volume suites: a volume built over a socket pair whose other end the FUSE peer
// double serves from an in-memory tree, devices whose reads are scripted, reply callbacks that
// fail the test when called twice, and a stand-in for a Mach service in the test process.

#include "FSModule/FileSystem/Volume/Volume.hpp"

#include "FSModule/Extensions/FUSEAttributeConversions.hpp"

#include "Channel/Channel/SocketTransportMedium.hpp"
#include "Channel/Messages/OperationRecords.hpp"
#include "Platform/FSKit/Host/InProcessHost.hpp"
#include "tests/system/TemporaryDirectory.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/XPC/XPCDictionary.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "tests/support/FUSE/FUSEPeer.hpp"
#include "tests/support/FUSE/MemoryTree.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CVFSModuleTest {

using CVFSModule::Item;
using CVFSModule::Volume;
using CVTestSupport::FUSEPeer;
using CVTestSupport::MemoryTree;

// A device whose reads return what the test scripts: each read gives the next count (or throws
// the next error), filling the bytes from a pattern of byte i = i * 0x11.
class ScriptedDevice : public FSKit::FSBlockDeviceResource {
public:
    struct Read {
        std::size_t count = 0;
        int error = 0; // non-zero: the read throws this POSIX error
    };
    struct Call {
        off_t offset;
        std::size_t length;
    };

    ScriptedDevice(std::uint64_t blockSize, std::vector<Read> reads, std::string bsdName = "disk7")
        : FSBlockDeviceResource(std::move(bsdName), blockSize, nullptr), reads(std::move(reads)) {}

    std::size_t read(std::span<std::byte> into, off_t startingAt, std::size_t length) override
    {
        calls.push_back({startingAt, length});
        if (calls.size() > reads.size() + 1) {
            // A reader that does not stop would spin here for ever.
            throw FSKit::fs_errorForPOSIXError(ELOOP);
        }
        const Read next = calls.size() <= reads.size() ? reads[calls.size() - 1] : Read{length, 0};
        if (next.error != 0) {
            throw FSKit::fs_errorForPOSIXError(next.error);
        }
        const std::size_t count = std::min(next.count, length);
        for (std::size_t index = 0; index < count; ++index) {
            into[index] = static_cast<std::byte>(((startingAt + index) * 0x11) & 0xFF);
        }
        return count;
    }

    std::vector<Read> reads;
    std::vector<Call> calls;
};

// The UUID a ScriptedDevice yields: 00112233-4455-6677-8899-AABBCCDDEEFF.
inline const std::string scriptedUUID = "00112233-4455-6677-8899-AABBCCDDEEFF";

// A reply callback and what it received. A second call fails the test.
template <class T>
class Replied {
public:
    FSKit::FSReply<T> callback()
    {
        return [state = state](FSKit::FSResult<T> result) {
            if (state->calls.fetch_add(1) > 0) {
                ADD_FAILURE() << "reply callback called more than once";
                return;
            }
            state->promise.set_value(std::move(result));
        };
    }
    FSKit::FSResult<T> get() { return future.get(); }
    bool ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    struct State {
        std::atomic<int> calls{0};
        std::promise<FSKit::FSResult<T>> promise;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::future<FSKit::FSResult<T>> future = state->promise.get_future();
};

// A channel over one end of a socket pair whose other end the peer double serves.
struct PeeredChannel {
    PeeredChannel()
    {
        auto [system, peerEnd] = CVTestSupport::makeSocketPair();
        peer = std::make_unique<FUSEPeer>(peerEnd);
        channel = std::make_shared<CVChannel::Channel>(
            std::make_shared<CVChannel::SocketTransportMedium>(CVChannel::FileHandle(system)));
    }

    Volume::Connector connector() const
    {
        return [channel = channel](CVFoundation::UUID) -> Concurrency::Task<std::shared_ptr<CVChannel::Channel>> {
            co_return channel;
        };
    }

    std::unique_ptr<FUSEPeer> peer;
    std::shared_ptr<CVChannel::Channel> channel;
};

// The requests of one opcode that the peer has received so far.
inline std::vector<FUSEPeer::ReceivedRequest> requestsOf(const FUSEPeer& peer, std::uint32_t opcode)
{
    std::vector<FUSEPeer::ReceivedRequest> found;
    for (auto& request : peer.requests()) {
        if (request.header.opcode == opcode) {
            found.push_back(std::move(request));
        }
    }
    return found;
}

// The POSIX code of a failed result (or -1 when it succeeded or carries none).
template <class T>
int posixCode(const FSKit::FSResult<T>& result)
{
    return result ? -1 : result.error().posixCode().value_or(-1);
}

// A Mach service of the test process, in the service directory the test set: records each
// message and answers those expecting a reply with what `answer` fills in.
class FakeService {
public:
    using Answer = std::function<void(const XPCDictionary& request, XPCDictionary& reply)>;

    FakeService(const std::string& name, Answer answer) : state(std::make_shared<State>())
    {
        state->answer = std::move(answer);
        listener = XPCObject::adopting(xpc_connection_create_mach_service(name.c_str(), nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER));
        xpc_connection_set_event_handler(listener.get(), [state = state](xpc_object_t peer) {
            if (xpc_get_type(peer) != XPC_TYPE_CONNECTION) {
                return;
            }
            xpc_connection_set_event_handler(peer, [state](xpc_object_t message) {
                if (xpc_get_type(message) != XPC_TYPE_DICTIONARY) {
                    return;
                }
                XPCDictionary request(message);
                XPCDictionary reply;
                state->answer(request, reply);
                request.reply(reply);
                std::lock_guard lock(state->mutex);
                state->received.push_back(request);
                state->changed.notify_all();
            });
            xpc_connection_activate(peer);
        });
        xpc_connection_activate(listener.get());
    }
    ~FakeService() { xpc_connection_cancel(listener.get()); }

    // Waits until `count` messages have arrived (at most FUSEPeer's failure timeout).
    std::vector<XPCDictionary> waitForMessages(std::size_t count)
    {
        std::unique_lock lock(state->mutex);
        state->changed.wait_for(lock, FUSEPeer::failureTimeout, [&] { return state->received.size() >= count; });
        return state->received;
    }

private:
    struct State {
        Answer answer;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<XPCDictionary> received;
    };
    std::shared_ptr<State> state;
    XPCObject listener;
};

// Host options under which anything the host reports fails the test, a reply that never comes
// included (the hang guard turns it into a failure instead of a test that hangs).
inline FSKit::HostOptions failOnHostMessages()
{
    return FSKit::HostOptions{[](const std::string& message) { ADD_FAILURE() << "host: " << message; },
                              std::chrono::seconds(60)};
}

// Closes the volume's channel, if it has one, as a deactivation would: an open channel keeps its
// transport reading.
inline void closeChannel(const std::shared_ptr<Volume>& volume)
{
    if (auto channel = volume ? volume->channel() : nullptr) {
        try {
            Concurrency::blockOn(channel->close());
        } catch (...) {
        }
    }
}

// Where the attribute record sits in the payload of an entry reply and of an attribute reply.
inline constexpr std::size_t entryAttributes = offsetof(CVChannel::fuse_entry_out, attr);
inline constexpr std::size_t replyAttributes = offsetof(CVChannel::fuse_attr_out, attr);

// A volume loaded against the peer double serving an in-memory tree (dir/inner, file, link under
// the root), driven through the in-process host; the daemon's service is played by this process.
class LoadedVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
        ::setenv("CV_LOG_PRIVATE", "1", 1);
        dirNode = tree.add(1, "dir", MemoryTree::Kind::directory);
        tree.add(dirNode, "inner", MemoryTree::Kind::file, "inner");
        fileNode = tree.add(1, "file", MemoryTree::Kind::file, "hello");
        linkNode = tree.add(1, "link", MemoryTree::Kind::symlink, "file");
        tree.serve(peer());
        volume = Concurrency::blockOn(
            Volume::init(std::make_shared<ScriptedDevice>(512, std::vector<ScriptedDevice::Read>{{512}}), peered.connector()));
        host.emplace(std::shared_ptr<FSKit::FSVolume>(volume), failOnHostMessages());
    }

    void TearDown() override
    {
        host.reset();
        closeChannel(volume);
    }

    FUSEPeer& peer() { return *peered.peer; }

    template <class T>
    FSKit::FSResult<T> await(const FSKit::HostReply<T>& reply)
    {
        return Concurrency::blockOn(reply.value());
    }

    std::shared_ptr<Item> root()
    {
        auto result = await(host->activate());
        EXPECT_TRUE(result.has_value());
        return result ? std::dynamic_pointer_cast<Item>(*result) : nullptr;
    }

    std::shared_ptr<Item> lookup(const std::shared_ptr<Item>& directory, const std::string& name)
    {
        auto result = await(host->lookup(directory, FSKit::FSFileName::initWithString(name)));
        EXPECT_TRUE(result.has_value()) << name;
        return result ? std::dynamic_pointer_cast<Item>(result->item) : nullptr;
    }

    // One bad reply: the next request of `opcode` that `applies` picks is answered as the tree
    // would (with the tree's effects), but with the attribute record at `offset` of the answer
    // changed by `change`. Every other request of the opcode gets the tree's own answer.
    void alterOnce(std::uint32_t opcode, std::size_t offset, std::function<void(CVChannel::fuse_attr&)> change,
                   std::function<bool(const FUSEPeer::ReceivedRequest&)> applies = [](const FUSEPeer::ReceivedRequest&) { return true; })
    {
        auto pending = std::make_shared<std::atomic<bool>>(true);
        peer().setHandler(opcode, [this, offset, change = std::move(change), applies = std::move(applies),
                                   pending](const FUSEPeer::ReceivedRequest& request) {
            auto response = tree.answer(request);
            if (response.headerError != 0 || !applies(request) || !pending->exchange(false)) {
                return response;
            }
            CVTestSupport::Bytes payload = *response.payload;
            if (payload.size() < offset + sizeof(CVChannel::fuse_attr)) {
                ADD_FAILURE() << "no attribute record at " << offset << " in a reply of " << payload.size() << " bytes";
                return response;
            }
            CVChannel::fuse_attr attr;
            std::memcpy(&attr, payload.data() + offset, sizeof attr);
            change(attr);
            std::memcpy(payload.data() + offset, &attr, sizeof attr);
            return FUSEPeer::Response::reply(std::move(payload));
        });
    }

    // The double's lookup ledger balances: on every node it counted, what the volume has not
    // forgotten is what the store still holds, and no FORGET gave back more than was counted.
    void expectLedgerBalanced()
    {
        std::map<std::uint64_t, std::int64_t> held;
        for (const auto& [node, entry] : tree.ledger()) {
            if (const auto count = volume->itemStore().lookups(CVFSModule::itemID(node)); count && *count != 0) {
                held[node] = *count;
            }
        }
        EXPECT_EQ(tree.waitForOutstanding(held), held) << "lookups the process counted, less the FORGETs, by node";
        EXPECT_EQ(tree.ledgerFaults(), std::vector<std::string>{});
    }

    CVTestProcess::TemporaryDirectory directory;
    MemoryTree tree;
    PeeredChannel peered;
    std::uint64_t dirNode = 0;
    std::uint64_t fileNode = 0;
    std::uint64_t linkNode = 0;
    std::shared_ptr<Volume> volume;
    std::optional<FSKit::InProcessHost> host;
};

// A request as the peer would have received it, for asking a double what it would answer.
inline FUSEPeer::ReceivedRequest synthetic(std::uint32_t opcode, std::uint64_t node, const CVTestSupport::Bytes& body)
{
    FUSEPeer::ReceivedRequest request{};
    request.header.len = static_cast<std::uint32_t>(sizeof(CVChannel::fuse_in_header) + body.size());
    request.header.opcode = opcode;
    request.header.nodeid = node;
    request.bytes = CVTestSupport::bytesOf(request.header);
    request.bytes.insert(request.bytes.end(), body.begin(), body.end());
    return request;
}

} // namespace CVFSModuleTest
