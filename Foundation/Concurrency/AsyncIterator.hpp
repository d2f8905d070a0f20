#pragma once

#include "Foundation/Concurrency/AsyncSemaphore.hpp"
#include "Platform/Tasks/Task.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace CVFoundation {

/// An asynchronous iterator: `next()` gives the next element, or nothing at the end, and may throw.
template <class I, class Element>
concept AsyncIteratorOf = requires(I& iterator) {
    { iterator.next() } -> std::same_as<Concurrency::Task<std::optional<Element>>>;
};

/// Makes an asynchronous iterator that may be used by one task at a time usable from any task:
/// calls are serialised in arrival order, one `next()` of the wrapped iterator at a time. Once the
/// wrapped iterator has given its end, every later call gives nothing without touching it.
template <class Element>
class SendableAsyncIterator {
public:
    template <AsyncIteratorOf<Element> Iterator>
    explicit SendableAsyncIterator(Iterator iterator)
        : produce(makeProduce(std::move(iterator)))
    {
    }

    /// The next element, or nothing at the end; the wrapped iterator's error passes on.
    Concurrency::Task<std::optional<Element>> next() const { return produce(); }

private:
    template <class Iterator>
    struct Source {
        Iterator iterator;
        bool finished = false;
    };

    template <class Iterator>
    static Concurrency::Task<std::optional<Element>> step(Source<Iterator>& source)
    {
        if (source.finished) {
            co_return std::nullopt;
        }
        // A failure leaves `finished` as it was: the next call asks the iterator again.
        auto element = co_await source.iterator.next();
        source.finished = !element.has_value();
        co_return element;
    }

    template <class Iterator>
    static Concurrency::Task<std::optional<Element>> produceFrom(std::shared_ptr<AsyncProtected<Source<Iterator>>> source)
    {
        auto stepHeld = [](Source<Iterator>& held) { return step(held); };
        auto element = co_await source->withLock(std::move(stepHeld));
        co_return element;
    }

    template <class Iterator>
    static std::function<Concurrency::Task<std::optional<Element>>()> makeProduce(Iterator iterator)
    {
        auto source = std::make_shared<AsyncProtected<Source<Iterator>>>(Source<Iterator>{std::move(iterator)});
        return [source] { return produceFrom(source); };
    }

    std::function<Concurrency::Task<std::optional<Element>>()> produce;
};

} // namespace CVFoundation
