#pragma once

// A test of the whole stack on a kernel mount: broker-service and device-daemon run in a private
// environment for each test; skipped where the kernel's FUSE device cannot be used.

#include "tests/system/MountedVolume.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace CVTestProcess {

class StackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/fuse is not usable here (" << std::strerror(errno)
                         << "): mounting a volume needs the kernel's FUSE device";
        }
        services.emplace(environment, programs);
        ASSERT_TRUE(services->ready());
    }

    // Derived fixtures tear their volumes down first, then call this.
    void TearDown() override { services.reset(); }

    const StackPrograms programs{CV_FSMODULE_PROGRAM, CV_FILESYSTEM_PROCESS_PROGRAM, CV_BROKER_SERVICE_PROGRAM,
                                 CV_DEVICE_DAEMON_PROGRAM, CV_CODESIGN_PROGRAM};
    SystemEnvironment environment{CV_HDIUTIL_PROGRAM};
    std::optional<RunningServices> services;
};

} // namespace CVTestProcess
