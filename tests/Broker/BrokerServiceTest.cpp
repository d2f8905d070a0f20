// broker-service as a real process: its own service directory and trust store per test, clients
// signed (or not) into that store with cv-codesign, its log followed on its standard error.

#include "Broker/Parameters.hpp"
#include "Common/BuildConfig.hpp"
#include "Foundation/Extensions/XPCDictionary.hpp"
#include "Platform/Plist/Bundle.hpp"
#include "Platform/XPC/XPCObject.hpp"
#include "Platform/XPC/XPCSession.hpp"
#include "Platform/XPC/xpc.hpp"
#include "tests/support/ServiceClient.hpp"
#include "tests/system/ChildProcess.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace {

using CVFoundation::UUID;
using CVTestProcess::ChildProcess;
using CVTestSupport::ServiceLog;

// Both identifiers come from the build configuration and are the pieces from which every signing
// identifier, service name and requirement string below is composed.
const std::string product(CVCommon::productIdentifier);
const std::string team(CVCommon::teamIdentifier);

// Resolves the running test executable through /proc/self/exe, so the test process itself can be
// signed into the trust store under whatever identifier a test needs.
std::string selfPath()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Yields the reply's "Success" boolean as an optional, so EXPECT_EQ against true or false fails
// when the key is absent as well as when it holds the other value.
std::optional<bool> success(const XPCDictionary& reply)
{
    return reply.get<bool>("Success");
}

class BrokerServiceTest : public ::testing::Test {
protected:
    // The variables point the service and cv-codesign at this test's own temporary directory; the
    // overwrite flag 1 replaces values left by a previous test, and they are set here because
    // startService launches the service later.
    void SetUp() override
    {
        ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
        ::setenv("CV_TRUST_STORE", store.c_str(), 1);
        ::setenv("CV_LOG_PRIVATE", "1", 1);
    }

    // Records `program` in this test's trust store under the team with `identifier`.
    void sign(const std::string& program, const std::string& identifier)
    {
        // Runs cv-codesign to record the program under `identifier` in this test's store. A fatal
        // assertion here returns only from sign, not from the calling test, so a signing failure
        // shows up as the nonzero status plus whatever fails afterwards.
        auto outcome = CVTestProcess::runProgram(
            CV_CODESIGN_PATH, {"--store", store.string(), "--team", team, "--identifier", identifier, program});
        ASSERT_EQ(outcome.status, 0) << outcome.errorOutput;
    }

    void startService()
    {
        // Launches the service with no arguments and attaches the log reader to its standard error
        // right after launch, before waiting until the service name is reachable.
        service.emplace(CV_BROKER_SERVICE_PATH, std::vector<std::string>{});
        log.emplace(service->errorOutputDescriptor());
        ASSERT_TRUE(CVTestSupport::waitForService(name));
    }

    // Waits on the service's standard error for a line with this level, category and message;
    // false means it never appeared.
    bool logged(const char* level, const char* category, const std::string& message)
    {
        return log->waitFor(level, category, message);
    }

    XPCDictionary request(const std::string& operation)
    {
        XPCDictionary message;
        message.set<std::string>("Operation", operation);
        return message;
    }

    // Declared before `store`, because members are initialised in declaration order and `store` is
    // built from this directory.
    CVTestProcess::TemporaryDirectory directory;
    std::filesystem::path store = directory / "code-identities";
    std::string name = CVTestSupport::brokerMachService();
    // Both stay empty until startService; `log` is declared after `service`, so it is destroyed
    // before the process object.
    std::optional<ChildProcess> service;
    std::optional<ServiceLog> log;
};

// The test process is signed as the main app identifier, one of those the peer requirement admits.
TEST_F(BrokerServiceTest, VersionAnswersTwoAndNothingElse)
{
    sign(selfPath(), product + ".app");
    startService();

    auto reply = CVTestSupport::requestVersion(name);
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_EQ(reply->get<std::int64_t>("Version"), 2);
    // A count of 1 means the version reply carries no key besides "Version".
    EXPECT_EQ(reply->count(), 1u);
    EXPECT_TRUE(logged("Info", "foundation", "Received 'version' request"));
}

// An anonymous listener standing in for the volume: answers a greeting with "Answer".
class VolumeEndpoint {
public:
    // Each peer that connects to the anonymous listener gets a handler that answers every
    // dictionary with "Answer", whether or not it carried "Greeting". Both handlers capture the
    // shared promise by value, so it stays alive for as long as they can run.
    VolumeEndpoint()
    {
        xpc_connection_set_event_handler(listener.get(), [greetings = greetings](xpc_object_t peer) {
            // Error events arriving on the listener are not connections and are ignored.
            if (xpc_get_type(peer) != XPC_TYPE_CONNECTION) {
                return;
            }
            xpc_connection_set_event_handler(peer, [peer, greetings](xpc_object_t request) {
                if (xpc_get_type(request) != XPC_TYPE_DICTIONARY) {
                    return;
                }
                if (const char* greeting = xpc_dictionary_get_string(request, "Greeting")) {
                    greetings->set_value(greeting);
                }
                // The reply is created from the request, so the peer receives it as the answer to
                // that message.
                auto reply = XPCObject::adopting(xpc_dictionary_create_reply(request));
                xpc_dictionary_set_string(reply.get(), "Answer", "hello from the volume");
                xpc_connection_send_message(peer, reply.get());
            });
            // A peer connection delivers no messages until it is activated.
            xpc_connection_activate(peer);
        });
        xpc_connection_activate(listener.get());
    }
    ~VolumeEndpoint() { xpc_connection_cancel(listener.get()); }

    // The endpoint is what gets sent to the broker; any process holding it can connect to this
    // listener.
    xpc_object_t endpoint() const { return endpoint_.get(); }
    // Blocks until some peer has sent a "Greeting"; a std::future can be read only once, so this
    // can be called once.
    std::string firstGreeting() { return greeting.get(); }

private:
    // The order of the members matters: `endpoint_` is made from `listener`, and `greeting` from
    // `greetings`, so each must follow the member it uses.
    XPCObject listener = XPCObject::adopting(xpc_connection_create(nullptr, nullptr));
    XPCObject endpoint_ = XPCObject::adopting(xpc_endpoint_create(listener.get()));
    std::shared_ptr<std::promise<std::string>> greetings = std::make_shared<std::promise<std::string>>();
    std::future<std::string> greeting = greetings->get_future();
};

// Which of several requests were answered, in the order of their answers.
class AnswerOrder {
public:
    // Appends under the lock and wakes every waiter in next().
    void answered(int request)
    {
        std::lock_guard lock(mutex);
        order.push_back(request);
        changed.notify_all();
    }

    // The next request answered; nothing if none is within 30 s.
    std::optional<int> next()
    {
        std::unique_lock lock(mutex);
        // The predicate also covers answers recorded before the call and spurious wake-ups; false
        // means the queue was still empty after 30 seconds.
        if (!changed.wait_for(lock, std::chrono::seconds(30), [this] { return !order.empty(); })) {
            return std::nullopt;
        }
        const int request = order.front();
        order.pop_front();
        return request;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<int> order;
};

// Sends "volume-advertise" on a session of its own; the reply comes when the rendezvous ends (and
// is recorded as the answer to `request` in `answers`, when given).
class Advertisement {
public:
    // The message carries the volume, the endpoint retained into the dictionary, and the
    // operation. With no `answers`, the reply is only stored and no order is recorded.
    Advertisement(const std::string& service, const UUID& volume, xpc_object_t endpoint,
                  std::shared_ptr<AnswerOrder> answers = nullptr, int request = 0)
        : session(XPCSession::init(service))
    {
        XPCDictionary message;
        message.set<UUID>("Volume", volume);
        message.set<XPCObject>("Endpoint", XPCObject::retaining(endpoint));
        message.set<std::string>("Operation", "volume-advertise");
        // The callback holds its own shared_ptr to the promise, so it can complete even after the
        // Advertisement is gone. The reply is stored before the order is recorded, so a reader
        // woken by next() finds reply() ready.
        session->send(message, [replied = replied, answers, request](CVTestSupport::ServiceReply reply) {
            replied->set_value(std::move(reply));
            if (answers) {
                answers->answered(request);
            }
        });
    }
    // Cancelling on destruction closes this advertisement's session.
    ~Advertisement() { session->cancel("done"); }

    // Blocks until the reply callback has run; like any future, it can be read only once.
    CVTestSupport::ServiceReply reply() { return outcome.get(); }

private:
    std::shared_ptr<XPCSession> session;
    std::shared_ptr<std::promise<CVTestSupport::ServiceReply>> replied =
        std::make_shared<std::promise<CVTestSupport::ServiceReply>>();
    std::future<CVTestSupport::ServiceReply> outcome = replied->get_future();
};

// The bool parameter chooses which party reaches the service first: true advertises first, false
// discovers first.
class RendezvousTest : public BrokerServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RendezvousTest, TheAdvertisedEndpointReachesTheDiscovererWhoConnectsThroughIt)
{
    const bool advertiseFirst = GetParam();
    // This test process plays the file-system module, the helper a client outside the system.
    sign(selfPath(), product + ".app.fsmodule.dorvikfs");
    // The helper client is signed as the main app, the test process as the file-system module;
    // both identifiers are named in the peer requirement.
    sign(CV_BROKER_TEST_CLIENT_PATH, product + ".app");
    startService();
    const UUID volume = UUID::random();
    const std::string uuid = volume.uuidString();
    VolumeEndpoint volumeEndpoint;

    std::optional<Advertisement> advertisement;
    std::optional<ChildProcess> client;
    // Waiting for the service to log the first message before starting the other party makes the
    // chosen order the one the service sees.
    if (advertiseFirst) {
        advertisement.emplace(name, volume, volumeEndpoint.endpoint());
        ASSERT_TRUE(logged("Info", "broker", "Received 'volume-advertise' message for volume " + uuid));
        // The client is given the volume's UUID string as its only argument.
        client.emplace(CV_BROKER_TEST_CLIENT_PATH, std::vector<std::string>{uuid});
    } else {
        client.emplace(CV_BROKER_TEST_CLIENT_PATH, std::vector<std::string>{uuid});
        ASSERT_TRUE(logged("Info", "broker", "Received 'volume-discover' for volume " + uuid));
        advertisement.emplace(name, volume, volumeEndpoint.endpoint());
    }

    // Output of "answer: hello from the volume" shows the client received the endpoint, connected
    // through it and sent "hello" to this process's listener.
    auto outcome = client->wait();
    EXPECT_EQ(outcome.status, 0) << outcome.output << outcome.errorOutput;
    EXPECT_EQ(outcome.output, "answer: hello from the volume\n");
    EXPECT_EQ(volumeEndpoint.firstGreeting(), "hello");
    // The advertiser's reply arrives only once the rendezvous has ended, and carries nothing but
    // "Success".
    auto reply = advertisement->reply();
    ASSERT_TRUE(reply.has_value()) << reply.error().description();
    EXPECT_EQ(success(*reply), true);
    EXPECT_EQ(reply->count(), 1u);
    EXPECT_TRUE(logged("Info", "broker", "Sent 'volume-advertise' reply for volume " + uuid));
    EXPECT_TRUE(logged("Info", "broker", "Sent 'volume-discover' reply for volume " + uuid));
}

// Names the two instances AdvertiseFirst and DiscoverFirst after the parameter.
INSTANTIATE_TEST_SUITE_P(Order, RendezvousTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AdvertiseFirst" : "DiscoverFirst"; });

TEST_F(BrokerServiceTest, ASecondAdvertisementAnswersTheFirstFalseAtOnce)
{
    sign(selfPath(), product + ".app.fsmodule.dorvikfs");
    startService();
    const UUID volume = UUID::random();
    const std::string uuid = volume.uuidString();
    VolumeEndpoint firstEndpoint;
    VolumeEndpoint secondEndpoint;
    auto answers = std::make_shared<AnswerOrder>();

    // The numbers 0 and 1 are what `answers` records for each advertisement's reply.
    Advertisement first(name, volume, firstEndpoint.endpoint(), answers, 0);
    ASSERT_TRUE(logged("Info", "broker", "Received 'volume-advertise' message for volume " + uuid));
    Advertisement second(name, volume, secondEndpoint.endpoint(), answers, 1);

    // The log line comes as the first request's handler starts, before it reaches the broker
    // itself, so the second request's handler can still get there first: then the first request
    // is the later advertisement. Whichever came earlier is answered at once, the other waits.
    const auto earlier = answers->next();
    ASSERT_TRUE(earlier.has_value());
    // If request 0 was answered first, `first` is the overridden one and `second` still waits;
    // otherwise the roles swap.
    Advertisement& overridden = *earlier == 0 ? first : second;
    Advertisement& waiting = *earlier == 0 ? second : first;
    auto overriddenReply = overridden.reply();
    ASSERT_TRUE(overriddenReply.has_value()) << overriddenReply.error().description();
    // An overridden advertisement is still answered, with "Success" false rather than by an absent
    // reply.
    EXPECT_EQ(success(*overriddenReply), false);
    EXPECT_TRUE(logged("Error", "broker", "Failed to broker 'volume-advertise' message for volume " + uuid + ": overridden"));

    // A discoverer for the same volume is matched with the advertisement still waiting, which ends
    // that rendezvous and releases its reply.
    auto discovered = CVTestSupport::volumeDiscover(name, volume);
    ASSERT_TRUE(discovered.has_value()) << discovered.error().description();
    // Gtest evaluates the streamed message only when the expectation fails; the comma operator
    // then waits for the discover-reply line before taking the whole log text.
    EXPECT_EQ(success(*discovered), true) << (logged("Info", "broker", "Sent 'volume-discover' reply for volume " + uuid), log->text());
    auto waitingReply = waiting.reply();
    ASSERT_TRUE(waitingReply.has_value()) << waitingReply.error().description();
    EXPECT_EQ(success(*waitingReply), true);
}

// Describes one malformed request, which fields it carries, and the log line the service must
// write for it.
struct Unanswered {
    const char* name;
    const char* operation; // nullptr: no "Operation"
    bool withVolume;
    bool withEndpoint;
    const char* level;
    const char* category;
    const char* line;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const Unanswered& c, std::ostream* stream) { *stream << c.name; }

class UnansweredTest : public BrokerServiceTest, public ::testing::WithParamInterface<Unanswered> {};

TEST_P(UnansweredTest, GetsNoReplyAndTheServiceGoesOn)
{
    const auto& c = GetParam();
    sign(selfPath(), product + ".app");
    startService();
    VolumeEndpoint volumeEndpoint;
    XPCDictionary message;
    if (c.withVolume) {
        message.set<UUID>("Volume", UUID::random());
    }
    if (c.withEndpoint) {
        message.set<XPCObject>("Endpoint", XPCObject::retaining(volumeEndpoint.endpoint()));
    }
    if (c.operation != nullptr) {
        message.set<std::string>("Operation", c.operation);
    }

    // The service sends no reply to these requests, so the request ends with no value.
    auto reply = CVTestSupport::sendRequest(name, message);
    EXPECT_FALSE(reply.has_value());
    EXPECT_TRUE(logged(c.level, c.category, c.line)) << log->text();

    // The service still serves.
    auto version = CVTestSupport::requestVersion(name);
    ASSERT_TRUE(version.has_value()) << version.error().description();
    EXPECT_EQ(version->get<std::int64_t>("Version"), 2);
}

// "OperationInAnotherCase" expects operation names to be compared with case; "UnknownOperation"
// carries a volume and is still rejected by the foundation layer, not the broker.
INSTANTIATE_TEST_SUITE_P(
    Requests, UnansweredTest,
    ::testing::Values(
        Unanswered{"AdvertiseWithoutVolume", "volume-advertise", false, true, "Error", "broker",
                   "Received invalid 'volume-advertise' message"},
        Unanswered{"AdvertiseWithoutEndpoint", "volume-advertise", true, false, "Error", "broker",
                   "Received invalid 'volume-advertise' message"},
        Unanswered{"DiscoverWithoutVolume", "volume-discover", false, false, "Error", "broker",
                   "Received invalid 'volume-discover' message"},
        Unanswered{"UnknownOperation", "volume-remove", true, false, "Error", "foundation",
                   "Operation 'volume-remove' unsupported"},
        Unanswered{"OperationInAnotherCase", "Version", false, false, "Error", "foundation",
                   "Operation 'Version' unsupported"},
        Unanswered{"MissingOperation", nullptr, true, false, "Error", "foundation", "Operation missing from request"}),
    [](const auto& info) { return std::string(info.param.name); });

// An integer under "Operation" gets the same log line as a request with no "Operation" at all.
TEST_F(BrokerServiceTest, AnOperationThatIsNotAStringIsMissing)
{
    sign(selfPath(), product + ".app");
    startService();
    XPCDictionary message;
    message.set<std::int64_t>("Operation", 1);

    EXPECT_FALSE(CVTestSupport::sendRequest(name, message).has_value());
    EXPECT_TRUE(logged("Error", "foundation", "Operation missing from request"));
}

// The suffix is appended to the product identifier; "" gives the bare product identifier.
struct Peer {
    const char* name;
    const char* identifierSuffix; // nullptr: not in the trust store at all
};

void PrintTo(const Peer& c, std::ostream* stream) { *stream << c.name; }

class RefusedPeerTest : public BrokerServiceTest, public ::testing::WithParamInterface<Peer> {};

TEST_P(RefusedPeerTest, IsRefusedBeforeAnyHandlerRuns)
{
    const auto& peer = GetParam();
    // With a null suffix the program is never signed, so the service does not find it in the
    // store.
    if (peer.identifierSuffix != nullptr) {
        sign(selfPath(), product + peer.identifierSuffix);
    }
    startService();

    auto refused = CVTestSupport::requestVersion(name);
    EXPECT_FALSE(refused.has_value());

    // Admitted under an identifier the requirement names, the same program is served, and the
    // service's log shows that only this second request reached a handler.
    sign(selfPath(), product + ".app.xpcservice.installer");
    auto served = CVTestSupport::requestVersion(name);
    ASSERT_TRUE(served.has_value()) << served.error().description();
    EXPECT_EQ(served->get<std::int64_t>("Version"), 2);
    ASSERT_TRUE(logged("Info", "foundation", "Received 'version' request"));
    // The exact form of the service's log line: level, then product and category in brackets, then
    // the message and a newline.
    const std::string line = "Info [" + product + ":foundation] Received 'version' request\n";
    std::size_t count = 0;
    // Counts occurrences by searching again from one past each match; exactly one means the
    // refused request never reached the version handler.
    for (auto at = log->text().find(line); at != std::string::npos; at = log->text().find(line, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 1u) << log->text();
}

// Covers a program never signed, one signed under an identifier outside the requirement, and one
// under the bare product identifier.
INSTANTIATE_TEST_SUITE_P(Peers, RefusedPeerTest,
                         ::testing::Values(Peer{"OutsideTheTrustStore", nullptr},
                                           Peer{"WithAnotherIdentifier", ".app.helper"},
                                           Peer{"WithTheBareProductIdentifier", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BrokerServiceParameters, TheServiceNameAndThePeerRequirementAsTheOtherProgramsExpectThem)
{
    // The service name is team, product and ".app.launchservice.broker.xpc"; the requirement
    // admits exactly the installer, the app and the file-system module identifiers.
    EXPECT_EQ(CVBroker::Parameters::machService(), team + "." + product + ".app.launchservice.broker.xpc");
    EXPECT_EQ(CVBroker::Parameters::peerCodeSigningRequirements(),
              "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\" and (identifier \"" + product +
                  ".app.xpcservice.installer\" or identifier \"" + product + ".app\" or identifier \"" + product +
                  ".app.fsmodule.dorvikfs\")");
}

// The top-level value under `key` of an embedded list, parsed with libplist.
struct ParsedList {
    // If parsing fails, `root` stays null and operator[] then returns nullptr.
    explicit ParsedList(const std::string& xml)
    {
        plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    }
    ~ParsedList() { plist_free(root); }

    // The returned node belongs to `root`, so it is valid only while this ParsedList lives.
    plist_t operator[](const char* key) const { return root ? plist_dict_get_item(root, key) : nullptr; }

    plist_t root = nullptr;
};

// Null and non-string nodes map to "(not a string)" so the comparison fails readably. libplist
// hands back an allocated copy of the string, which is freed once it has been copied.
std::string stringOf(plist_t node)
{
    char* text = nullptr;
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return "(not a string)";
    }
    plist_get_string_val(node, &text);
    std::string value = text;
    std::free(text);
    return value;
}

TEST(BrokerServiceProgram, EmbedsItsBundleInformationAndLaunchdJob)
{
    // The values are read from the information embedded in the service executable itself.
    const Foundation::Bundle bundle(CV_BROKER_SERVICE_PATH);
    const std::string identifier = product + ".app.launchservice.broker";
    for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "CFBundleName"}) {
        EXPECT_EQ(bundle.infoDictionaryValue(key), identifier) << key;
    }
    EXPECT_EQ(bundle.bundleVersion(), "2");
    EXPECT_EQ(bundle.infoDictionaryValue("CFBundleDevelopmentRegion"), "en");
    EXPECT_EQ(bundle.infoDictionaryValue("CFBundleInfoDictionaryVersion"), "6.0");
    EXPECT_EQ(bundle.infoDictionaryValue("LSMinimumSystemVersion"), "15.4");
    EXPECT_EQ(bundle.launchdValue("Label"), identifier);
    EXPECT_EQ(bundle.launchdValue("AssociatedBundleIdentifiers"), product + ".app");

    ASSERT_TRUE(bundle.infoDictionary().has_value());
    // The arrays are checked through libplist, parsed from the info dictionary's XML.
    const ParsedList info(bundle.infoDictionary()->xml());
    plist_t platforms = info["CFBundleSupportedPlatforms"];
    ASSERT_EQ(plist_get_node_type(platforms), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(platforms), 1u);
    EXPECT_EQ(stringOf(plist_array_get_item(platforms, 0)), "MacOSX");
    plist_t clients = info["SMAuthorizedClients"];
    ASSERT_EQ(plist_get_node_type(clients), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(clients), 1u);
    EXPECT_EQ(stringOf(plist_array_get_item(clients, 0)),
              "identifier \"" + product + ".app.xpcservice.installer\" and certificate leaf[subject.OU] = \"" + team +
                  "\" and anchor apple generic");

    ASSERT_TRUE(bundle.launchdPropertyList().has_value());
    const ParsedList job(bundle.launchdPropertyList()->xml());
    // `enabled` is reused for both booleans; each plist_get_bool_val overwrites it before it is
    // checked.
    uint8_t enabled = 0;
    ASSERT_EQ(plist_get_node_type(job["EnableTransactions"]), PLIST_BOOLEAN);
    plist_get_bool_val(job["EnableTransactions"], &enabled);
    EXPECT_TRUE(enabled);
    plist_t services = job["MachServices"];
    ASSERT_EQ(plist_get_node_type(services), PLIST_DICT);
    EXPECT_EQ(plist_dict_get_size(services), 1u);
    // The job must vend exactly one Mach service, under the same name Parameters::machService()
    // returns.
    plist_t served = plist_dict_get_item(services, (team + "." + product + ".app.launchservice.broker.xpc").c_str());
    ASSERT_EQ(plist_get_node_type(served), PLIST_BOOLEAN);
    plist_get_bool_val(served, &enabled);
    EXPECT_TRUE(enabled);
}

} // namespace
