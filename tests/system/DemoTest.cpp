// The demo's road as a test: broker-service and device-daemon as processes in a private environment,
// the demo client as a third process that asks both for their version and takes a device through
// its whole life.

#include "tests/system/ServiceProcess.hpp"
#include "tests/system/SystemEnvironment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DemoTest, BothServicesAnswerAndADeviceLivesAndGoes) {
    const CVTestProcess::SystemEnvironment system(CV_HDIUTIL_PROGRAM);
    system.sign(CV_CODESIGN_PROGRAM, CV_DEMO_CLIENT_PROGRAM, "app");
    const auto& environment = system.variables();
    CVTestProcess::ServiceProcess broker(CV_BROKER_SERVICE_PROGRAM, environment);
    CVTestProcess::ServiceProcess daemon(CV_DEVICE_DAEMON_PROGRAM, environment);

    const auto demo = CVTestProcess::runProgram(CV_DEMO_CLIENT_PROGRAM, {}, environment);
    EXPECT_EQ(demo.status, 0) << demo.output << demo.errorOutput;
    EXPECT_THAT(demo.output, HasSubstr("broker-service answers \"version\": 2"));
    EXPECT_THAT(demo.output, HasSubstr("device-daemon answers \"version\": 2"));
    EXPECT_THAT(demo.output, HasSubstr("mode 0666"));
    EXPECT_THAT(demo.output, Not(HasSubstr("FAIL")));
    EXPECT_TRUE(fs::is_empty(system.deviceDirectory()));
    EXPECT_TRUE(fs::is_empty(system.temporaryDirectory()));

    const std::string daemonLog = daemon.stop();
    EXPECT_EQ(daemon.status(), 128 + SIGTERM) << daemonLog;
    EXPECT_THAT(daemonLog, HasSubstr("Activated device disk0 for "));
    EXPECT_THAT(daemonLog, HasSubstr("Remove disk image "));
    EXPECT_THAT(broker.stop(), HasSubstr("Received 'version' request"));
    EXPECT_EQ(broker.status(), 128 + SIGTERM);
}

} // namespace
