// Sending on a platform session with a deadline, against a Mach service served in this process,
// with the deadline on a manual clock.

#include "Foundation/Extensions/XPCSession.hpp"

#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/ManualClock.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Concurrency::ManualClock;

// A Mach service in this process. Each request's "Mode" says what it does with it: "reply" answers
// at once, "hold" keeps it until release(), "close" ends the connection without an answer.
class TestService {
public:
    explicit TestService(const std::string& name)
        : listener(XPCObject::adopting(xpc_connection_create_mach_service(name.c_str(), nullptr,
                                                                          XPC_CONNECTION_MACH_SERVICE_LISTENER)))
    {
        // The peers' handlers may outlive this object; they share only the state.
        xpc_connection_set_event_handler(listener.get(), [state = state](xpc_object_t peer) {
            if (xpc_get_type(peer) != XPC_TYPE_CONNECTION) {
                return;
            }
            {
                std::lock_guard lock(state->mutex);
                ++state->peers;
            }
            xpc_connection_set_event_handler(peer, [state, peer](xpc_object_t request) { receive(*state, peer, request); });
            xpc_connection_activate(peer);
        });
        xpc_connection_activate(listener.get());
    }

    ~TestService() { xpc_connection_cancel(listener.get()); }

    // Blocks until `count` requests have arrived in all.
    void waitForArrivals(int count)
    {
        std::unique_lock lock(state->mutex);
        ASSERT_TRUE(state->changed.wait_for(lock, 30s, [&] { return state->arrivals >= count; }));
    }

    // Blocks until every peer connection has ended, so that none is still being torn down when the
    // test process exits (the leak checker would report it).
    void waitForPeersEnded()
    {
        std::unique_lock lock(state->mutex);
        ASSERT_TRUE(state->changed.wait_for(lock, 30s, [&] { return state->endedPeers == state->peers; }));
    }

    // Answers the held requests.
    void release()
    {
        std::vector<XPCObject> requests;
        {
            std::lock_guard lock(state->mutex);
            requests.swap(state->held);
        }
        for (auto& request : requests) {
            answer(request.get());
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int arrivals = 0;
        int peers = 0;
        int endedPeers = 0;
        std::vector<XPCObject> held;
    };

    static void answer(xpc_object_t request)
    {
        auto reply = XPCObject::adopting(xpc_dictionary_create_reply(request));
        if (const char* value = xpc_dictionary_get_string(request, "Value")) {
            xpc_dictionary_set_string(reply.get(), "Echo", value);
        }
        xpc_connection_send_message(xpc_dictionary_get_remote_connection(request), reply.get());
    }

    static void receive(State& state, xpc_connection_t peer, xpc_object_t request)
    {
        if (xpc_get_type(request) != XPC_TYPE_DICTIONARY) {
            // The connection's last event.
            std::lock_guard lock(state.mutex);
            ++state.endedPeers;
            state.changed.notify_all();
            return;
        }
        const std::string mode = xpc_dictionary_get_string(request, "Mode");
        if (mode == "reply") {
            answer(request);
        } else if (mode == "close") {
            // A cancelled connection gets no further event: it ends here.
            xpc_connection_cancel(peer);
        }
        std::lock_guard lock(state.mutex);
        if (mode == "close") {
            ++state.endedPeers;
        }
        if (mode == "hold") {
            state.held.push_back(XPCObject::retaining(request));
        }
        ++state.arrivals;
        state.changed.notify_all();
    }

    std::shared_ptr<State> state = std::make_shared<State>();
    XPCObject listener;
};

XPCDictionary message(const std::string& mode, const std::string& value = "")
{
    XPCDictionary dictionary;
    dictionary.set<std::string>("Mode", mode);
    if (!value.empty()) {
        dictionary.set<std::string>("Value", value);
    }
    return dictionary;
}

// A service directory of the test's own, set before the service and the session are made: test
// processes run in parallel and must not meet in the default directory.
struct ServiceDirectory {
    ServiceDirectory() { ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1); }

    CVTestProcess::TemporaryDirectory directory;
};

class XPCSessionSendTest : public ::testing::Test {
protected:

    ~XPCSessionSendTest() override
    {
        session->cancel("done");
        service.waitForPeersEnded();
    }

    Concurrency::TaskHandle<XPCDictionary> start(XPCDictionary dictionary, ManualClock::Instant deadline,
                                                 CVFoundation::XPCReplyFuture::OnTimeout onTimeout = {})
    {
        return Concurrency::spawn(
            [session = session, dictionary, deadline, clock = clock, onTimeout = std::move(onTimeout)]() mutable {
                return CVFoundation::send<ManualClock>(session, dictionary, deadline, std::nullopt, clock,
                                                       std::move(onTimeout));
            });
    }

    static XPCDictionary result(const Concurrency::TaskHandle<XPCDictionary>& task)
    {
        return Concurrency::blockOn(task.value());
    }

    ServiceDirectory services;
    std::string name = "test.session-send";
    TestService service{name};
    std::shared_ptr<XPCSession> session = XPCSession::init(name);
    ManualClock clock;
};

TEST_F(XPCSessionSendTest, AReplyBeforeTheDeadlineIsReturnedAndTheTimerStops)
{
    auto reply = result(start(message("reply", "hello"), clock.now() + 10s));
    EXPECT_EQ(reply.get<std::string>("Echo"), "hello");
    Concurrency::waitForIdle();
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST_F(XPCSessionSendTest, AFailedExchangeThrowsTheSessionsError)
{
    auto task = start(message("close"), clock.now() + 10s);
    EXPECT_THROW(result(task), XPCRichError);
}

struct Timeout {
    const char* name;
    // Makes the onTimeout handler (or none).
    CVFoundation::XPCReplyFuture::OnTimeout (*make)();
    // Checks what the call ended with.
    void (*check)(const Concurrency::TaskHandle<XPCDictionary>&);
};

void PrintTo(const Timeout& c, std::ostream* stream) { *stream << c.name; }

class XPCSessionTimeoutTest : public XPCSessionSendTest, public ::testing::WithParamInterface<Timeout> {};

const Timeout timeouts[] = {
    {"WithoutHandler", [] { return CVFoundation::XPCReplyFuture::OnTimeout(); },
     [](const Concurrency::TaskHandle<XPCDictionary>& task) {
         EXPECT_THROW(Concurrency::blockOn(task.value()), Concurrency::CancellationError);
     }},
    {"WithAHandlerThatAnswers",
     [] {
         return CVFoundation::XPCReplyFuture::OnTimeout([] {
             XPCDictionary instead;
             instead.set<std::string>("Echo", "instead");
             return instead;
         });
     },
     [](const Concurrency::TaskHandle<XPCDictionary>& task) {
         EXPECT_EQ(Concurrency::blockOn(task.value()).get<std::string>("Echo"), "instead");
     }},
    {"WithAHandlerThatThrows",
     [] {
         return CVFoundation::XPCReplyFuture::OnTimeout(
             []() -> XPCDictionary { throw std::runtime_error("timed out"); });
     },
     [](const Concurrency::TaskHandle<XPCDictionary>& task) {
         EXPECT_THROW(Concurrency::blockOn(task.value()), std::runtime_error);
     }},
};

INSTANTIATE_TEST_SUITE_P(OnTimeout, XPCSessionTimeoutTest, ::testing::ValuesIn(timeouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(XPCSessionTimeoutTest, TheDeadlineEndsTheWaitAndALateReplyChangesNothing)
{
    auto task = start(message("hold", "late"), clock.now() + 10s, GetParam().make());
    service.waitForArrivals(1);
    clock.advance(10s - 1ns);
    Concurrency::waitForIdle();
    EXPECT_FALSE(task.isFinished());

    clock.advance(1ns);
    GetParam().check(task);

    // The reply arrives after the wait has ended; the session stays usable.
    service.release();
    auto next = result(start(message("reply", "next"), clock.now() + 10s));
    EXPECT_EQ(next.get<std::string>("Echo"), "next");
}

TEST_P(XPCSessionTimeoutTest, CancellingTheWaitingTaskEndsTheWait)
{
    auto task = start(message("hold", "cancelled"), clock.now() + 10s, GetParam().make());
    service.waitForArrivals(1);
    Concurrency::waitForIdle();
    task.cancel();
    GetParam().check(task);
    service.release();
}

TEST_F(XPCSessionSendTest, ADeadlineAlreadyPastStillSendsTheMessage)
{
    auto task = start(message("hold", "past"), clock.now());
    EXPECT_THROW(result(task), Concurrency::CancellationError);
    service.waitForArrivals(1);
    service.release();
}

} // namespace
