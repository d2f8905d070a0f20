#pragma once

// A long-running program (broker-service, device-daemon, fsmodule-ext) run as a real process for a
// test: started with its own arguments and environment, its standard error (the log) collected on
// a thread so that it never blocks on a full pipe, stopped with SIGTERM when the test is done with
// it unless it ended by itself.

#include "tests/system/ChildProcess.hpp"
#include "tests/system/SystemEvents.hpp"

#include <csignal>
#include <memory>
#include <thread>

namespace CVTestProcess {

class ServiceProcess {
public:
    ServiceProcess(const std::string& program, const std::map<std::string, std::string>& environment,
                   const std::vector<std::string>& arguments = {})
        : child_(std::make_unique<ChildProcess>(program, arguments, environment)),
          process_(watchProcess(child_->pid())),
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

    // Waits for the program to end by itself; false when it is still running after the events'
    // time bound (stop() then ends it).
    bool waitForExit() {
        if (!CVTestProcess::waitForExit(process_)) return false;
        collector_.join();
        return true;
    }

    void signal(int number) const { child_->signal(number); }
    pid_t pid() const { return child_->pid(); }

    // The pidfd of the program, for waits that end early when it does.
    const Descriptor& process() const { return process_; }

    // How the service ended (after stop() or waitForExit()); a crash shows as 128 + its signal.
    int status() const { return outcome_.status; }
    const std::string& output() const { return outcome_.output; }
    const std::string& errorOutput() const { return outcome_.errorOutput; }

private:
    std::unique_ptr<ChildProcess> child_;
    Descriptor process_;
    Outcome outcome_;
    std::thread collector_;
};

} // namespace CVTestProcess
