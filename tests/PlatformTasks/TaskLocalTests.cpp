/*
 * Tests TaskLocal values. A default is seen wherever nothing is bound, and withValue binds a value
 * only for the run of one operation. Bindings follow a task into the children created under them,
 * across suspensions, resumption from foreign threads and actor hops. Two file-level locals, name
 * and depth, are read with get() inside coroutines that return what they saw, and each test
 * compares those results. Gate parks tasks so that many bindings are live at the same time.
 */
#include "Platform/Tasks/Actor.hpp"
#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/TaskGroup.hpp"
#include "Platform/Tasks/TaskHandle.hpp"
#include "Platform/Tasks/TaskLocal.hpp"

#include "tests/PlatformTasks/Gate.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Concurrency;

namespace {

// Shared by every test, which all expect them unbound on entry. Each binding must therefore end
// with its operation, or later tests would see a leftover value.
TaskLocal<std::string> name{"default"};
TaskLocal<int> depth{0};

Task<std::string> readName() { co_return name.get(); }

Task<std::string> bindTwiceAndRead() {
    auto outer = co_await name.withValue("outer", readName());
    // The inner binding shadows the outer one for `readName`. Once both operations end, get() is
    // back to the default, giving "outer/inner/default".
    auto inner = co_await name.withValue("outer", name.withValue("inner", readName()));
    co_return outer + "/" + inner + "/" + name.get();
}

TEST(TaskLocal, DefaultOutsideAnyTaskAndWithoutBinding) {
    EXPECT_EQ(name.get(), "default");
    EXPECT_EQ(blockOn(readName()), "default");
}

TEST(TaskLocal, InnermostBindingWinsAndEndsWithItsOperation) {
    EXPECT_EQ(blockOn(bindTwiceAndRead()), "outer/inner/default");
}

TEST(TaskLocal, TwoLocalsAreIndependent) {
    auto both = []() -> Task<std::string> { co_return name.get() + std::to_string(depth.get()); };
    // Binding depth to 3 and name to "n" gives "n3"; binding only name leaves depth at its default
    // 0, giving "n0".
    EXPECT_EQ(blockOn(depth.withValue(3, name.withValue("n", both()))), "n3");
    EXPECT_EQ(blockOn(name.withValue("n", both())), "n0");
}

Task<void> throwInside() {
    throw std::runtime_error("inside");
    co_return;
}

Task<std::string> bindingEndsOnError() {
    try {
        // The binding ends even though its operation ended by throwing, so the read after the
        // catch sees "default".
        co_await name.withValue("bound", throwInside());
    } catch (const std::runtime_error&) {
    }
    co_return name.get();
}

TEST(TaskLocal, BindingEndsWhenTheOperationThrows) { EXPECT_EQ(blockOn(bindingEndsOnError()), "default"); }

Task<std::string> parkedReader(std::string value, TasksTesting::Gate* gate) {
    auto inner = [](TasksTesting::Gate* g) -> Task<std::string> {
        co_await g->pass();
        co_return name.get();
    };
    // The binding stays live while `inner` is parked at the gate, across that suspension.
    auto seen = co_await name.withValue(std::move(value), inner(gate));
    co_return seen;
}

TEST(TaskLocal, ConcurrentTasksSeeOnlyTheirOwnBindings) {
    TasksTesting::Gate gate;
    std::vector<TaskHandle<std::string>> handles;
    for (int i = 0; i < 20; ++i) {
        // Twenty tasks, each with its own value, wait at once on fewer threads. A binding kept per
        // thread instead of per task would show one task another's value.
        handles.push_back(spawnDetached([i, &gate] { return parkedReader("task" + std::to_string(i), &gate); }));
    }
    gate.waitForArrivals(20); // all bound and suspended at once, on a handful of threads
    gate.open();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(blockOn(handles[i].value()), "task" + std::to_string(i));
}

Task<std::vector<std::string>> childrenSeeBindingsOfTheirCreation() {
    std::vector<std::string> seen;
    auto inBinding = [](std::vector<std::string>* out) -> Task<void> {
        // Per the expected results, the attached child and the group child inherit "parent", while
        // the detached one sees the default.
        auto attached = spawn([] { return readName(); });
        auto detached = spawnDetached([] { return readName(); });
        auto inGroup = withTaskGroup<std::string>([](TaskGroup<std::string>& group) -> Task<std::string> {
            group.addTask([] { return readName(); });
            auto value = co_await group.next();
            co_return *value;
        });
        auto groupValue = co_await inGroup;
        // Pushed in the order attached, detached, group; the later spawn comes fourth, matching
        // the expected vector.
        out->push_back(co_await attached.value());
        out->push_back(co_await detached.value());
        out->push_back(groupValue);
    };
    co_await name.withValue("parent", inBinding(&seen));
    // Created after the binding ended: sees the default.
    auto later = spawn([] { return readName(); });
    seen.push_back(co_await later.value());
    co_return seen;
}

TEST(TaskLocal, ChildrenInheritTheBindingsPresentWhenCreated) {
    EXPECT_EQ(blockOn(childrenSeeBindingsOfTheirCreation()),
              (std::vector<std::string>{"parent", "default", "parent", "default"}));
}

Task<std::string> childKeepsBindingAfterParentMovesOn(TasksTesting::Gate* gate) {
    auto start = [](TasksTesting::Gate* g) -> Task<TaskHandle<std::string>> {
        co_return spawn([g]() -> Task<std::string> {
            co_await g->pass();
            co_return name.get();
        });
    };
    // The handle is created inside the binding, but the child may still be waiting at the gate
    // when the binding ends.
    auto child = co_await name.withValue("creation", start(gate));
    // The parent's binding has ended; the child still sees what it inherited.
    gate->open();
    auto seen = co_await child.value();
    co_return seen;
}

TEST(TaskLocal, InheritedBindingOutlivesTheParentsScope) {
    TasksTesting::Gate gate;
    EXPECT_EQ(blockOn(childKeepsBindingAfterParentMovesOn(&gate)), "creation");
}

Task<std::string> readAfterForeignResume() {
    // Resumed from a fresh detached thread that runs no task, yet the read after `co_await wait`
    // still sees the task's binding.
    auto wait = withContinuation<void>([](Continuation<void> c) { std::thread([c] { c.resume(); }).detach(); });
    co_await wait;
    co_return name.get();
}

Task<std::string> readOnActor(const ActorExecutor* actor) {
    // The binding is checked twice: on the actor after a foreign resume, and back in the caller
    // after the hop. That gives "hopping/hopping".
    auto seen = co_await actor->run(readAfterForeignResume());
    co_return seen + "/" + name.get();
}

TEST(TaskLocal, BindingsTravelWithTheTaskAcrossActorHopsAndResumptions) {
    ActorExecutor actor;
    EXPECT_EQ(blockOn(name.withValue("hopping", readOnActor(&actor))), "hopping/hopping");
}

} // namespace
