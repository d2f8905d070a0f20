// The operation-keyed server in a real service process: each test starts this test program again,
// running only the disabled test below, which builds the server the test asks for and runs it; the
// test talks to it over the service directory and follows its log on a pipe.

#include "XPC/XPCLegacyServer.hpp"

#include "Common/BuildConfig.hpp"
#include "Platform/CodeSigning/ExecutableHash.hpp"
#include "Platform/CodeSigning/TrustStore.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/xpc.hpp"
#include "tests/support/ServiceClient.hpp"
#include "tests/system/ChildProcess.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using CVXPC::XPCLegacyServer;
using Concurrency::Task;

// The product identifier as a string. It names the log subsystem, forms the identifiers this
// program is signed under, and goes into the default requirement.
const std::string product(CVCommon::productIdentifier);
// The default peer requirement. A peer is admitted when it is signed under the build's team
// identifier with the identifier product + ".app", which is what most tests sign this program as
// before they start the service.
const std::string admitting = "anchor apple generic and certificate leaf[subject.OU] = \"" +
                              std::string(CVCommon::teamIdentifier) + "\" and identifier \"" + product + ".app\"";

// Lines the test handlers write, in the category "test" of the product's subsystem.
const os::Logger& testLog()
{
    // A function-local static, so it is built once on first use and shared by every handler in the
    // service process. Tests find its lines with log->waitFor("Info", "test", ...).
    static const os::Logger logger(product, "test");
    return logger;
}

// "echo": request-and-reply; answers "Value" and the open transactions while it runs.
Task<void> echo(XPCObject request, XPCObject reply)
{
    // Null when the request has no "Value" key. request() leaves the key out for an empty value,
    // as in request("meet"). The log then shows "(none)" and the reply gets no "Value".
    const char* value = xpc_dictionary_get_string(request.get(), "Value");
    testLog().info("handled %s", value ? value : "(none)");
    if (value != nullptr) {
        xpc_dictionary_set_string(reply.get(), "Value", value);
    }
    // Counted while the handler still runs, so the request's own transaction is included.
    // AHandlerRunsInsideATransaction expects at least 1. FailingHandlerTest expects exactly 1
    // after a failed handler's transaction has ended.
    xpc_dictionary_set_int64(reply.get(), "Transactions", CVPlatformXPC::transactionCount());
    co_return;
}

// "raw": gets the request as received and answers on its own.
Task<void> raw(XPCObject request)
{
    // A raw handler gets no prepared reply. It builds one from the request and sends it on the
    // request's own remote connection, and the test then reads "Kind" == "raw".
    auto reply = XPCObject::adopting(xpc_dictionary_create_reply(request.get()));
    xpc_dictionary_set_string(reply.get(), "Kind", "raw");
    xpc_connection_send_message(xpc_dictionary_get_remote_connection(request.get()), reply.get());
    co_return;
}

// "dictionary": gets the request as a dictionary and answers with its reply operation.
Task<void> dictionary(XPCDictionary request)
{
    // A fresh dictionary is passed to the request's reply operation; the test expects "Kind" to
    // read "dictionary".
    XPCDictionary reply;
    reply.set<std::string>("Kind", "dictionary");
    request.reply(reply);
    co_return;
}

// "silent": a dictionary handler that does not answer.
Task<void> silent(XPCDictionary)
{
    // This log line is the only sign that the handler ran, because the test sees no reply and
    // waits for the line instead.
    testLog().info("handled silent");
    co_return;
}

// "meet": the first request waits for the second; only requests that run at once both finish.
struct Meeting {
    // Guards `waiting` against two "meet" handlers running on different threads at once.
    std::mutex mutex;
    // Holds the continuation of a request that arrived while no other was waiting.
    std::optional<Concurrency::Continuation<void>> waiting;
};

Task<void> meet(XPCObject, XPCObject reply)
{
    // Static, so every "meet" request in the service process shares the one meeting.
    static Meeting meeting;
    // Under the lock, the first request parks its continuation and the next one resumes both. If
    // the handlers ran one after the other, the first would never resume and both requests would
    // wait out the test's 30 s bound.
    co_await Concurrency::withContinuation<void>([](Concurrency::Continuation<void> continuation) {
        std::lock_guard lock(meeting.mutex);
        if (meeting.waiting) {
            meeting.waiting->resume();
            continuation.resume();
        } else {
            meeting.waiting = std::move(continuation);
        }
    });
    // Reached by both requests once they have met; RequestsRunConcurrently checks "Met" on each
    // reply.
    xpc_dictionary_set_bool(reply.get(), "Met", true);
}

// "run-again": a second server started in the same process.
Task<void> runAgain(XPCObject)
{
    // Calls run() on a second server from inside a handler of the running one.
    // ASecondRunInTheProcessStopsIt expects no reply and a SIGABRT exit.
    XPCLegacyServer::xpcService()->run();
}

// "version" and "twice" replaced: answer a fixed number.
Task<void> answer(XPCObject, XPCObject reply, std::int64_t number)
{
    // Both replacement operations write their number under "Version", so one key tells which
    // registration answered.
    xpc_dictionary_set_int64(reply.get(), "Version", number);
    co_return;
}

// "fail-raw", "fail-reply", "fail-dictionary": each kind of handler failing in a way its code did
// not foresee.
Task<void> failUnexpectedly()
{
    // The co_return makes this a coroutine, so the throw happens inside the coroutine body. It is
    // handed to the Task's promise rather than escaping the lambdas that call failUnexpectedly
    // below.
    throw std::runtime_error("handler broke");
    co_return;
}

// Names are matched as given: RefusedRequestTest expects "Echo" to be unsupported. The three fail
// lambdas only adapt failUnexpectedly to the signature of each handler kind.
void registerTestHandlers(XPCLegacyServer& server)
{
    server.registerOperation("echo", XPCLegacyServer::RequestReplyHandler(echo));
    server.registerOperation("raw", XPCLegacyServer::RawHandler(raw));
    server.registerOperation("dictionary", XPCLegacyServer::DictionaryHandler(dictionary));
    server.registerOperation("silent", XPCLegacyServer::DictionaryHandler(silent));
    server.registerOperation("meet", XPCLegacyServer::RequestReplyHandler(meet));
    server.registerOperation("run-again", XPCLegacyServer::RawHandler(runAgain));
    server.registerOperation("fail-raw", XPCLegacyServer::RawHandler([](XPCObject) { return failUnexpectedly(); }));
    server.registerOperation("fail-reply", XPCLegacyServer::RequestReplyHandler(
                                               [](XPCObject, XPCObject) { return failUnexpectedly(); }));
    server.registerOperation("fail-dictionary",
                             XPCLegacyServer::DictionaryHandler([](XPCDictionary) { return failUnexpectedly(); }));
}

// "Operation" is always set; "Value" only when `value` is non-empty. So request("meet") carries
// just the operation.
XPCDictionary request(const std::string& operation, const std::string& value = "")
{
    XPCDictionary message;
    if (!value.empty()) {
        message.set<std::string>("Value", value);
    }
    message.set<std::string>("Operation", operation);
    return message;
}

// The servers the tests run, by name.
std::unique_ptr<XPCLegacyServer> makeServer(std::string_view setup, const std::string& name,
                                            const std::string& requirement)
{
    // The "xpc-service" set-up takes neither name nor requirement; every other set-up is a launch
    // service under the given name and requirement.
    if (setup == "xpc-service") {
        auto server = XPCLegacyServer::xpcService();
        registerTestHandlers(*server);
        return server;
    }
    auto server = XPCLegacyServer::launchService(name, requirement);
    if (setup == "replacements") {
        using Handler = XPCLegacyServer::RequestReplyHandler;
        // Replaces the built-in "version". The test expects 99 in the reply and no "Received
        // 'version' request" line from the built-in handler.
        server->registerOperation("version", Handler([](XPCObject q, XPCObject r) { return answer(q, r, 99); }));
        server->registerOperation("twice", Handler([](XPCObject q, XPCObject r) { return answer(q, r, 1); }));
        // A second registration of "twice". The test expects the later one to answer, so the reply
        // carries 2, not 1.
        server->registerOperation("twice", Handler([](XPCObject q, XPCObject r) { return answer(q, r, 2); }));
    } else {
        registerTestHandlers(*server);
    }
    return server;
}

// The service side of the tests; runs only when started by one of them.
TEST(XPCLegacyServerService, DISABLED_Serve)
{
    // Normally this test is disabled. start() runs it with --gtest_also_run_disabled_tests and
    // sets all three variables; run without them, it skips.
    const char* setup = std::getenv("CV_TEST_SERVER_SETUP");
    if (setup == nullptr) {
        GTEST_SKIP() << "started by the tests only";
    }
    // The name and requirement are read unchecked. Their variables are present whenever start()
    // has set the set-up variable.
    makeServer(setup, std::getenv("CV_TEST_SERVER_NAME"), std::getenv("CV_TEST_SERVER_REQUIREMENT"))->run();
}

std::string selfPath()
{
    // The resolved path of this program, so the service process runs the same file.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

class XPCLegacyServerTest : public ::testing::Test {
protected:
    // Points the service directory, the trust store and the log at this test's own directory
    // before any service starts. CV_LOG_PRIVATE shows log arguments, so lines such as "handled
    // ping" can be matched.
    void SetUp() override
    {
        ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
        ::setenv("CV_TRUST_STORE", store.c_str(), 1);
        ::setenv("CV_LOG_PRIVATE", "1", 1);
    }

    // Records this test program in the trust store under `identifier`.
    void sign(const std::string& identifier)
    {
        // The hash of this program's file is recorded with the team identifier and `identifier`.
        // Signing again under another identifier changes which requirements this program meets, as
        // APeerFailingTheRequirementReachesNoHandler does.
        const int executable = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(executable, 0);
        const std::string hash = CVPlatformCodeSigning::executableHash(executable);
        ::close(executable);
        CVPlatformCodeSigning::TrustStore(store).add(hash, {std::string(CVCommon::teamIdentifier), identifier});
    }

    // Starts the service process with the named server set-up.
    void start(const std::string& setup, const std::string& requirement = admitting,
               std::map<std::string, std::string> environment = {})
    {
        // These are the variables DISABLED_Serve reads. The map is taken by value, so a caller's
        // extra variables are merged without being changed.
        environment["CV_TEST_SERVER_SETUP"] = setup;
        environment["CV_TEST_SERVER_NAME"] = name;
        environment["CV_TEST_SERVER_REQUIREMENT"] = requirement;
        // The filter runs only the serving test in the new process.
        service.emplace(selfPath(),
                        std::vector<std::string>{"--gtest_filter=XPCLegacyServerService.DISABLED_Serve",
                                                 "--gtest_also_run_disabled_tests"},
                        environment);
        // Follows the service's error output, where its log lines appear for waitFor and contains.
        log.emplace(service->errorOutputDescriptor());
    }

    void startService(const std::string& requirement = admitting)
    {
        start("test-handlers", requirement);
        // Requests are sent only once the service name is served, so none races the start-up.
        ASSERT_TRUE(CVTestSupport::waitForService(name));
    }

    // Waits for the service's end: its exit status, or 128 + the signal that ended it.
    int exitStatus()
    {
        // Reading the log to its end first means later contains() calls see every line written
        // before the process ended.
        log->readToEnd();
        // By the convention above, 128 + SIGABRT means the service aborted.
        return service->wait().status;
    }

    CVTestProcess::TemporaryDirectory directory;
    // The same path that SetUp exports as CV_TRUST_STORE.
    std::filesystem::path store = directory / "code-identities";
    // A fixed name; each test has its own temporary service directory.
    std::string name = "test.legacy-server";
    // Empty until start() is called; some tests call start() directly with another set-up.
    std::optional<CVTestProcess::ChildProcess> service;
    std::optional<CVTestSupport::ServiceLog> log;
};

TEST_F(XPCLegacyServerTest, EachHandlerKindGetsItsRequestAndRepliesAsItsKindDoes)
{
    sign(product + ".app");
    startService();
    struct Case {
        const char* operation;
        const char* key;
        const char* expected;
    };
    // One case per handler kind. Each answers under its own key: echo copies "Value", the others
    // set "Kind".
    for (const auto& c : {Case{"echo", "Value", "ping"}, Case{"raw", "Kind", "raw"},
                          Case{"dictionary", "Kind", "dictionary"}}) {
        SCOPED_TRACE(c.operation);
        auto reply = CVTestSupport::sendRequest(name, request(c.operation, "ping"));
        ASSERT_TRUE(reply.has_value()) << reply.error().description();
        EXPECT_EQ(reply->get<std::string>(c.key), c.expected);
    }
}

TEST_F(XPCLegacyServerTest, AHandlerRunsInsideATransaction)
{
    sign(product + ".app");
    startService();
    auto reply = CVTestSupport::sendRequest(name, request("echo", "transaction"));
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_GE(reply->get<std::int64_t>("Transactions").value_or(0), 1);
}

TEST_F(XPCLegacyServerTest, RequestsRunConcurrently)
{
    sign(product + ".app");
    startService();
    // Each "meet" waits for the other: they only finish if both handlers run at the same time.
    auto first = std::async(std::launch::async, [this] { return CVTestSupport::sendRequest(name, request("meet")); });
    auto second = CVTestSupport::sendRequest(name, request("meet"));
    // Bounded, so that a server running handlers one at a time fails the test instead of hanging
    // it.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto firstReply = first.get();
    ASSERT_TRUE(firstReply.has_value()) << firstReply.error().description();
    ASSERT_TRUE(second.has_value()) << second.error().description();
    EXPECT_EQ(firstReply->get<bool>("Met"), true);
    EXPECT_EQ(second->get<bool>("Met"), true);
}

TEST_F(XPCLegacyServerTest, ADictionaryHandlerThatDoesNotReplyEndsTheConnection)
{
    sign(product + ".app");
    startService();
    auto reply = CVTestSupport::sendRequest(name, request("silent"));
    EXPECT_FALSE(reply.has_value());
    EXPECT_TRUE(log->waitFor("Info", "test", "handled silent"));
}

// One refused request: its test name, how its message is built, and the "foundation" error line
// expected for it.
struct Refused {
    const char* name;
    std::function<void(XPCDictionary&)> fill;
    const char* line;
};

// Lets gtest print the parameter by its name.
void PrintTo(const Refused& c, std::ostream* stream) { *stream << c.name; }

class RefusedRequestTest : public XPCLegacyServerTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedRequestTest, IsLoggedNotAnsweredAndTheServiceGoesOn)
{
    sign(product + ".app");
    startService();
    XPCDictionary message;
    GetParam().fill(message);

    auto reply = CVTestSupport::sendRequest(name, message);
    EXPECT_FALSE(reply.has_value());
    EXPECT_TRUE(log->waitFor("Error", "foundation", GetParam().line)) << log->text();

    // The service is still serving after the refusal.
    auto next = CVTestSupport::sendRequest(name, request("echo", "next"));
    ASSERT_TRUE(next.has_value()) << next.error().description();
    EXPECT_EQ(next->get<std::string>("Value"), "next");
}

// A missing "Operation" and an integer "Operation" give the same line. The last case shows
// operation names are matched case by case.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedRequestTest,
    ::testing::Values(
        Refused{"WithoutOperation", [](XPCDictionary& m) { m.set<std::string>("Value", "x"); },
                "Operation missing from request"},
        Refused{"WithAnIntegerOperation", [](XPCDictionary& m) { m.set<std::int64_t>("Operation", 7); },
                "Operation missing from request"},
        Refused{"WithAnUnknownOperation", [](XPCDictionary& m) { m.set<std::string>("Operation", "unknown"); },
                "Operation 'unknown' unsupported"},
        Refused{"WithAnOperationInAnotherCase", [](XPCDictionary& m) { m.set<std::string>("Operation", "Echo"); },
                "Operation 'Echo' unsupported"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailingKind {
    const char* name;
    const char* operation;
};

void PrintTo(const FailingKind& c, std::ostream* stream) { *stream << c.name; }

class FailingHandlerTest : public XPCLegacyServerTest, public ::testing::WithParamInterface<FailingKind> {};

TEST_P(FailingHandlerTest, EndsItsRequestLikeAnyOtherAndTheServiceGoesOn)
{
    sign(product + ".app");
    startService();
    const std::string operation = GetParam().operation;

    // No reply: the connection is cancelled once the handler has failed.
    auto reply = CVTestSupport::sendRequest(name, request(operation));
    EXPECT_FALSE(reply.has_value());
    EXPECT_TRUE(log->waitFor("Error", "foundation", "Operation '" + operation + "' failed: handler broke"))
        << log->text();

    // Its transaction has ended: the next request runs inside its own one only.
    auto next = CVTestSupport::sendRequest(name, request("echo", "next"));
    ASSERT_TRUE(next.has_value()) << next.error().description();
    // Exactly 1: only this echo's own transaction, so the failed handler left none open.
    EXPECT_EQ(next->get<std::int64_t>("Transactions"), 1);
}

INSTANTIATE_TEST_SUITE_P(HandlerKinds, FailingHandlerTest,
                         ::testing::Values(FailingKind{"Raw", "fail-raw"}, FailingKind{"RequestAndReply", "fail-reply"},
                                           FailingKind{"Dictionary", "fail-dictionary"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XPCLegacyServerTest, APeerConnectionCarriesOneRequest)
{
    sign(product + ".app");
    startService();
    // A connection of its own on the raw XPC interface, so the test can see the server end it.
    auto connection = XPCObject::adopting(xpc_connection_create_mach_service(name.c_str(), nullptr, 0));
    auto ended = std::make_shared<std::promise<XPCObject>>();
    // Keeps the first error event, which tells how the connection ended.
    xpc_connection_set_event_handler(connection.get(), [ended](xpc_object_t event) {
        if (xpc_get_type(event) == XPC_TYPE_ERROR) {
            ended->set_value(XPCObject::retaining(event));
        }
    });
    // Activated only after the event handler is set, so no event is missed.
    xpc_connection_activate(connection.get());
    auto message = XPCObject::adopting(xpc_dictionary_create_empty());
    xpc_dictionary_set_string(message.get(), "Operation", "echo");
    xpc_dictionary_set_string(message.get(), "Value", "once");

    auto first = XPCObject::adopting(xpc_connection_send_message_with_reply_sync(connection.get(), message.get()));
    ASSERT_EQ(xpc_get_type(first.get()), XPC_TYPE_DICTIONARY);
    EXPECT_STREQ(xpc_dictionary_get_string(first.get(), "Value"), "once");

    // The server ends the connection once the request is done, without waiting for another. A
    // request sent before that end arrives would still be served: a peer sends one per connection.
    auto end = ended->get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A Mach-service client sees the server's closing as an interruption.
    EXPECT_EQ(end.get().get(), XPC_ERROR_CONNECTION_INTERRUPTED);
    auto second = XPCObject::adopting(xpc_connection_send_message_with_reply_sync(connection.get(), message.get()));
    // After the server has ended the connection, a further request gets an error, not a reply.
    EXPECT_EQ(xpc_get_type(second.get()), XPC_TYPE_ERROR);
    xpc_connection_cancel(connection.get());
}

TEST_F(XPCLegacyServerTest, ARequestAndReplyHandlerIsNotRunForARequestThatExpectsNoReply)
{
    sign(product + ".app");
    startService();
    // A one-way message has no reply for the server to prepare. The expected line shows the
    // request stops there, before the echo handler.
    CVTestSupport::sendOneWay(name, request("echo", "one-way"));
    EXPECT_TRUE(log->waitFor("Error", "foundation", "Failed to prepare reply for request")) << log->text();

    // The service goes on; of the two requests only the second reached the handler.
    auto reply = CVTestSupport::sendRequest(name, request("echo", "two-way"));
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_TRUE(log->waitFor("Info", "test", "handled two-way"));
    EXPECT_FALSE(log->contains("Info", "test", "handled one-way")) << log->text();
}

TEST_F(XPCLegacyServerTest, ARegisteredOperationReplacesAnEarlierOneVersionIncluded)
{
    sign(product + ".app");
    // Started with the "replacements" set-up instead of the test handlers, so the wait is done
    // here.
    start("replacements");
    ASSERT_TRUE(CVTestSupport::waitForService(name));

    auto version = CVTestSupport::requestVersion(name);
    ASSERT_TRUE(version.has_value()) << version.error().description();
    EXPECT_EQ(version->get<std::int64_t>("Version"), 99);
    auto twice = CVTestSupport::sendRequest(name, request("twice"));
    ASSERT_TRUE(twice.has_value()) << twice.error().description();
    EXPECT_EQ(twice->get<std::int64_t>("Version"), 2);
    EXPECT_FALSE(log->contains("Info", "foundation", "Received 'version' request"));
}

TEST_F(XPCLegacyServerTest, VersionWithoutEmbeddedBundleInformationStopsTheService)
{
    // This test program embeds no bundle information.
    sign(product + ".app");
    startService();
    auto reply = CVTestSupport::requestVersion(name);
    EXPECT_FALSE(reply.has_value());
    // Fails only if the service did not abort with SIGABRT.
    EXPECT_EQ(exitStatus(), 128 + SIGABRT);
    EXPECT_TRUE(log->contains("Info", "foundation", "Received 'version' request")) << log->text();
    EXPECT_TRUE(log->contains("Error", "foundation", "Failed to read CFBundleVersion")) << log->text();
}

TEST_F(XPCLegacyServerTest, ARequirementThatCannotBeSetStopsTheServiceBeforeItListens)
{
    // A requirement that does not parse; nothing is signed, since the service ends before any peer
    // connects.
    start("test-handlers", "anchor apple generic and");
    EXPECT_EQ(exitStatus(), 128 + SIGABRT);
    EXPECT_TRUE(log->contains("Error", "foundation", "Failed to set XPC peer code signing requirement")) << log->text();
    // The service never listened, so no entry was made in the service directory.
    EXPECT_FALSE(std::filesystem::exists(directory / "services" / name));
}

TEST_F(XPCLegacyServerTest, APeerFailingTheRequirementReachesNoHandler)
{
    sign(product + ".app");
    // A requirement naming an identifier other than the one just signed, so this program is
    // refused at first.
    startService("identifier \"" + product + ".app.fsmodule.dorvikfs\"");
    auto reply = CVTestSupport::sendRequest(name, request("echo", "refused"));
    EXPECT_FALSE(reply.has_value());
    // Served as soon as the store names this program as the admitted identity.
    sign(product + ".app.fsmodule.dorvikfs");
    auto admitted = CVTestSupport::sendRequest(name, request("echo", "admitted"));
    ASSERT_TRUE(admitted.has_value()) << admitted.error().description();
    EXPECT_TRUE(log->waitFor("Info", "test", "handled admitted"));
    EXPECT_FALSE(log->contains("Info", "test", "handled refused")) << log->text();
}

TEST_F(XPCLegacyServerTest, ASecondRunInTheProcessStopsIt)
{
    sign(product + ".app");
    startService();
    // Runs the "run-again" handler, which calls run() a second time within the service process.
    auto reply = CVTestSupport::sendRequest(name, request("run-again"));
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(exitStatus(), 128 + SIGABRT);
}

TEST_F(XPCLegacyServerTest, AnXPCServiceServerAdmitsEveryPeer)
{
    // Nothing is signed: the trust store does not even exist.
    start("xpc-service", admitting, {{"CV_XPC_SERVICE_NAME", name}});
    // Waits for the XPC-service name given in CV_XPC_SERVICE_NAME; no trust store exists, yet the
    // request is served.
    ASSERT_TRUE(CVTestSupport::waitForService(name));
    auto reply = CVTestSupport::sendRequest(name, request("echo", "anyone"));
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_EQ(reply->get<std::string>("Value"), "anyone");
}

} // namespace
