#pragma once

#include "Platform/Tasks/Continuation.hpp"
#include "Platform/Tasks/Task.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Concurrency {

// A limit on what a stream keeps for a consumer that does not keep up: the newest elements, at
// most `count` of them and at most `budget` of `cost` in all (`cost` gives an element the same
// figure every time). A new element pushes the oldest out to make room; one that costs more than
// the whole budget is dropped itself.
template <class T>
struct NewestElements {
    std::size_t count;
    std::size_t budget;
    std::function<std::size_t(const T&)> cost;
};

namespace detail {

// The buffer between the producers and the one consumer of a stream.
template <class T>
class StreamState {
public:
    explicit StreamState(std::optional<NewestElements<T>> limit) : limit_(std::move(limit)) {}

    bool yield(T element) {
        std::optional<Concurrency::Continuation<void>> consumer;
        // Destroyed once the lock is released: an element may hold resources of its own. A vector
        // allocates nothing while empty, as it is on nearly every yield.
        std::vector<T> pushedOut;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            if (limit_) {
                const std::size_t cost = limit_->cost(element);
                if (limit_->count == 0 || cost > limit_->budget) return false;
                while (buffer_.size() >= limit_->count || buffered_ + cost > limit_->budget) {
                    pushedOut.push_back(takeFront());
                }
                buffered_ += cost;
            }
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
        return takeFront();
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
    // Lock held, buffer not empty.
    T takeFront() {
        T element = std::move(buffer_.front());
        buffer_.pop_front();
        if (limit_) buffered_ -= limit_->cost(element);
        return element;
    }

    const std::optional<NewestElements<T>> limit_;
    std::mutex mutex_;
    std::deque<T> buffer_;
    std::size_t buffered_ = 0; // the cost of the buffered elements, when limited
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

// A buffer of elements from any number of producers to one consumer: unbounded, or limited to the
// newest elements.
template <class T>
class AsyncStream {
public:
    // The producers' side (copyable; the stream finishes when the last copy is destroyed).
    class Continuation {
    public:
        // Buffers the element; false (element dropped) once the stream is finished, or when the
        // element alone is beyond the stream's limit.
        bool yield(T element) const { return producer_->state->yield(std::move(element)); }
        void finish() const { producer_->state->finish(); }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<detail::StreamProducer<T>> producer) : producer_(std::move(producer)) {}
        std::shared_ptr<detail::StreamProducer<T>> producer_;
    };

    static std::pair<AsyncStream, Continuation> make(std::optional<NewestElements<T>> limit = std::nullopt) {
        auto state = std::make_shared<detail::StreamState<T>>(std::move(limit));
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
