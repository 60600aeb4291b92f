#pragma once
// Reference-counted callables handed to an I/O service or a timer. A holder is shared by whoever may still
// call it; the last release destroys it. The call itself goes through a plain function pointer set by the
// typed holder, so calling costs no virtual dispatch.
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <boost/smart_ptr/intrusive_ptr.hpp>

namespace vyr::detail {

template <class... A>
class CallableHolder {
public:
    CallableHolder(const CallableHolder&) = delete;
    CallableHolder& operator=(const CallableHolder&) = delete;

    void operator()(A... args) { mInvoke(this, std::forward<A>(args)...); }

    friend void intrusive_ptr_add_ref(CallableHolder* holder) noexcept {
        holder->mRefs.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(CallableHolder* holder) noexcept {
        if (holder->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete holder;
        }
    }

protected:
    using InvokeFn = void (*)(CallableHolder*, A&&...);
    explicit CallableHolder(InvokeFn invoke) noexcept : mInvoke(invoke) {}
    virtual ~CallableHolder() = default;

private:
    std::atomic<std::uint32_t> mRefs{0};
    InvokeFn mInvoke;
};

template <class F, class... A>
class TypedCallableHolder final : public CallableHolder<A...> {
public:
    template <class G>
    explicit TypedCallableHolder(G&& callable)
        : CallableHolder<A...>(&Invoke), mCallable(std::forward<G>(callable)) {}

private:
    static void Invoke(CallableHolder<A...>* self, A&&... args) {
        static_cast<TypedCallableHolder*>(self)->mCallable(std::forward<A>(args)...);
    }

    F mCallable;
};

template <class... A>
using CallableHolderPtr = boost::intrusive_ptr<CallableHolder<A...>>;

// Wraps `callable` (taking A...) in a new holder with one reference.
template <class... A, class F>
CallableHolderPtr<A...> MakeCallableHolder(F&& callable) {
    return CallableHolderPtr<A...>(new TypedCallableHolder<std::decay_t<F>, A...>(std::forward<F>(callable)));
}

}  // namespace vyr::detail
