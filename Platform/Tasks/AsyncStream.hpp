#pragma once

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Concurrency {

namespace detail {

// The buffer between the producers and the one consumer of a stream.
template <class T>
class StreamState {
public:
    bool yield(T element) {
        std::optional<Concurrency::Continuation<void>> consumer;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            buffer_.push_back(std::move(element));
            consumer.swap(consumer_);
        }
        if (consumer) consumer->resume();
        return true;
    }

    void finish() {
        std::optional<Concurrency::Continuation<void>> consumer;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            consumer.swap(consumer_);
        }
        if (consumer) consumer->resume();
    }

    // The next buffered element; nullopt with `ended` set when finished and drained.
    std::optional<T> take(bool& ended) {
        std::lock_guard lock(mutex_);
        ended = false;
        if (buffer_.empty()) {
            ended = finished_;
            return std::nullopt;
        }
        auto element = std::move(buffer_.front());
        buffer_.pop_front();
        return element;
    }

    // Resumes `consumer` once an element or the end is there (at once if it is).
    void park(Concurrency::Continuation<void> consumer) {
        {
            std::lock_guard lock(mutex_);
            if (buffer_.empty() && !finished_) {
                if (consumer_) fatal("AsyncStream has more than one consumer");
                consumer_.emplace(std::move(consumer));
                return;
            }
        }
        consumer.resume();
    }

private:
    std::mutex mutex_;
    std::deque<T> buffer_;
    bool finished_ = false;
    std::optional<Concurrency::Continuation<void>> consumer_;
};

// Finishes the stream when the last producer handle goes away.
template <class T>
struct StreamProducer {
    std::shared_ptr<StreamState<T>> state;
    ~StreamProducer() { state->finish(); }
};

template <class T>
Task<std::optional<T>> nextOfStream(std::shared_ptr<StreamState<T>> state) {
    for (;;) {
        bool ended = false;
        if (auto element = state->take(ended)) co_return element;
        if (ended) co_return std::nullopt;
        auto parked = withContinuation<void>(
            [state](Concurrency::Continuation<void> consumer) { state->park(std::move(consumer)); });
        co_await parked;
    }
}

} // namespace detail

// An unbounded buffer of elements from any number of producers to one consumer.
template <class T>
class AsyncStream {
public:
    // The producers' side (copyable; the stream finishes when the last copy is destroyed).
    class Continuation {
    public:
        // Buffers the element; false (element dropped) once the stream is finished.
        bool yield(T element) const { return producer_->state->yield(std::move(element)); }
        void finish() const { producer_->state->finish(); }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<detail::StreamProducer<T>> producer) : producer_(std::move(producer)) {}
        std::shared_ptr<detail::StreamProducer<T>> producer_;
    };

    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<detail::StreamState<T>>();
        auto producer = std::shared_ptr<detail::StreamProducer<T>>(new detail::StreamProducer<T>{state});
        return {AsyncStream(state), Continuation(std::move(producer))};
    }

    // The next element: buffered elements first, nullopt once finished and drained.
    Task<std::optional<T>> next() const { return detail::nextOfStream<T>(state_); }

private:
    explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StreamState<T>> state_;
};

} // namespace Concurrency
