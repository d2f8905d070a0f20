#include "RouteTestSupport.hpp"

#include "Common/BuildConfig.hpp"
#include "Platform/CodeSigning/ExecutableHash.hpp"
#include "Platform/CodeSigning/TrustStore.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "XPC/Error.hpp"
#include "XPC/Extensions/JSONDecoder.hpp"
#include "XPC/Extensions/JSONEncoder.hpp"
#include "XPC/XPCClient.hpp"
#include "XPC/XPCServer.hpp"
#include "tests/support/ServiceClient.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

// The route-keyed server in a process of its own, as the services would run it (a Mach service with
// a peer requirement, run() on the main thread), and the client in this one. The server process is
// this test program started again with CV_ROUTE_TEST_SERVICE naming the service to serve.
namespace {

using namespace std::chrono_literals;
using Concurrency::blockOn;
using Concurrency::Task;
using CVXPC::ConnectionError;
using CVXPC::XPCClient;
using CVXPC::XPCRoute;
using CVXPC::XPCServer;

constexpr const char* serviceVariable = "CV_ROUTE_TEST_SERVICE";
constexpr const char* clientIdentifier = "org.corvane.tests.route-client";

const XPCRoute<void, std::int64_t> transactionsRoute{"transactions"};
const XPCRoute<void, std::int64_t> heldRoute{"held"};
const XPCRoute<void, std::int64_t> releaseRoute{"release"};

std::string requirement()
{
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(CVCommon::teamIdentifier) +
           "\" and identifier \"" + clientIdentifier + "\"";
}

// --- the server process --------------------------------------------------------------------------

// "held" requests wait for a "release" request, which itself waits until a "held" request waits and
// then reports the transactions open at that moment.
struct Release {
    std::mutex mutex;
    std::vector<Concurrency::Continuation<void>> held;
    std::vector<Concurrency::Continuation<void>> releasers;
};

Release& release()
{
    static Release shared;
    return shared;
}

Task<std::int64_t> transactions()
{
    co_return CVPlatformXPC::transactionCount();
}

Task<std::int64_t> held()
{
    co_await Concurrency::withContinuation<void>([](Concurrency::Continuation<void> continuation) {
        std::lock_guard lock(release().mutex);
        release().held.push_back(std::move(continuation));
        for (const auto& releaser : release().releasers) {
            releaser.resume();
        }
        release().releasers.clear();
    });
    co_return 1;
}

Task<std::int64_t> releaseHeld()
{
    co_await Concurrency::withContinuation<void>([](Concurrency::Continuation<void> continuation) {
        std::lock_guard lock(release().mutex);
        if (release().held.empty()) {
            release().releasers.push_back(std::move(continuation));
        } else {
            continuation.resume();
        }
    });
    std::lock_guard lock(release().mutex);
    const std::int64_t open = CVPlatformXPC::transactionCount();
    for (const auto& waiting : release().held) {
        waiting.resume();
    }
    release().held.clear();
    co_return open;
}

// In the server process, serving takes the place of the tests.
// In the server process, serving takes the place of the tests: CV_ROUTE_TEST_SERVICE says which kind
// of server, a Mach service of the given name with the peer requirement ("mach:NAME") or the XPC
// service named by CV_XPC_SERVICE_NAME ("xpc").
class ServerProcess : public testing::Environment {
public:
    void SetUp() override
    {
        const char* kind = std::getenv(serviceVariable);
        if (kind == nullptr) {
            return;
        }
        const std::string_view text(kind);
        auto server = text.starts_with("mach:") ? XPCServer::launchService(std::string(text.substr(5)), requirement())
                                                : XPCServer::xpcService();
        server.registerRoute(transactionsRoute, transactions);
        server.registerRoute(heldRoute, held);
        server.registerRoute(releaseRoute, releaseHeld);
        server.run();
    }
};

[[maybe_unused]] testing::Environment* const serverProcess = testing::AddGlobalTestEnvironment(new ServerProcess);

// --- the client side -----------------------------------------------------------------------------

// Records this test program in the trust store under `identifier`.
void sign(const std::filesystem::path& store, const std::string& identifier)
{
    const int executable = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(executable, 0);
    const std::string hash = CVPlatformCodeSigning::executableHash(executable);
    ::close(executable);
    CVPlatformCodeSigning::TrustStore(store).add(hash, {std::string(CVCommon::teamIdentifier), identifier});
}

// One request on a client connection of its own, made directly on the XPC interface so that the
// test sees when the server closes the connection: that is after the request's transaction ended.
// The request is queued before the connection is made, so it is waiting whatever the server does
// with the connection as soon as it has it.
class Exchange {
public:
    explicit Exchange(const std::string& service)
        : connection(XPCObject::adopting(xpc_connection_create_mach_service(service.c_str(), nullptr, 0)))
    {
        xpc_connection_set_event_handler(connection.get(), [state = state](xpc_object_t event) {
            // A Mach-service client sees the server's closing as an interruption.
            state->put(event == XPC_ERROR_CONNECTION_INTERRUPTED ? "closed" : "other event");
        });
    }

    ~Exchange() { xpc_connection_cancel(connection.get()); }

    void sendWithReply(const char* route)
    {
        xpc_connection_send_message_with_reply(
            connection.get(), request(route).get(), nullptr, [state = state](xpc_object_t reply) {
                if (xpc_get_type(reply) != XPC_TYPE_DICTIONARY) {
                    state->put(reply == XPC_ERROR_CONNECTION_INTERRUPTED ? "interrupted" : "no reply");
                    return;
                }
                state->put("reply", XPCObject::retaining(xpc_dictionary_get_value(reply, "message")));
            });
        xpc_connection_resume(connection.get());
    }

    // The next event: "reply", "interrupted" (the request failed as the server went away), "no
    // reply" (any other failure), "closed" or "other event"; nothing after 30 s.
    std::optional<std::string> next()
    {
        std::unique_lock lock(state->mutex);
        if (!state->changed.wait_for(lock, 30s, [this] { return !state->events.empty(); })) {
            return std::nullopt;
        }
        auto event = std::move(state->events.front());
        state->events.pop_front();
        return event;
    }

    // The "message" of the reply, once next() has given "reply".
    XPCObject replyMessage() const
    {
        std::lock_guard lock(state->mutex);
        return state->message;
    }

private:
    // Shared with the handlers, which may still run while the exchange goes away.
    struct State {
        void put(std::string event, XPCObject replyMessage = {})
        {
            std::lock_guard lock(mutex);
            if (replyMessage) {
                message = std::move(replyMessage);
            }
            events.push_back(std::move(event));
            changed.notify_all();
        }

        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> events;
        XPCObject message;
    };

    static XPCObject request(const char* route)
    {
        return CVXPC::packRequest(CVXPC::JSONEncoder().encode(std::string(route)), {});
    }

    std::shared_ptr<State> state = std::make_shared<State>();
    XPCObject connection;
};

class RouteServerProcess : public testing::Test {
protected:
    // Starts this program again as a server of that kind, with this test's settings and `extra`
    // variables, and waits until it serves `name`.
    void startServer(const std::string& kind, std::vector<std::string> extra = {})
    {
        const std::string program = "/proc/self/exe";
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter = "--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name();
        std::vector<std::string> environment = std::move(extra);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        environment.push_back(std::string(serviceVariable) + "=" + kind);
        std::vector<char*> arguments = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        std::vector<char*> variables;
        for (auto& variable : environment) {
            variables.push_back(variable.data());
        }
        variables.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&server, program.c_str(), nullptr, nullptr, arguments.data(), variables.data()), 0);
        ASSERT_TRUE(CVTestSupport::waitForService(name));
    }

    // A Mach service whose requirement this program meets.
    void startMachService()
    {
        sign(settings.trustStore(), clientIdentifier);
        startServer("mach:" + name);
    }

    void TearDown() override
    {
        if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
    }

    // Ends the server process and gives the signal that ended it (0 if it ended otherwise).
    int stopServer()
    {
        ::kill(server, SIGTERM);
        int status = 0;
        ::waitpid(std::exchange(server, 0), &status, 0);
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    // The server's open transactions, counted while it serves this very request; returns once the
    // request's own transaction has ended.
    // Sends a request for `route` on a connection of its own and gives the number it is answered
    // with, once the server has closed the connection (its transaction has ended by then).
    std::int64_t exchangeNumber(const char* route)
    {
        Exchange exchange(name);
        exchange.sendWithReply(route);
        EXPECT_EQ(exchange.next(), "reply");
        EXPECT_EQ(exchange.next(), "closed");
        return CVXPC::JSONDecoder().decode<std::int64_t>(exchange.replyMessage().get());
    }

    RouteTest::Settings settings;
    std::string name = "org.corvane.tests.route-server-" + std::to_string(::getpid());
    pid_t server = 0;
};

TEST_F(RouteServerProcess, ServesEachRequestInItsOwnTransactionUntilStopped)
{
    startMachService();
    // The count includes the request that reads it.
    EXPECT_EQ(exchangeNumber("transactions"), 1);

    Exchange held(name);
    held.sendWithReply("held");
    // Read while the held request waits: its transaction and the release request's own.
    EXPECT_EQ(exchangeNumber("release"), 2);
    EXPECT_EQ(held.next(), "reply");
    EXPECT_EQ(held.next(), "closed");
    EXPECT_EQ(exchangeNumber("transactions"), 1);

    // run() never returned: the process was still serving when it was stopped.
    EXPECT_EQ(stopServer(), SIGTERM);
}

TEST_F(RouteServerProcess, TheBuiltInVersionRouteAnswersAcrossProcesses)
{
    startMachService();
    // This test program carries no bundle information.
    EXPECT_EQ(blockOn(XPCClient::machService(name).send(XPCServer::versionRoute)), -1);
}

TEST_F(RouteServerProcess, APeerOutsideTheRequirementIsRefused)
{
    startMachService();
    sign(settings.trustStore(), "org.corvane.tests.someone-else");
    {
        // The server closes the connection without reading it.
        Exchange refused(name);
        refused.sendWithReply("transactions");
        EXPECT_EQ(refused.next(), "interrupted");
        EXPECT_EQ(refused.next(), "closed");
    }
    // Admitted again, it is served.
    sign(settings.trustStore(), clientIdentifier);
    EXPECT_EQ(exchangeNumber("transactions"), 1);
}

TEST_F(RouteServerProcess, AnXPCServiceServesEveryPeer)
{
    // Nothing is signed: the trust store does not even exist.
    startServer("xpc", {"CV_XPC_SERVICE_NAME=" + name});
    EXPECT_EQ(blockOn(XPCClient::xpcService(name).send(transactionsRoute)), 1);
    // Without the built-in route.
    try {
        (void)blockOn(XPCClient::xpcService(name).send(XPCServer::versionRoute));
        ADD_FAILURE() << "an XPC service answered \"version\"";
    } catch (const ConnectionError& error) {
        EXPECT_EQ(error, ConnectionError(ConnectionError::invalidConnection));
    }
}

// --- start-up failures ---------------------------------------------------------------------------

TEST(RouteServerDeathTest, ARequirementThatDoesNotParseStopsTheServer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The requirement is refused before anything is bound.
    EXPECT_DEATH(XPCServer::machService("org.corvane.tests.bad-requirement", "identifier").start(),
                 "Failed to set XPC peer code signing requirement");
}

TEST(RouteServerDeathTest, RunIsForTheMainThreadOnly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto server = XPCServer::xpcService();
            std::thread([&server] { server.run(); }).join();
        },
        "XPCServer.run\\(\\) must be called on the main thread");
}

} // namespace
