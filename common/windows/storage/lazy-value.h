#pragma once
// A property computed on first use: Get runs the producer once and keeps its value. Concurrent
// first callers wait for the one that runs it. A producer that throws leaves nothing stored, so the
// next Get runs it again.
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vyr {

template <class T>
class LazyValue {
public:
    explicit LazyValue(std::function<T()> producer) : mProducer(std::move(producer)) {}
    LazyValue(const LazyValue&) = delete;
    LazyValue& operator=(const LazyValue&) = delete;

    const T& Get() const {
        std::lock_guard lock(mMutex);
        if (!mValue) {
            mValue.emplace(mProducer());
        }
        return *mValue;
    }

private:
    std::function<T()> mProducer;
    mutable std::mutex mMutex;
    mutable std::optional<T> mValue;
};

}  // namespace vyr
