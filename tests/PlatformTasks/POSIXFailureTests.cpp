#include "Platform/Tasks/POSIXFailure.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <thread>
#include <vector>

using namespace Concurrency;

namespace {

// What raising a failure shows: its code and category.
std::error_code raisedCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code();
    } catch (...) {
    }
    ADD_FAILURE() << "the failure is no system error";
    return {};
}

} // namespace

TEST(POSIXFailure, EveryCodeOfThePlatformIsSharedAndToldWithoutRaising) {
    for (int code = 1; code <= 133; ++code) {
        const auto failure = posixFailure(code);
        EXPECT_EQ(posixFailureCode(failure), code);
        EXPECT_EQ(failure, posixFailure(code)) << "code " << code << " is made anew";
        EXPECT_EQ(raisedCode(failure), std::error_code(code, std::generic_category()));
    }
}

TEST(POSIXFailure, OtherFailuresAreNotTold) {
    // Outside the platform's range a failure is still made, with its code, but not shared.
    for (const int code : {0, 134, -2, 1000}) {
        const auto failure = posixFailure(code);
        EXPECT_EQ(posixFailureCode(failure), std::nullopt) << "code " << code;
        EXPECT_EQ(raisedCode(failure), std::error_code(code, std::generic_category()));
    }
    // An equal error made elsewhere is not one of the shared ones, and nothing is no failure.
    EXPECT_EQ(posixFailureCode(std::make_exception_ptr(std::system_error(ENOENT, std::generic_category()))), std::nullopt);
    EXPECT_EQ(posixFailureCode(nullptr), std::nullopt);
}

TEST(POSIXFailure, OneSharedFailureIsRaisedOnManyThreadsAtOnce) {
    const auto failure = posixFailure(ENODATA);
    std::vector<int> seen(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < seen.size(); ++index) {
        threads.emplace_back([&, index] {
            for (int round = 0; round < 200; ++round) {
                if (raisedCode(failure).value() == ENODATA && posixFailureCode(failure) == ENODATA) ++seen[index];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const int count : seen) EXPECT_EQ(count, 200);
}
