// The rendezvous as the volume sees it, against a broker played by this test process: the
// broker's reply to "volume-advertise", and the channel setup requests that a peer (this process
// again, signed as the containing application) sends on the volume's endpoint before the broker
// answers.

#include "tests/FSModule/VolumeTestSupport.hpp"

#include "Common/BuildConfig.hpp"
#include "FSModule/Service.hpp"
#include "Foundation/Extensions/XPCDictionary.hpp"
#include "Platform/Log/LogCapture.hpp"
#include "Platform/XPC/XPCRichError.hpp"
#include "tests/system/ChildProcess.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace CVFSModuleTest {
namespace {

using CVChannel::Channel;

const std::string product(CVCommon::productIdentifier);
const std::string team(CVCommon::teamIdentifier);

// What the broker answers: "Success" as a boolean, as the integer 1, or not at all.
enum class BrokerReply { success, failure, missing, integerOne };

// What the peer sends on the endpoint before the broker answers.
enum class Setup {
    none,              // nothing: the broker's reply alone decides
    valid,             // "Options" ["-o", "ro"], "ChannelType" "Socket"
    emptyOptions,      // "Options" [], "ChannelType" "Socket"
    noOptions,         // "ChannelType" "Socket" only
    lowerCaseSocket,   // "ChannelType" "socket"
    noChannelType,     // "Options" only
    integerChannelType,
    oneWay,            // a valid request sent without expecting a reply
    twice,             // a valid request, then another on a second connection
};

struct RendezvousCase {
    const char* name;
    BrokerReply brokerReply;
    Setup setup;
    std::optional<Volume::VError::Code> expectedError; // none: a channel
};

void PrintTo(const RendezvousCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

XPCObject setupRequest(Setup setup)
{
    auto request = XPCObject::adopting(xpc_dictionary_create_empty());
    auto options = XPCObject::adopting(xpc_array_create_empty());
    if (setup == Setup::valid || setup == Setup::oneWay || setup == Setup::twice) {
        for (const char* option : {"-o", "ro"}) {
            auto text = XPCObject::adopting(xpc_string_create(option));
            xpc_array_append_value(options.get(), text.get());
        }
    }
    if (setup != Setup::noOptions) {
        xpc_dictionary_set_value(request.get(), "Options", options.get());
    }
    if (setup == Setup::lowerCaseSocket) {
        xpc_dictionary_set_string(request.get(), "ChannelType", "socket");
    } else if (setup == Setup::integerChannelType) {
        xpc_dictionary_set_int64(request.get(), "ChannelType", 1);
    } else if (setup != Setup::noChannelType) {
        xpc_dictionary_set_string(request.get(), "ChannelType", "Socket");
    }
    return request;
}

// One peer connection to the endpoint; gives the descriptor of the reply's "FileHandle", or -1
// when no reply came (the connection ended without one).
int sendSetup(xpc_object_t endpoint, xpc_object_t request, bool expectReply)
{
    auto connection = XPCObject::adopting(xpc_connection_create_from_endpoint(endpoint));
    xpc_connection_set_event_handler(connection.get(), [](xpc_object_t) {});
    xpc_connection_activate(connection.get());
    int descriptor = -1;
    if (expectReply) {
        auto answer = XPCObject::adopting(xpc_connection_send_message_with_reply_sync(connection.get(), request));
        if (xpc_get_type(answer.get()) == XPC_TYPE_DICTIONARY) {
            descriptor = xpc_dictionary_dup_fd(answer.get(), "FileHandle");
        }
    } else {
        xpc_connection_send_message(connection.get(), request);
    }
    xpc_connection_cancel(connection.get());
    return descriptor;
}

class RendezvousTest : public ::testing::TestWithParam<RendezvousCase> {
protected:
    void SetUp() override
    {
        ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
        ::setenv("CV_TRUST_STORE", (directory / "code-identities").c_str(), 1);
        ::setenv("CV_LOG_PRIVATE", "1", 1);
        // This process is the peer on the endpoint: it must be the containing application.
        const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
        const auto outcome = CVTestProcess::runProgram(CV_CODESIGN_PATH, {"--store", (directory / "code-identities").string(),
                                                                          "--team", team, "--identifier", product + ".app", self});
        ASSERT_EQ(outcome.status, 0) << outcome.errorOutput;
    }

    CVTestProcess::TemporaryDirectory directory;
    os::LogCapture log;
    std::vector<int> descriptors; // what each setup request got back
};

TEST_P(RendezvousTest, ConnectsOrFailsAsTheBrokerAndThePeerDecide)
{
    const auto& testCase = GetParam();
    const auto volume = CVFoundation::UUID::random();
    FakeService broker(CVFSModule::Service::broker.machService(), [&](const XPCDictionary& request, XPCDictionary& reply) {
        EXPECT_EQ(request.get<std::string>("Operation"), "volume-advertise");
        EXPECT_EQ(request.get<CVFoundation::UUID>("Volume"), volume);
        xpc_object_t endpoint = request.value("Endpoint");
        ASSERT_NE(endpoint, nullptr);
        if (testCase.setup != Setup::none) {
            const auto message = setupRequest(testCase.setup);
            descriptors.push_back(sendSetup(endpoint, message.get(), testCase.setup != Setup::oneWay));
            if (testCase.setup == Setup::twice) {
                descriptors.push_back(sendSetup(endpoint, message.get(), true));
            }
        }
        switch (testCase.brokerReply) {
        case BrokerReply::success:
            reply.set<bool>("Success", true);
            break;
        case BrokerReply::failure:
            reply.set<bool>("Success", false);
            break;
        case BrokerReply::integerOne:
            reply.set<std::int64_t>("Success", 1);
            break;
        case BrokerReply::missing:
            break;
        }
    });

    std::shared_ptr<Channel> channel;
    std::optional<Volume::VError::Code> error;
    std::string message;
    try {
        channel = Concurrency::blockOn(Volume::connect(volume));
    } catch (const Volume::VError& failure) {
        error = failure.code;
        message = failure.what();
    }
    ASSERT_EQ(broker.waitForMessages(1).size(), 1u);
    EXPECT_EQ(error, testCase.expectedError);
    if (error == Volume::VError::Code::advertiseFailed) {
        // The broker's "no" is what it answers once its time has run out with nobody asking.
        EXPECT_EQ(message, "no file-system process asked for volume " + volume.uuidString() +
                               " within 10 s (or a later advertisement of the volume took this one's place)");
    }
    const bool discovered = testCase.brokerReply == BrokerReply::success;
    EXPECT_EQ(log.contains(os::LogLevel::error, "fsmodule", "Volume " + volume.uuidString() + " has been discovered"), discovered);
    EXPECT_EQ(log.contains(os::LogLevel::error, "fsmodule", "Volume " + volume.uuidString() + " has not been discovered"), !discovered);

    if (!testCase.expectedError) {
        // Only the first request is answered, with one end of a socket pair whose other end is
        // the channel: FUSE spoken on it reaches the peer.
        ASSERT_FALSE(descriptors.empty());
        ASSERT_GE(descriptors[0], 0);
        for (std::size_t later = 1; later < descriptors.size(); ++later) {
            EXPECT_EQ(descriptors[later], -1) << "request " << later << " was answered";
        }
        struct stat status{};
        ASSERT_EQ(::fstat(descriptors[0], &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        FUSEPeer peer(descriptors[0]);
        MemoryTree tree;
        tree.serve(peer);
        ASSERT_NE(channel, nullptr);
        Concurrency::blockOn(channel->open());
        auto reply = Concurrency::blockOn(channel->process(CVChannel::Request::statfs(), std::chrono::nanoseconds(0)));
        EXPECT_EQ(reply.count(), static_cast<std::int64_t>(sizeof(CVChannel::fuse_statfs_out)));
        Concurrency::blockOn(channel->close());
        EXPECT_TRUE(log.contains(os::LogLevel::info, "fsmodule", "Creating channel"));
        return;
    }
    if (testCase.setup == Setup::valid) {
        // Answered before the broker said no: the channel made for it is dropped with the failed
        // connection, so the peer's end sees the end of the stream.
        ASSERT_EQ(descriptors.size(), 1u);
        ASSERT_GE(descriptors[0], 0);
        pollfd ready{descriptors[0], POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(FUSEPeer::failureTimeout).count())), 1);
        char byte;
        EXPECT_EQ(::read(descriptors[0], &byte, 1), 0);
        ::close(descriptors[0]);
        return;
    }
    // A refused request is never answered, and no channel is made for it.
    for (const int descriptor : descriptors) {
        EXPECT_EQ(descriptor, -1);
    }
    EXPECT_FALSE(log.contains(os::LogLevel::info, "fsmodule", "Creating channel"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RendezvousTest,
    ::testing::Values(
        RendezvousCase{"SuccessFalse", BrokerReply::failure, Setup::none, Volume::VError::Code::advertiseFailed},
        RendezvousCase{"SuccessMissing", BrokerReply::missing, Setup::none, Volume::VError::Code::advertiseFailed},
        RendezvousCase{"SuccessIntegerOne", BrokerReply::integerOne, Setup::none, Volume::VError::Code::advertiseFailed},
        RendezvousCase{"SetupBeforeTheBrokerAnswersFalse", BrokerReply::failure, Setup::valid, Volume::VError::Code::advertiseFailed},
        RendezvousCase{"SetupBeforeTheBrokerAnswers", BrokerReply::success, Setup::valid, std::nullopt},
        RendezvousCase{"EmptyOptions", BrokerReply::success, Setup::emptyOptions, std::nullopt},
        RendezvousCase{"NoOptions", BrokerReply::success, Setup::noOptions, Volume::VError::Code::unexpectedMessage},
        RendezvousCase{"LowerCaseSocket", BrokerReply::success, Setup::lowerCaseSocket, Volume::VError::Code::unexpectedMessage},
        RendezvousCase{"NoChannelType", BrokerReply::success, Setup::noChannelType, Volume::VError::Code::unexpectedMessage},
        RendezvousCase{"IntegerChannelType", BrokerReply::success, Setup::integerChannelType, Volume::VError::Code::unexpectedMessage},
        RendezvousCase{"OneWaySetupCannotBeAnswered", BrokerReply::success, Setup::oneWay, Volume::VError::Code::unexpectedMessage},
        RendezvousCase{"SecondSetupGetsNoReply", BrokerReply::success, Setup::twice, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest message (a 1 MiB read reply or write request) goes into the socket in one send,
// with nobody reading yet, from either end: it need not cross in pieces, each waking both sides.
TEST(SocketPairTest, EachEndTakesTheLargestMessageInOneSend)
{
    std::ifstream limitFile("/proc/sys/net/core/wmem_max");
    std::size_t limit = 0;
    if (!(limitFile >> limit) || limit < (std::size_t{2} << 20)) {
        GTEST_SKIP() << "this system caps socket buffers below 2 MiB (net.core.wmem_max " << limit << ")";
    }
    auto [first, second] = Volume::makeSocketPair();
    const std::vector<char> message((std::size_t{1} << 20) + 4096, 'm');
    for (const int end : {first.fileDescriptor(), second.fileDescriptor()}) {
        EXPECT_EQ(::send(end, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    }
}

TEST(ServiceTest, NamesAndMessagesOfTheTwoServices)
{
    EXPECT_EQ(CVFSModule::Service::broker.machService(), team + "." + product + ".app.launchservice.broker.xpc");
    EXPECT_EQ(CVFSModule::Service::daemon.machService(), team + "." + product + ".app.launchservice.daemon.xpc");
}

TEST(ServiceTest, OneWayMessageCarriesItsKeysAndTheOperationLast)
{
    CVTestProcess::TemporaryDirectory directory;
    ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
    FakeService daemon(CVFSModule::Service::daemon.machService(), [](const XPCDictionary&, XPCDictionary&) {});
    CVFSModule::Service::daemon.send("device-deactivate", [](XPCDictionary& message) {
        message.set<std::string>("Operation", "overwritten");
        message.set<std::string>("BSDName", "disk5");
    });
    const auto messages = daemon.waitForMessages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].count(), 2u);
    EXPECT_EQ(messages[0].get<std::string>("BSDName"), "disk5");
    EXPECT_EQ(messages[0].get<std::string>("Operation"), "device-deactivate");
}

TEST(ServiceTest, NobodyServingTheNameFailsWithoutSending)
{
    CVTestProcess::TemporaryDirectory directory;
    ::setenv("CV_XPC_SERVICE_DIR", (directory / "services").c_str(), 1);
    EXPECT_THROW(CVFSModule::Service::daemon.send("device-deactivate", {}), XPCRichError);
    EXPECT_THROW(Concurrency::blockOn(CVFSModule::Service::broker.process("volume-advertise", {})), XPCRichError);
}

} // namespace
} // namespace CVFSModuleTest
