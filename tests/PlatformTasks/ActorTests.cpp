/*
 * Tests ActorExecutor from Concurrency: run(task) executes a task on the actor and then resumes
 * the awaiting caller on its own executor. Counter keeps plain state that is touched only by tasks
 * run on its executor. The tests drive coroutines with blockOn, spawn and a discarding task group,
 * and record isCurrent() of the actor and of sharedPool() at each step. TasksTesting::Gate holds
 * one operation suspended while another runs.
 */
#include "Platform/Tasks/Actor.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/TaskGroup.hpp"
#include "Platform/Tasks/TaskHandle.hpp"

#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Concurrency;

namespace {

// An actor-isolated counter: plain ints, guarded only by running on the executor.
class Counter {
public:
    // Both public methods wrap static coroutines that take self, so the body always runs through
    // executor_.
    Task<void> increment() { return executor_.run(incrementHere(this)); }
    Task<int> value() { return executor_.run(valueHere(this)); }
    int maxInside = 0;

private:
    // The body has no co_await, so inside_ goes from 0 to 1 and back; two overlapping increments
    // would push maxInside to 2.
    static Task<void> incrementHere(Counter* self) {
        ++self->inside_;
        self->maxInside = std::max(self->maxInside, self->inside_);
        ++self->count_;
        --self->inside_;
        co_return;
    }
    static Task<int> valueHere(Counter* self) { co_return self->count_; }

    ActorExecutor executor_;
    int inside_ = 0;
    int count_ = 0;
};

Task<void> incrementMany(Counter* counter, int times) {
    for (int i = 0; i < times; ++i) co_await counter->increment();
}

// 16 tasks of 200 increments each give 3200; the value is read only after the whole group has
// finished.
Task<int> incrementFromManyTasks(Counter* counter) {
    auto increments = withDiscardingTaskGroup([counter](DiscardingTaskGroup& group) -> Task<void> {
        for (int i = 0; i < 16; ++i) group.addTask([counter] { return incrementMany(counter, 200); });
        co_return;
    });
    co_await increments;
    auto value = co_await counter->value();
    co_return value;
}

TEST(Actor, SerialisesOperationsFromManyTasks) {
    Counter counter;
    auto total = blockOn(incrementFromManyTasks(&counter));
    EXPECT_EQ(total, 16 * 200);
    EXPECT_EQ(counter.maxInside, 1);
}

Task<std::vector<bool>> whereItRuns(const ActorExecutor* actor) {
    std::vector<bool> onActor;
    auto inside = [](const ActorExecutor* a, std::vector<bool>* out) -> Task<void> {
        // The first entry is recorded before the suspension and the second after a detached thread
        // resumes it.
        out->push_back(a->isCurrent());
        // Resumed from a foreign thread: it must come back onto the actor.
        auto wait = withContinuation<void>([](Continuation<void> c) { std::thread([c] { c.resume(); }).detach(); });
        co_await wait;
        out->push_back(a->isCurrent());
    };
    // The expected result is {false, true, true, false, true}: the caller starts off the actor,
    // both steps inside run on it, and after run returns it is off the actor and on the pool.
    onActor.push_back(actor->isCurrent());
    co_await actor->run(inside(actor, &onActor));
    onActor.push_back(actor->isCurrent());
    onActor.push_back(sharedPool()->isCurrent());
    co_return onActor;
}

TEST(Actor, ResumptionsInsideComeBackOntoTheActorAndRunReturnsToThePool) {
    ActorExecutor actor;
    EXPECT_EQ(blockOn(whereItRuns(&actor)), (std::vector<bool>{false, true, true, false, true}));
}

TEST(Actor, IsReentrantWhileAnOperationIsSuspended) {
    ActorExecutor actor;
    TasksTesting::Gate gate;
    std::vector<std::string> events; // only touched on the actor
    auto parked = [](TasksTesting::Gate* g, std::vector<std::string>* log) -> Task<void> {
        log->push_back("A suspends");
        co_await g->pass();
        log->push_back("A resumes");
    };
    auto quick = [](std::vector<std::string>* log) -> Task<void> {
        log->push_back("B runs");
        co_return;
    };
    // waitForArrivals(1) blocks until parked reaches the gate, so "A suspends" is logged before
    // quick is started.
    auto first = spawn([&] { return actor.run(parked(&gate, &events)); });
    gate.waitForArrivals(1);
    // This completes while A is still suspended, showing the actor is not held across a
    // suspension.
    blockOn(actor.run(quick(&events)));
    gate.open();
    blockOn(first.value());
    EXPECT_EQ(events, (std::vector<std::string>{"A suspends", "B runs", "A resumes"}));
}

Task<bool> failOnActorThenCheck(const ActorExecutor* actor) {
    auto fail = []() -> Task<int> {
        // The unreachable co_return makes the lambda a coroutine, so the exception is stored in
        // the task and rethrown at the co_await below.
        throw std::runtime_error("isolated");
        co_return 0;
    };
    try {
        co_await actor->run(fail());
    } catch (const std::runtime_error&) {
        // The handler runs after the hop back, so it must be off the actor and on the pool.
        co_return !actor->isCurrent() && sharedPool()->isCurrent();
    }
    co_return false;
}

TEST(Actor, ErrorsPropagateAfterHoppingBack) {
    ActorExecutor actor;
    EXPECT_TRUE(blockOn(failOnActorThenCheck(&actor)));
}

Task<std::vector<bool>> nestedActors(const ActorExecutor* outer, const ActorExecutor* inner) {
    auto innermost = [](const ActorExecutor* o, const ActorExecutor* i) -> Task<std::vector<bool>> {
        co_return std::vector<bool>{o->isCurrent(), i->isCurrent()};
    };
    auto middle = [](const ActorExecutor* o, const ActorExecutor* i,
                     decltype(innermost) deeper) -> Task<std::vector<bool>> {
        auto seen = co_await i->run(deeper(o, i));
        seen.push_back(o->isCurrent()); // back on the outer actor
        seen.push_back(i->isCurrent());
        co_return seen;
    };
    // The expected result is {false, true, true, false}: innermost sees only the inner actor, and
    // after the inner run returns, middle is back on the outer actor.
    auto seen = co_await outer->run(middle(outer, inner, innermost));
    co_return seen;
}

TEST(Actor, NestedRunReturnsToTheCallingActor) {
    ActorExecutor outer, inner;
    EXPECT_EQ(blockOn(nestedActors(&outer, &inner)), (std::vector<bool>{false, true, true, false}));
}

} // namespace
