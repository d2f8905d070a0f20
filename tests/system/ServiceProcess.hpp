#pragma once

// A service program (broker-service, device-daemon) run as a real process for a test: started with
// its own environment, its standard error (the log) collected on a thread so that it never blocks
// on a full pipe, stopped with SIGTERM when the test is done with it.

#include "tests/system/ChildProcess.hpp"

#include <csignal>
#include <memory>
#include <thread>

namespace CVTestProcess {

class ServiceProcess {
public:
    ServiceProcess(const std::string& program, const std::map<std::string, std::string>& environment)
        : child_(std::make_unique<ChildProcess>(program, std::vector<std::string>{}, environment)),
          collector_([this] { outcome_ = child_->wait(); }) {}

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    ~ServiceProcess() { stop(); }

    // Ends the service and returns everything it logged. Every request the test saw answered has
    // been handled completely, so its log lines are all here.
    const std::string& stop() {
        if (collector_.joinable()) {
            child_->signal(SIGTERM);
            collector_.join();
        }
        return outcome_.errorOutput;
    }

    // How the service ended (after stop()); a crash shows as 128 + its signal, not SIGTERM's.
    int status() const { return outcome_.status; }

private:
    std::unique_ptr<ChildProcess> child_;
    Outcome outcome_;
    std::thread collector_;
};

} // namespace CVTestProcess
