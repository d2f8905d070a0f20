// The rendezvous on its own, with a manual clock: who waits, who is matched, overridden or timed
// out, and when. "Not yet" is shown by letting every runnable job run (waitForIdle) and looking.

#include "Broker/Broker.hpp"
#include "Platform/Tasks/Executor.hpp"
#include "Platform/Tasks/ManualClock.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace {

using namespace std::chrono_literals;
using Concurrency::ManualClock;
using Concurrency::TaskHandle;
using CVBroker::BrokerError;

constexpr auto wait = std::chrono::nanoseconds(10s);

enum class Role { advertiser, discoverer };

std::string name(Role role)
{
    return role == Role::advertiser ? "advertiser" : "discoverer";
}

void PrintTo(Role role, std::ostream* stream) { *stream << name(role); }

// A party under way: an advertiser's task ends with its value as offered, a discoverer's with the
// value it received.
struct Party {
    TaskHandle<std::string> task;

    bool isFinished() const { return task.isFinished(); }
    std::string value() const { return Concurrency::blockOn(task.value()); }

    // The error the party failed with, or nothing when it succeeded.
    std::optional<BrokerError::Case> failure() const
    {
        try {
            Concurrency::blockOn(task.value());
            return std::nullopt;
        } catch (const BrokerError& error) {
            return error.kind();
        }
    }
};

template <class Clock>
using TestBroker = CVBroker::Broker<int, std::string, Clock>;

template <class Clock>
Concurrency::Task<std::string> advertising(std::shared_ptr<TestBroker<Clock>> broker, int key, std::string value,
                                           std::optional<typename Clock::Instant> deadline)
{
    auto advertised = broker->advertise(key, value, deadline);
    co_await advertised;
    co_return value;
}

template <class Clock>
Concurrency::Task<std::string> discovering(std::shared_ptr<TestBroker<Clock>> broker, int key,
                                           std::optional<typename Clock::Instant> deadline)
{
    auto discovered = broker->discover(key, deadline);
    auto value = co_await discovered;
    co_return value;
}

template <class Clock>
Party start(const std::shared_ptr<TestBroker<Clock>>& broker, Role role, int key, std::string value,
            std::optional<typename Clock::Instant> deadline)
{
    if (role == Role::advertiser) {
        return {Concurrency::spawn([broker, key, value, deadline] { return advertising<Clock>(broker, key, value, deadline); })};
    }
    return {Concurrency::spawn([broker, key, deadline] { return discovering<Clock>(broker, key, deadline); })};
}

Role counterpart(Role role)
{
    return role == Role::advertiser ? Role::discoverer : Role::advertiser;
}

class BrokerTest : public ::testing::TestWithParam<Role> {
protected:
    // Starts a party whose deadline is `wait` from now; returns once it has been handled (it
    // waits in its entry, or has been matched).
    Party arrive(Role role, int key, std::string value = "")
    {
        auto party = start<ManualClock>(broker, role, key, std::move(value), clock.now() + wait);
        settle();
        return party;
    }

    // Starts a party that must be matched at once.
    Party arriveMatched(Role role, int key, std::string value = "")
    {
        auto party = start<ManualClock>(broker, role, key, std::move(value), clock.now() + wait);
        Concurrency::blockOn(party.task.value());
        return party;
    }

    static void settle() { Concurrency::waitForIdle(); }

    ManualClock clock;
    std::shared_ptr<TestBroker<ManualClock>> broker = std::make_shared<TestBroker<ManualClock>>(clock);
};

INSTANTIATE_TEST_SUITE_P(FirstRole, BrokerTest, ::testing::Values(Role::advertiser, Role::discoverer),
                         [](const auto& info) { return name(info.param); });

TEST_P(BrokerTest, TheSecondRoleMeetsTheWaitingFirstAndNoEntryRemains)
{
    const Role first = GetParam();
    auto waiting = arrive(first, 1, "endpoint-1");
    EXPECT_FALSE(waiting.isFinished());
    EXPECT_EQ(clock.sleeperCount(), 1u);

    auto second = arriveMatched(counterpart(first), 1, "endpoint-1");

    EXPECT_EQ(waiting.value(), "endpoint-1");
    EXPECT_EQ(second.value(), "endpoint-1");
    // The matched entry's timer is gone with it.
    settle();
    EXPECT_EQ(clock.sleeperCount(), 0u);

    // With no entry left, a later party waits afresh instead of matching.
    auto later = arrive(first, 1, "endpoint-2");
    EXPECT_FALSE(later.isFinished());
    clock.advance(wait);
    EXPECT_EQ(later.failure(), BrokerError::Case::timeout);
}

TEST_P(BrokerTest, ALaterPartyOfTheSameRoleOverridesTheWaitingOne)
{
    const Role role = GetParam();
    auto earlier = arrive(role, 7, "first");
    clock.advance(4s);

    auto later = arrive(role, 7, "second");
    EXPECT_TRUE(earlier.isFinished());
    EXPECT_EQ(earlier.failure(), BrokerError::Case::overridden);

    // The later party's deadline counts from its own arrival: the earlier deadline passes.
    clock.advance(6s);
    settle();
    EXPECT_FALSE(later.isFinished());

    auto other = arriveMatched(counterpart(role), 7, "second");
    EXPECT_EQ(later.value(), "second");
    EXPECT_EQ(other.value(), "second");
}

TEST_P(BrokerTest, ALonePartyTimesOutAtItsDeadlineAndLeavesNoEntry)
{
    const Role role = GetParam();
    auto lone = arrive(role, 3, "offer");

    clock.advance(wait - 1ns);
    settle();
    EXPECT_FALSE(lone.isFinished());

    clock.advance(1ns);
    EXPECT_EQ(lone.failure(), BrokerError::Case::timeout);

    // The counterpart arriving afterwards finds nobody and waits.
    auto late = arrive(counterpart(role), 3, "offer");
    EXPECT_FALSE(late.isFinished());
    clock.advance(wait);
    EXPECT_EQ(late.failure(), BrokerError::Case::timeout);
}

TEST_P(BrokerTest, PartiesUnderDifferentKeysNeverAffectEachOther)
{
    const Role role = GetParam();
    auto onOne = arrive(role, 1, "one");
    clock.advance(5s);
    auto onTwo = arrive(role, 2, "two");
    // Same role, other key: no override.
    EXPECT_FALSE(onOne.isFinished());

    // Key 1 times out alone; key 2 waits on.
    clock.advance(5s);
    EXPECT_EQ(onOne.failure(), BrokerError::Case::timeout);
    settle();
    EXPECT_FALSE(onTwo.isFinished());

    auto match = arriveMatched(counterpart(role), 2, "two");
    EXPECT_EQ(onTwo.value(), "two");
    EXPECT_EQ(match.value(), "two");
}

TEST(BrokerWithoutDeadline, PartiesWaitUntilMatchedHoweverLong)
{
    ManualClock clock;
    auto broker = std::make_shared<TestBroker<ManualClock>>(clock);
    auto discoverer = start<ManualClock>(broker, Role::discoverer, 5, "", std::nullopt);
    clock.advance(std::chrono::hours(24));
    Concurrency::waitForIdle();
    EXPECT_FALSE(discoverer.isFinished());
    EXPECT_EQ(clock.sleeperCount(), 0u);

    auto advertiser = start<ManualClock>(broker, Role::advertiser, 5, "value", std::nullopt);
    EXPECT_EQ(discoverer.value(), "value");
    EXPECT_EQ(advertiser.value(), "value");
}

// A manual clock whose sleepers, once their deadline is reached, also wait at a gate: a timer
// whose sleep has ended can be held there while its entry is matched and replaced.
struct GatedClock {
    using Duration = ManualClock::Duration;
    using Instant = ManualClock::Instant;

    Instant now() const { return manual.now(); }

    Concurrency::Task<void> sleep(Instant deadline, std::optional<Duration> tolerance = {}) const
    {
        return sleepThenPass(manual, gate, deadline, tolerance);
    }

    static Concurrency::Task<void> sleepThenPass(ManualClock manual, std::shared_ptr<TasksTesting::Gate> gate,
                                                 Instant deadline, std::optional<Duration> tolerance)
    {
        auto slept = manual.sleep(deadline, tolerance);
        co_await slept;
        auto passed = gate->pass();
        co_await passed;
    }

    ManualClock manual;
    std::shared_ptr<TasksTesting::Gate> gate = std::make_shared<TasksTesting::Gate>();
};

static_assert(Concurrency::Clock<GatedClock>);

TEST(BrokerTimer, ATimerCancelledAfterItsSleepEndedChangesNothing)
{
    GatedClock clock;
    auto broker = std::make_shared<TestBroker<GatedClock>>(clock);

    auto first = start<GatedClock>(broker, Role::advertiser, 9, "first", clock.now() + wait);
    Concurrency::waitForIdle();
    // The deadline is reached: the first timer wakes up and is held before it acts.
    clock.manual.advance(wait);
    clock.gate->waitForArrivals(1);

    // Matched "just before": the discoverer wins, and the woken timer is cancelled.
    auto discoverer = start<GatedClock>(broker, Role::discoverer, 9, "", clock.now() + wait);
    EXPECT_EQ(discoverer.value(), "first");
    EXPECT_EQ(first.value(), "first");

    // A new entry under the same key right afterwards, then the late timer acts.
    auto second = start<GatedClock>(broker, Role::advertiser, 9, "second", clock.now() + wait);
    Concurrency::waitForIdle();
    clock.gate->open();
    Concurrency::waitForIdle();

    ASSERT_FALSE(second.isFinished()) << "timed out by the cancelled timer";
    auto secondDiscoverer = start<GatedClock>(broker, Role::discoverer, 9, "", clock.now() + wait);
    EXPECT_EQ(secondDiscoverer.value(), "second");
    EXPECT_EQ(second.value(), "second");
}

} // namespace
