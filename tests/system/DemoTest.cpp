// The demo's road as a test: broker-service and device-daemon as processes in a private environment,
// the demo client as a third process that asks both for their version and takes a device through
// its whole life.

#include "Common/BuildConfig.hpp"
#include "tests/system/ServiceProcess.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DemoTest, BothServicesAnswerAndADeviceLivesAndGoes) {
    CVTestProcess::TemporaryDirectory root;
    for (const char* folder : {"services", "dev", "tmp"}) {
        fs::create_directory(root / folder);
    }
    const std::string store = (root / "code-identities").string();
    const auto signing = CVTestProcess::runProgram(
        CV_CODESIGN_PROGRAM, {"--store", store, "--team", std::string(CVCommon::teamIdentifier), "--identifier",
                              std::string(CVCommon::productIdentifier) + ".app", CV_DEMO_CLIENT_PROGRAM});
    ASSERT_EQ(signing.status, 0) << signing.errorOutput;

    const std::map<std::string, std::string> environment{
        {"CV_XPC_SERVICE_DIR", (root / "services").string()}, {"CV_TRUST_STORE", store},
        {"CV_DEV_DIR", (root / "dev").string()},               {"CV_HDIUTIL", CV_HDIUTIL_PROGRAM},
        {"TMPDIR", (root / "tmp").string()},                   {"CV_LOG_PRIVATE", "1"},
    };
    CVTestProcess::ServiceProcess broker(CV_BROKER_SERVICE_PROGRAM, environment);
    CVTestProcess::ServiceProcess daemon(CV_DEVICE_DAEMON_PROGRAM, environment);

    const auto demo = CVTestProcess::runProgram(CV_DEMO_CLIENT_PROGRAM, {}, environment);
    EXPECT_EQ(demo.status, 0) << demo.output << demo.errorOutput;
    EXPECT_THAT(demo.output, HasSubstr("broker-service answers \"version\": 2"));
    EXPECT_THAT(demo.output, HasSubstr("device-daemon answers \"version\": 2"));
    EXPECT_THAT(demo.output, HasSubstr("mode 0666"));
    EXPECT_THAT(demo.output, Not(HasSubstr("FAIL")));
    EXPECT_TRUE(fs::is_empty(root / "dev"));
    EXPECT_TRUE(fs::is_empty(root / "tmp"));

    const std::string daemonLog = daemon.stop();
    EXPECT_EQ(daemon.status(), 128 + SIGTERM) << daemonLog;
    EXPECT_THAT(daemonLog, HasSubstr("Activated device disk0 for "));
    EXPECT_THAT(daemonLog, HasSubstr("Remove disk image "));
    EXPECT_THAT(broker.stop(), HasSubstr("Received 'version' request"));
    EXPECT_EQ(broker.status(), 128 + SIGTERM);
}

} // namespace
