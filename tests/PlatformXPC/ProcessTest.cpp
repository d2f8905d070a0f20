// The layer between real processes: services and clients, an endpoint relayed through a second
// process, descriptors, a service that dies, delivery before cancel and before exit, and refused
// peers.

#include "ChildProcess.hpp"
#include "LocalService.hpp"
#include "TestEnvironment.hpp"

#include "Platform/XPC/Internal/PeerCheck.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using namespace XPCTestEnvironment;

// A helper serving name, ready once it says so.
std::unique_ptr<ChildProcess> startService(const std::string& role, const std::string& name) {
    auto child = std::make_unique<ChildProcess>(helperPath(), std::vector<std::string>{role, name});
    auto line = child->readLine();
    if (line != "ready") {
        ADD_FAILURE() << "helper " << role << " did not start: " << line.value_or("<no output>");
    }
    return child;
}

void replyWithPid(xpc_connection_t peer, xpc_object_t message) {
    if (xpc_object_t reply = xpc_dictionary_create_reply(message)) {
        xpc_dictionary_set_int64(reply, "pid", ::getpid());
        xpc_connection_send_message(peer, reply);
        xpc_release(reply);
    }
}

TEST(Processes, AServiceProcessAnswersAClientProcess) {
    // The helper serves, this process asks.
    auto name = uniqueServiceName("echo");
    auto service = startService("service", name);
    auto client = LocalClient::toService(name);
    auto reply = client.request(makeMessage("echo", 5).get())->take();
    ASSERT_TRUE(reply);
    ASSERT_EQ(xpc_get_type(reply->get()), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(xpc_dictionary_get_int64(reply->get(), "pid"), service->pid());
    EXPECT_EQ(xpc_dictionary_get_int64(reply->get(), "value"), 5);
    EXPECT_EQ(xpc_connection_get_pid(client.connection.get()), service->pid());

    // This process serves, the helper asks.
    auto ownName = uniqueServiceName("served-here");
    LocalService local(ownName, replyWithPid);
    ChildProcess helperClient(helperPath(), {"client", ownName});
    EXPECT_EQ(helperClient.readLine(), "reply " + std::to_string(::getpid()));
    auto peer = local.peers().take();
    ASSERT_TRUE(peer);
    EXPECT_EQ(xpc_connection_get_pid(peer->get()), helperClient.pid());
}

// An activated connection whose last reference is gone lives on, held by the layer alone, until
// it ends: the state of every peer a service does not retain, and of a cancelled connection until
// the layer has seen the cancel. At exit that is no leak. The helper exits in that state; in the
// sanitizer build its exit runs the leak checker, told to look at globals and the heap only, so
// that nothing a thread happens to have left on its stack can make the connection look reachable.
TEST(Processes, AConnectionHeldOnlyByTheLayerIsNoLeakAtExit) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the leak checker of the AddressSanitizer build";
#else
    auto name = uniqueServiceName("unretained");
    LocalService local(name, replyWithPid);
    ChildProcess helper("/usr/bin/env", {"ASAN_OPTIONS=detect_leaks=1", "LSAN_OPTIONS=use_stacks=0:use_registers=0",
                                         helperPath(), "release-client", name});
    EXPECT_EQ(helper.readLine(), "reply " + std::to_string(::getpid()));
    int status = helper.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
#endif
}

// Waits (on file-system events, with a failure guard) until the service name appears: a listener
// puts its socket there only once it is listening.
bool waitForServiceName(const std::string& name) {
    auto directory = std::filesystem::path(std::getenv("CV_XPC_SERVICE_DIR"));
    int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, directory.c_str(), IN_MOVED_TO | IN_CREATE);
    bool present = std::filesystem::exists(directory / name);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!present && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{watch, POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) {
            continue;
        }
        alignas(inotify_event) char buffer[4096];
        ssize_t length = ::read(watch, buffer, sizeof buffer);
        for (ssize_t offset = 0; offset < length;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
            present = present || (event->len > 0 && name == event->name);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    return present;
}

TEST(Processes, AnXPCServiceRunsUnderXPCMain) {
    auto name = uniqueServiceName("xpc-main");
    ChildProcess service(helperPath(), {"xpc-service", name});
    ASSERT_TRUE(waitForServiceName(name));
    LocalClient client(XPCObject::adopting(xpc_connection_create(name.c_str(), nullptr)));
    xpc_connection_activate(client.connection.get());
    auto reply = client.request(makeMessage("echo", 1).get())->take();
    ASSERT_TRUE(reply);
    ASSERT_EQ(xpc_get_type(reply->get()), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(xpc_dictionary_get_int64(reply->get(), "pid"), service.pid());
}

TEST(Processes, AnEndpointRelayedThroughASecondProcessReachesTheFirst) {
    auto relayName = uniqueServiceName("relay");
    auto relay = startService("service", relayName);
    auto owner = startService("anonymous-service", relayName);

    auto relayClient = LocalClient::toService(relayName);
    auto fetched = relayClient.request(makeMessage("fetch-endpoint").get())->take();
    ASSERT_TRUE(fetched);
    xpc_object_t endpoint = xpc_dictionary_get_value(fetched->get(), "endpoint");
    ASSERT_EQ(xpc_get_type(endpoint), XPC_TYPE_ENDPOINT);

    LocalClient client(XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint)));
    xpc_connection_activate(client.connection.get());
    auto reply = client.request(makeMessage("echo", 7).get())->take();
    ASSERT_TRUE(reply);
    ASSERT_EQ(xpc_get_type(reply->get()), XPC_TYPE_DICTIONARY);
    EXPECT_EQ(xpc_dictionary_get_int64(reply->get(), "pid"), owner->pid());
    EXPECT_NE(owner->pid(), relay->pid());
}

TEST(Processes, ADescriptorIsPassedAndReadTwice) {
    auto name = uniqueServiceName("descriptors");
    auto service = startService("service", name);
    auto client = LocalClient::toService(name);

    auto path = directory() / ("file-" + name);
    std::ofstream(path) << "descriptor content";
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    auto message = makeMessage("read-fd");
    xpc_dictionary_set_fd(message.get(), "file", file);
    ::close(file);
    auto reply = client.request(message.get())->take();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(xpc_dictionary_get_bool(reply->get(), "distinct"));
    EXPECT_STREQ(xpc_dictionary_get_string(reply->get(), "first"), "descriptor content");
    EXPECT_STREQ(xpc_dictionary_get_string(reply->get(), "second"), "descriptor content");

    // And the other way: a pipe made by the service, its writer closed there.
    auto piped = client.request(makeMessage("make-pipe").get())->take();
    ASSERT_TRUE(piped);
    int reader = xpc_dictionary_dup_fd(piped->get(), "fd");
    ASSERT_GE(reader, 0);
    char buffer[64];
    ssize_t length = ::read(reader, buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), "through the pipe");
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
}

TEST(Processes, AServiceThatExitsWithoutReplyingFailsTheReplyOnce) {
    auto name = uniqueServiceName("exits");
    auto service = startService("service", name);
    auto client = LocalClient::toService(name);
    std::atomic<int> calls{0};
    auto replies = std::make_shared<Mailbox<XPCObject>>();
    xpc_connection_send_message_with_reply(client.connection.get(), makeMessage("exit").get(), nullptr,
                                           [&calls, replies](xpc_object_t reply) {
                                               ++calls;
                                               replies->put(XPCObject::retaining(reply));
                                           });
    auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get(), XPC_ERROR_CONNECTION_INTERRUPTED);
    auto event = client.events->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->get(), XPC_ERROR_CONNECTION_INTERRUPTED);
    int status = service->wait();
    EXPECT_TRUE(WIFEXITED(status));

    // The connection stays ended: a later send fails as the one before it did, whether or not the
    // end was seen first. Its handler runs after any stray second call would have.
    auto later = client.request(makeMessage("echo").get())->take();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->get(), XPC_ERROR_CONNECTION_INTERRUPTED);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(client.events->size(), 0u);
}

TEST(Processes, MessagesSentJustBeforeCancelReachTheOtherProcess) {
    constexpr int count = 60;
    // The helper sends and cancels; this process receives.
    auto name = uniqueServiceName("sent-before-cancel");
    auto order = std::make_shared<Mailbox<std::int64_t>>();
    LocalService local(name, [order](xpc_connection_t, xpc_object_t message) {
        order->put(xpc_dictionary_get_int64(message, "value"));
    });
    ChildProcess sender(helperPath(), {"send-then-cancel", name, std::to_string(count)});
    EXPECT_EQ(sender.readLine(), "cancelled");
    for (int value = 0; value < count; ++value) {
        auto received = order->take();
        ASSERT_TRUE(received) << "message " << value << " lost";
        ASSERT_EQ(*received, value);
    }
    sender.closeInput();
    sender.wait();

    // This process sends and cancels; the helper receives.
    auto serviceName = uniqueServiceName("receives");
    auto service = startService("service", serviceName);
    auto client = LocalClient::toService(serviceName);
    for (int value = 0; value < count; ++value) {
        xpc_connection_send_message(client.connection.get(), makeMessage("record", value).get());
    }
    xpc_connection_cancel(client.connection.get());
    for (int value = 0; value < count; ++value) {
        ASSERT_EQ(service->readLine(), "recorded " + std::to_string(value));
    }
}

TEST(Processes, PeersFailingTheRequirementAreRefusedBeforeAnyHandler) {
    prepareTrustStore();
    auto name = uniqueServiceName("guarded");
    auto requirement = requirementFor(helperIdentifier);
    LocalService guarded(name, replyWithPid, {.requirement = requirement.c_str()});
    struct Case {
        const char* what;
        std::string program;
    };
    const Case refused[] = {
        {"an executable not in the trust store", unsignedPath()},
        {"an executable signed under another identifier", impostorPath()},
    };
    for (const Case& testCase : refused) {
        SCOPED_TRACE(testCase.what);
        ChildProcess client(testCase.program, {"client", name});
        // The client's request is already waiting when the listener decides and closes, so the
        // refusal reaches it as the end of a connection that was made.
        EXPECT_EQ(client.readLine(), "error <error: Connection interrupted>");
        client.wait();
        EXPECT_EQ(guarded.peers().size(), 0u);
        EXPECT_EQ(guarded.events().size(), 0u);
    }
    ChildProcess admitted(helperPath(), {"client", name});
    EXPECT_EQ(admitted.readLine(), "reply " + std::to_string(::getpid()));
    EXPECT_EQ(guarded.peers().size(), 1u);
    auto first = guarded.events().take();
    ASSERT_TRUE(first);
    EXPECT_STREQ(xpc_dictionary_get_string(first->get(), "op"), "echo");
}

// Holds the first peer check that starts until released (or the scope ends), and says which
// process that check is about; every other check goes on.
class HeldFirstCheck {
public:
    HeldFirstCheck() {
        CVPlatformXPC::setPeerCheckHook([state = state_](int pid) {
            if (!state->claimed.exchange(true)) {
                state->entered.put(pid);
                state->released.take();
            }
        });
    }
    ~HeldFirstCheck() {
        release();
        CVPlatformXPC::setPeerCheckHook(nullptr);
    }
    std::optional<int> heldProcess() { return state_->entered.take(); }
    void release() { state_->released.put(true); }

private:
    struct State {
        std::atomic<bool> claimed{false};
        Mailbox<int> entered;
        Mailbox<bool> released;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The peers whose check a test holds: one the service admits, one it turns away.
struct HeldPeerCase {
    const char* what;
    std::string program;
    bool admitted;
};

std::vector<HeldPeerCase> heldPeerCases() {
    return {
        {"a trusted peer", helperPath(), true},
        {"a peer not in the trust store", unsignedPath(), false},
    };
}

TEST(Processes, APeerStillBeingCheckedHoldsUpNoOtherPeer) {
    prepareTrustStore();
    for (const HeldPeerCase& testCase : heldPeerCases()) {
        SCOPED_TRACE(testCase.what);
        auto name = uniqueServiceName("admission");
        auto requirement = requirementFor(helperIdentifier);
        LocalService guarded(name, replyWithPid, {.requirement = requirement.c_str()});
        HeldFirstCheck check;
        ChildProcess held(testCase.program, {"client", name});
        ASSERT_EQ(check.heldProcess(), held.pid());

        // While that check is held, a trusted peer is admitted and served.
        ChildProcess other(helperPath(), {"client", name});
        EXPECT_EQ(other.readLine(), "reply " + std::to_string(::getpid()));
        EXPECT_EQ(other.wait(), 0);
        // The held peer has connected and sent its request, but is no peer yet: nothing of it can
        // have been delivered.
        EXPECT_EQ(guarded.peers().size(), 1u);

        check.release();
        if (testCase.admitted) {
            EXPECT_EQ(held.readLine(), "reply " + std::to_string(::getpid()));
            EXPECT_EQ(guarded.peers().size(), 2u);
        } else {
            EXPECT_EQ(held.readLine(), "error <error: Connection interrupted>");
            EXPECT_EQ(guarded.peers().size(), 1u);
        }
    }
}

// A helper running send-then-exit against name, its standard error joined to its output (where the
// layer says when its wait at exit gave up).
std::unique_ptr<ChildProcess> sendThenExit(const std::string& program, const std::string& name, bool patient) {
    std::string command = "exec \"$0\" send-then-exit \"$1\"";
    command += patient ? " patient 2>&1" : " 2>&1";
    return std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command, program, name});
}

// A message sent right before the sender exits: the service's check of the sender is held until
// the sender is in its exit, which waits until the service has decided (and, when it admitted the
// sender, read the message), so the check still finds the process. Once decided, the wait ends at
// once, not at the minute the helper allows it.
TEST(Processes, AMessageSentRightBeforeExitIsDecidedOnWhileTheSenderIsThere) {
    prepareTrustStore();
    for (const HeldPeerCase& testCase : heldPeerCases()) {
        SCOPED_TRACE(testCase.what);
        auto name = uniqueServiceName("last-words");
        auto requirement = requirementFor(helperIdentifier);
        LocalService guarded(name, nullptr, {.requirement = requirement.c_str()});
        HeldFirstCheck check;
        auto sender = sendThenExit(testCase.program, name, true);
        ASSERT_EQ(check.heldProcess(), sender->pid());
        ASSERT_EQ(sender->readLine(), "exiting");
        ASSERT_EQ(sender->readLine(), "waiting at exit");
        check.release();
        EXPECT_EQ(sender->readLine(), "exited");
        EXPECT_EQ(sender->readLine(), std::nullopt);
        EXPECT_EQ(sender->wait(), 0);
        if (testCase.admitted) {
            auto message = guarded.events().take();
            ASSERT_TRUE(message);
            ASSERT_EQ(xpc_get_type(message->get()), XPC_TYPE_DICTIONARY);
            EXPECT_STREQ(xpc_dictionary_get_string(message->get(), "op"), "record");
            EXPECT_EQ(xpc_dictionary_get_int64(message->get(), "value"), 1);
            EXPECT_EQ(guarded.peers().size(), 1u);
        } else {
            EXPECT_EQ(guarded.peers().size(), 0u);
            EXPECT_EQ(guarded.events().size(), 0u);
        }
    }
}

// A service that never takes its clients (a bound socket nobody accepts from): the sender's exit
// waits for it only up to the layer's limit, says so, and the process ends normally.
TEST(Processes, AnExitWaitsForAPeerThatNeverAnswersOnlyUpToTheLimit) {
    auto name = uniqueServiceName("deaf");
    auto path = std::filesystem::path(std::getenv("CV_XPC_SERVICE_DIR")) / name;
    int deaf = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(deaf, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    ASSERT_EQ(::bind(deaf, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(deaf, 4), 0);

    auto sender = sendThenExit(helperPath(), name, false);
    EXPECT_EQ(sender->readLine(), "exiting");
    EXPECT_EQ(sender->readLine(), "waiting at exit");
    auto gaveUp = sender->readLine();
    ASSERT_TRUE(gaveUp);
    EXPECT_NE(gaveUp->find("1 cancelled connection(s) still wait for their peer"), std::string::npos) << *gaveUp;
    EXPECT_EQ(sender->readLine(), "exited");
    EXPECT_EQ(sender->wait(), 0);
    ::close(deaf);
    ::unlink(path.c_str());
}

// A service directory whose socket paths come close to, or beyond, what a socket address holds
// (107 bytes and a NUL). The helper serves and the helper asks, both with that directory.
TEST(Processes, AServiceSocketPathIsBoundIfItFitsAndStopsTheServiceIfNot) {
    struct Case {
        std::size_t pathLength;
        bool fits;
    };
    for (const Case& testCase : {Case{101, true}, Case{102, true}, Case{107, true}, Case{108, false}, Case{160, false}}) {
        SCOPED_TRACE(testCase.pathLength);
        auto name = uniqueServiceName("long");
        std::size_t fixed = directory().native().size() + 1 + 1 + name.size(); // the two slashes
        ASSERT_LT(fixed, testCase.pathLength);
        auto serviceDirectory = directory() / std::string(testCase.pathLength - fixed, 'd');
        auto path = (serviceDirectory / name).string();
        ASSERT_EQ(path.size(), testCase.pathLength);
        std::string setting = "CV_XPC_SERVICE_DIR=" + serviceDirectory.string();

        // Standard error joins standard output, where the log line goes.
        ChildProcess service("/usr/bin/env",
                             {setting, "/bin/sh", "-c", "exec \"$0\" service \"$1\" 2>&1", helperPath(), name});
        auto line = service.readLine();
        if (testCase.fits) {
            EXPECT_EQ(line, "ready");
            ChildProcess client("/usr/bin/env", {setting, helperPath(), "client", name});
            EXPECT_EQ(client.readLine(), "reply " + std::to_string(service.pid()));
            EXPECT_EQ(client.wait(), 0);
        } else {
            ASSERT_TRUE(line);
            EXPECT_NE(line->find("Error"), std::string::npos) << *line;
            EXPECT_NE(line->find(path), std::string::npos) << *line;
            EXPECT_NE(line->find(std::to_string(testCase.pathLength) + " bytes"), std::string::npos) << *line;
            int status = service.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
        }
    }
}

} // namespace
