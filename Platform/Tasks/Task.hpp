#pragma once

#include <atomic>
#include <coroutine>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace Concurrency {

// Thrown by waits that observe cancellation (sleeps, deadline waits, checkCancellation).
struct CancellationError : std::exception {
    const char* what() const noexcept override;
};

template <class T = void>
class Task;

namespace detail {

[[noreturn]] void fatal(const char* message) noexcept;

// The end of an operation: a value (nothing for void) or an exception.
template <class T>
class Outcome {
public:
    static Outcome success(T value) { Outcome o; o.value_.emplace(std::move(value)); return o; }
    static Outcome failure(std::exception_ptr error) { Outcome o; o.error_ = std::move(error); return o; }
    bool failed() const { return error_ != nullptr; }
    const std::exception_ptr& error() const { return error_; }
    std::exception_ptr takeError() { return std::exchange(error_, nullptr); }
    // Taking hands the exception's last reference to the catching thread, so it is freed there
    // rather than on whichever pool thread drops the outcome later.
    T take() {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return std::move(*value_);
    }
    T copy() const {
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class Outcome<void> {
public:
    static Outcome success() { return {}; }
    static Outcome failure(std::exception_ptr error) { Outcome o; o.error_ = std::move(error); return o; }
    bool failed() const { return error_ != nullptr; }
    const std::exception_ptr& error() const { return error_; }
    std::exception_ptr takeError() { return std::exchange(error_, nullptr); }
    void take() { if (error_) std::rethrow_exception(std::exchange(error_, nullptr)); }
    void copy() const { if (error_) std::rethrow_exception(error_); }

private:
    std::exception_ptr error_;
};

// Starting an awaited task and its end meet in a handshake: whichever of the two comes second
// continues the awaiting coroutine. A task that ends without suspending thus lets its awaiter go on
// in place, so long loops of such awaits do not grow the stack even where the compiler makes no
// tail call; a task that ends later transfers straight to its awaiter.
class TaskPromiseBase {
public:
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> done) noexcept {
            auto& promise = done.promise();
            if (!promise.arrived.exchange(true, std::memory_order_acq_rel)) return std::noop_coroutine();
            return promise.continuation;
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    std::atomic<bool> arrived{false};
};

template <class T>
class TaskPromise : public TaskPromiseBase {
public:
    Task<T> get_return_object() noexcept;
    template <class U = T>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
    T result() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
    std::optional<T> value;
};

template <>
class TaskPromise<void> : public TaskPromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void result() {
        if (error) std::rethrow_exception(error);
    }
};

} // namespace detail

// A lazily started coroutine: the type of every asynchronous operation. Awaiting it runs it within
// the awaiting task (same cancellation flag, task-locals and executor); its exception propagates.
//
// With GCC 12, never create a lambda inside a co_await expression (`co_await f([x] {...})`): the
// compiler destroys its closure twice. Name the task first: `auto t = f([x] {...}); co_await t;`.
// Nor put a co_await inside an `if` or `while` condition (`if (co_await f() != x)`): GCC 12 emits
// code that hangs or dies with SIGILL. Await into a variable first, then test it;
// scripts/check-co-await (run by scripts/test) refuses the pattern.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        std::coroutine_handle<promise_type> handle;
        bool await_ready() const noexcept { return handle.done(); }
        bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
            handle.promise().continuation = awaiting;
            handle.resume();
            // After this exchange the task may have ended and resumed the awaiter elsewhere.
            return !handle.promise().arrived.exchange(true, std::memory_order_acq_rel);
        }
        T await_resume() { return handle.promise().result(); }
    };

    Awaiter operator co_await() && noexcept { return Awaiter{checked()}; }
    Awaiter operator co_await() & noexcept { return Awaiter{checked()}; }

    // Awaiting gives the task's end as an Outcome: a failure is handed over, not rethrown. With
    // Concurrency::fail, a layer that only passes failures on does so without raising them again,
    // which costs far more than the await itself.
    struct SettlingAwaiter : Awaiter {
        detail::Outcome<T> await_resume() {
            auto& promise = this->handle.promise();
            if (promise.error) return detail::Outcome<T>::failure(std::exchange(promise.error, nullptr));
            if constexpr (std::is_void_v<T>) {
                return detail::Outcome<T>::success();
            } else {
                return detail::Outcome<T>::success(std::move(*promise.value));
            }
        }
    };
    // The task must outlive the await: name it first (`auto t = f(); co_await std::move(t).settled();`).
    SettlingAwaiter settled() && noexcept { return SettlingAwaiter{{checked()}}; }

private:
    friend class detail::TaskPromise<T>;
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    std::coroutine_handle<promise_type> checked() const noexcept {
        if (!handle_) detail::fatal("Awaiting an empty Task");
        return handle_;
    }

    std::coroutine_handle<promise_type> handle_;
};

namespace detail {

struct FailAwaiter {
    std::exception_ptr error;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> failing) noexcept {
        failing.promise().error = std::move(error);
        return TaskPromiseBase::FinalAwaiter{}.await_suspend(failing);
    }
    [[noreturn]] void await_resume() const noexcept { fatal("A failed task was resumed"); }
};

} // namespace detail

// Ends the running task with `error`, as an exception leaving its body would, but hands it to the
// awaiter without raising it. The coroutine then stays suspended until its Task goes, and its
// locals with it: nothing that must end at once (a held lock) may be alive where it is awaited.
inline detail::FailAwaiter fail(std::exception_ptr error) noexcept {
    if (!error) detail::fatal("Failing a task without an error");
    return detail::FailAwaiter{std::move(error)};
}

template <class T>
using Outcome = detail::Outcome<T>;

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// The T of a Task<T>.
template <class X>
struct TaskValue;
template <class T>
struct TaskValue<Task<T>> {
    using type = T;
};
template <class X>
using TaskValueOf = typename TaskValue<std::remove_cvref_t<X>>::type;

// Runs a task to its end and keeps its end as a value instead of rethrowing.
template <class T>
Task<Outcome<T>> captureOutcome(Task<T> operation) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await operation;
            co_return Outcome<T>::success();
        } else {
            auto value = co_await operation;
            co_return Outcome<T>::success(std::move(value));
        }
    } catch (...) {
        co_return Outcome<T>::failure(std::current_exception());
    }
}

} // namespace detail
} // namespace Concurrency
