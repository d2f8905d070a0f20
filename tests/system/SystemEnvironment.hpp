#pragma once

// A private world for the programs of one system test: a temporary root holding the service
// directory, the trust store, the device directory and the temporary folder (where device images
// go), and the environment that points the programs at them.

#include "Common/BuildConfig.hpp"
#include "tests/system/ChildProcess.hpp"
#include "tests/system/TemporaryDirectory.hpp"

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace CVTestProcess {

class SystemEnvironment {
public:
    explicit SystemEnvironment(const std::string& hdiutilProgram)
    {
        for (const char* folder : {"services", "dev", "tmp"}) {
            std::filesystem::create_directory(root_ / folder);
        }
        variables_ = {
            {"CV_XPC_SERVICE_DIR", (root_ / "services").string()}, {"CV_TRUST_STORE", trustStore().string()},
            {"CV_DEV_DIR", (root_ / "dev").string()},               {"CV_HDIUTIL", hdiutilProgram},
            {"TMPDIR", (root_ / "tmp").string()},                   {"CV_LOG_PRIVATE", "1"},
        };
    }

    const std::map<std::string, std::string>& variables() const { return variables_; }
    const TemporaryDirectory& root() const { return root_; }
    std::filesystem::path trustStore() const { return root_ / "code-identities"; }
    std::filesystem::path deviceDirectory() const { return root_ / "dev"; }
    std::filesystem::path temporaryDirectory() const { return root_ / "tmp"; }

    // Adds `program` to the trust store as the product's `suffix` ("app", "app.fsmodule.dorvikfs").
    void sign(const std::string& codesignProgram, const std::string& program, const std::string& suffix) const
    {
        const auto outcome = runProgram(codesignProgram, {"--store", trustStore().string(), "--team",
                                                          std::string(CVCommon::teamIdentifier), "--identifier",
                                                          std::string(CVCommon::productIdentifier) + "." + suffix, program});
        if (outcome.status != 0) throw std::runtime_error("signing " + program + ": " + outcome.errorOutput);
    }

    // For a test process that is itself a client of the services. Its own temporary folder stays
    // the system's: the private one is for device images alone, so that a test can see them go.
    void exportToThisProcess() const
    {
        for (const auto& [name, value] : variables_) {
            if (name != "TMPDIR") ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

private:
    TemporaryDirectory root_;
    std::map<std::string, std::string> variables_;
};

} // namespace CVTestProcess
