/*
 * Construction picks two function pointers for the callable's type, one to call it and one to move
 * or destroy it, and these are all that remembers the type afterwards. The storage holds either
 * the callable itself or a pointer to it, and only the matching pair of functions knows which.
 * Moves, assignment and destruction all go through the manager, whose null value marks an empty
 * object.
 */
#pragma once
// Function<R(A...)>: the move-only type-erased callable that carries posted work. Callables of up to 48
// bytes whose move cannot throw live in the inline storage; larger ones are kept on the heap and only their
// pointer is stored. Moving a Function never allocates and never throws.
#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace vyr {

template <class Signature>
class Function;

template <class R, class... A>
class Function<R(A...)> {
public:
    static constexpr std::size_t kInlineSize = 48;

    Function() noexcept = default;
    Function(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

    // Function itself is excluded so that moving one selects the move constructor instead of
    // wrapping it in another. The check uses D& because the held callable is invoked as an lvalue,
    // which also lets it run more than once.
    template <class F, class D = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<D, Function> && std::is_invocable_r_v<R, D&, A...>>>
    Function(F&& f) {  // NOLINT(google-explicit-constructor)
        if constexpr (kFitsInline<D>) {
            ::new (static_cast<void*>(mStorage)) D(std::forward<F>(f));
            mInvoker = &InvokeInline<D>;
            mManager = &ManageInline<D>;
        } else {
            D* held = new D(std::forward<F>(f));
            ::new (static_cast<void*>(mStorage)) D*(held);
            mInvoker = &InvokeHeap<D>;
            mManager = &ManageHeap<D>;
        }
    }

    Function(Function&& other) noexcept { MoveFrom(other); }

    Function& operator=(Function&& other) noexcept {
        // Without this check a self-move would destroy the callable in Reset and leave the object
        // empty.
        if (this != &other) {
            Reset();
            MoveFrom(other);
        }
        return *this;
    }

    Function& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    Function(const Function&) = delete;
    Function& operator=(const Function&) = delete;

    ~Function() { Reset(); }

    explicit operator bool() const noexcept { return mManager != nullptr; }

    // Calls the held callable; an empty Function throws std::bad_function_call.
    R operator()(A... args) {
        if (mInvoker == nullptr) {
            throw std::bad_function_call();
        }
        return mInvoker(static_cast<void*>(mStorage), std::forward<A>(args)...);
    }

private:
    enum class Op { Move = 0, Destroy = 1 };
    using Invoker = R (*)(void*, A&&...);
    using Manager = void (*)(Op, void* from, void* to) noexcept;

    // The move must not throw because ManageInline is noexcept and a throw there would end the
    // process. Types aligned more strictly than max_align_t go to the heap, since mStorage does
    // not guarantee their alignment.
    template <class D>
    static constexpr bool kFitsInline = sizeof(D) <= kInlineSize &&
                                        alignof(D) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<D>;

    template <class D>
    static R InvokeInline(void* storage, A&&... args) {
        return std::invoke(*std::launder(static_cast<D*>(storage)), std::forward<A>(args)...);
    }

    template <class D>
    static void ManageInline(Op op, void* from, void* to) noexcept {
        D* held = std::launder(static_cast<D*>(from));
        if (op == Op::Move) {
            ::new (to) D(std::move(*held));
        }
        // Runs for both operations: a move also ends the source's lifetime, so MoveFrom can clear
        // its pointers without destroying anything.
        held->~D();
    }

    template <class D>
    static R InvokeHeap(void* storage, A&&... args) {
        return std::invoke(**std::launder(static_cast<D**>(storage)), std::forward<A>(args)...);
    }

    template <class D>
    static void ManageHeap(Op op, void* from, void* to) noexcept {
        D* held = *std::launder(static_cast<D**>(from));
        // Ownership passes by copying the pointer; the callable stays at its address, so D needs
        // no move constructor here.
        if (op == Op::Move) {
            ::new (to) D*(held);
        } else {
            delete held;
        }
    }

    // Expects this object to be empty, as it overwrites mStorage without destroying what is there;
    // assignment therefore calls Reset first.
    void MoveFrom(Function& other) noexcept {
        if (other.mManager != nullptr) {
            other.mManager(Op::Move, static_cast<void*>(other.mStorage), static_cast<void*>(mStorage));
            mInvoker = other.mInvoker;
            mManager = other.mManager;
            other.mInvoker = nullptr;
            other.mManager = nullptr;
        }
    }

    void Reset() noexcept {
        if (mManager != nullptr) {
            // The pointers are cleared before the callable is destroyed, so a destructor that
            // reaches this Function again finds it empty and cannot destroy it twice.
            Manager manager = mManager;
            mInvoker = nullptr;
            mManager = nullptr;
            manager(Op::Destroy, static_cast<void*>(mStorage), nullptr);
        }
    }

    // Both pointers are set or both are null; mStorage holds a live object only when they are set.
    Invoker mInvoker = nullptr;
    Manager mManager = nullptr;
    alignas(std::max_align_t) unsigned char mStorage[kInlineSize];
};

}  // namespace vyr
