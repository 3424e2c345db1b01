/*
 * Implements a move-only, type-erased callable for one call signature. Each object holds a 16-byte
 * buffer, a pointer to a constant table of operations for the stored type, and an invoker pointer.
 * The buffer holds the callable itself, or the address of a heap copy when the callable is too
 * big, too strictly aligned or may throw on move. Destruction, moves, swaps and type queries go
 * through the table, and calls go through the invoker. An empty object still has both: it stores a
 * null function pointer and an invoker that throws BadFunctionCall, so no operation checks for
 * emptiness.
 */
#pragma once

// A type-erased callable that can be moved but not copied, so that a queued
// task may own move-only state. Small callables live inline; moves never
// allocate (a heap-stored callable moves by its address).

#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace plim::util {

// Thrown by the invoker of an empty object, so calling one reports a failure instead of jumping
// through a null pointer.
class BadFunctionCall : public std::exception {
public:
    const char* what() const noexcept override { return "Bad function call"; }
};

template <typename Signature>
class move_only_function;

namespace detail {

// Two pointers' worth on a 64-bit target; the size check at the end of the file counts on that.
inline constexpr std::size_t FUNCTOR_PADDING_SIZE = 16;

struct alignas(void*) FunctorPadding {
    unsigned char bytes[FUNCTOR_PADDING_SIZE];
};

struct FunctionManager;

// The part of a move_only_function that the manager's operations act on.
struct ManagerStorageType {
    FunctorPadding functor;
    // Set for every constructed object, empty ones included; it is always the table of the type
    // now held in functor.
    const FunctionManager* manager;
};

// One constant table per stored callable type and allocator.
struct FunctionManager {
    // Moves the callable from source into destination, ends the source's
    // ownership of it and writes this table into destination.manager.
    void (*templated_call_move_and_destroy)(ManagerStorageType& destination, ManagerStorageType& source) noexcept;
    // For a heap-stored callable this also frees it and nulls the address, so running it again
    // does nothing.
    void (*templated_call_destroy)(ManagerStorageType& storage) noexcept;
    const std::type_info& (*templated_call_type_id)() noexcept;
    // The callable's address when type is its type, else null.
    void* (*templated_call_target)(const ManagerStorageType& storage, const std::type_info& type) noexcept;
};

// Inline only when it fits, needs no stricter alignment than the padding has,
// and cannot throw while moving: moves and swaps are then noexcept.
template <typename F>
inline constexpr bool is_stored_inline_v = sizeof(F) <= FUNCTOR_PADDING_SIZE &&
                                           alignof(F) <= alignof(FunctorPadding) &&
                                           std::is_nothrow_move_constructible_v<F>;

template <typename F, typename Allocator, bool INLINE = is_stored_inline_v<F>>
struct FunctionManagerInplaceSpecialization;

template <typename F, typename Allocator>
struct FunctionManagerInplaceSpecialization<F, Allocator, true> {
    // std::launder is needed because the bytes were reused by placement new; the const_cast lets
    // operator() const reach a callable whose call operator is not const.
    static F* get(const FunctorPadding& storage) noexcept {
        return std::launder(reinterpret_cast<F*>(const_cast<unsigned char*>(storage.bytes)));
    }

    template <typename Arg>
    static void store(ManagerStorageType& storage, Arg&& functor) {
        ::new (static_cast<void*>(storage.functor.bytes)) F(std::forward<Arg>(functor));
    }

    // Cannot throw, because is_stored_inline_v admits only nothrow-move-constructible types; the
    // table's lambda writes the destination's manager afterwards.
    static void move_and_destroy(ManagerStorageType& destination, ManagerStorageType& source) noexcept {
        F* from = get(source.functor);
        ::new (static_cast<void*>(destination.functor.bytes)) F(std::move(*from));
        from->~F();
    }

    static void destroy(ManagerStorageType& storage) noexcept { get(storage.functor)->~F(); }

    template <typename R, typename... Args>
    static R call(const FunctorPadding& storage, Args... args) {
        return std::invoke(*get(storage), std::forward<Args>(args)...);
    }
};

template <typename F, typename Allocator>
struct FunctionManagerInplaceSpecialization<F, Allocator, false> {
    using FunctorAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<F>;
    using Traits = std::allocator_traits<FunctorAllocator>;
    // Only the address is stored, so the allocator must need no state to free it.
    static_assert(Traits::is_always_equal::value, "move_only_function needs a stateless allocator");

    static F* get(const FunctorPadding& storage) noexcept {
        F* address;
        std::memcpy(&address, storage.bytes, sizeof(address));
        return address;
    }

    static void set(FunctorPadding& storage, F* address) noexcept {
        std::memcpy(storage.bytes, &address, sizeof(address));
    }

    template <typename Arg>
    static void store(ManagerStorageType& storage, Arg&& functor) {
        // Default-constructed: the static_assert above makes every instance equivalent, so the
        // allocator given to the constructor is never consulted.
        FunctorAllocator allocator;
        F* address = Traits::allocate(allocator, 1);
        // If construction throws, the memory is returned and the exception passes on with the
        // storage untouched.
        try {
            Traits::construct(allocator, address, std::forward<Arg>(functor));
        } catch (...) {
            Traits::deallocate(allocator, address, 1);
            throw;
        }
        set(storage.functor, address);
    }

    // Moves only the address, never the callable, so heap-stored types move without allocating or
    // throwing; nulling the source makes its later destroy a no-op.
    static void move_and_destroy(ManagerStorageType& destination, ManagerStorageType& source) noexcept {
        set(destination.functor, get(source.functor));
        set(source.functor, nullptr);
    }

    static void destroy(ManagerStorageType& storage) noexcept {
        F* address = get(storage.functor);
        if (address == nullptr) {
            return;
        }
        FunctorAllocator allocator;
        Traits::destroy(allocator, address);
        Traits::deallocate(allocator, address, 1);
        set(storage.functor, nullptr);
    }

    template <typename R, typename... Args>
    static R call(const FunctorPadding& storage, Args... args) {
        return std::invoke(*get(storage), std::forward<Args>(args)...);
    }
};

template <typename F, typename Allocator>
const FunctionManager& get_default_manager() noexcept {
    using Specialization = FunctionManagerInplaceSpecialization<F, Allocator>;
    // Captureless lambdas convert to the plain function pointers the table holds, and the static
    // constexpr object gives one address per F and Allocator pair.
    static constexpr FunctionManager default_manager{
        [](ManagerStorageType& destination, ManagerStorageType& source) noexcept {
            Specialization::move_and_destroy(destination, source);
            // Written after the move because destination may be a temporary with no manager yet;
            // the call returns this same table.
            destination.manager = &get_default_manager<F, Allocator>();
        },
        [](ManagerStorageType& storage) noexcept { Specialization::destroy(storage); },
        []() noexcept -> const std::type_info& { return typeid(F); },
        [](const ManagerStorageType& storage, const std::type_info& type) noexcept -> void* {
            // Exact type_info equality, so asking for a base class of F returns null.
            return type == typeid(F) ? static_cast<void*>(Specialization::get(storage.functor)) : nullptr;
        },
    };
    return default_manager;
}

template <typename R, typename... Args>
R empty_call(const FunctorPadding&, Args...) {
    throw BadFunctionCall();
}

// Lets EnableIfCallable keep another move_only_function out of the converting constructor, so that
// object is moved rather than wrapped.
template <typename T>
struct is_move_only_function : std::false_type {};
template <typename Signature>
struct is_move_only_function<move_only_function<Signature>> : std::true_type {};

}  // namespace detail

template <typename R, typename... Args>
class move_only_function<R(Args...)> {
    using Invoker = R (*)(const detail::FunctorPadding&, Args...);
    using EmptyType = R (*)(Args...);

    // Also keeps allocator_arg_t out so the allocator overload is chosen, and requires the decayed
    // callable, as an lvalue, to be invocable with Args giving something convertible to R.
    template <typename F>
    using EnableIfCallable = std::enable_if_t<!detail::is_move_only_function<std::decay_t<F>>::value &&
                                              !std::is_same_v<std::decay_t<F>, std::allocator_arg_t> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>;

public:
    move_only_function() noexcept { make_empty(); }

    template <typename F, typename = EnableIfCallable<F>>
    move_only_function(F&& functor)  // NOLINT: implicit like std::function
    {
        store<std::decay_t<F>, std::allocator<std::decay_t<F>>>(std::forward<F>(functor));
    }

    // A heap-stored callable is allocated with Allocator (which must be stateless).
    template <typename F, typename Allocator, typename = EnableIfCallable<F>>
    move_only_function(std::allocator_arg_t, const Allocator&, F&& functor) {
        store<std::decay_t<F>, Allocator>(std::forward<F>(functor));
    }

    // make_empty gives this side a valid table for swap to move from; the source ends up empty.
    move_only_function(move_only_function&& other) noexcept {
        make_empty();
        swap(other);
    }

    // The source takes the target's previous callable.
    move_only_function& operator=(move_only_function&& other) noexcept {
        // Example: a holds X and b holds Y; after a = std::move(b), a holds Y and b holds X until
        // b is destroyed.
        swap(other);
        return *this;
    }

    move_only_function(const move_only_function&) = delete;
    move_only_function& operator=(const move_only_function&) = delete;

    // No emptiness check is needed: an empty object's table destroys its stored null pointer.
    ~move_only_function() { m_storage.manager->templated_call_destroy(m_storage); }

    void swap(move_only_function& other) noexcept {
        // Self-swap must stop here: the second step would move from storage that the first step
        // had already moved out.
        if (&other == this) {
            return;
        }
        detail::ManagerStorageType temporary;
        // Rotation through the temporary: other's callable goes to temporary, this one's to other,
        // then temporary's to this, each step writing the matching table.
        other.m_storage.manager->templated_call_move_and_destroy(temporary, other.m_storage);
        m_storage.manager->templated_call_move_and_destroy(other.m_storage, m_storage);
        temporary.manager->templated_call_move_and_destroy(m_storage, temporary);
        // The invokers live outside the storage, so they are swapped separately to follow their
        // callables.
        std::swap(m_invoker, other.m_invoker);
    }

    // Throws BadFunctionCall when empty.
    R operator()(Args... args) const { return m_invoker(m_storage.functor, std::forward<Args>(args)...); }

    // The stored callable's type; the function-pointer type when empty.
    const std::type_info& target_type() const noexcept { return m_storage.manager->templated_call_type_id(); }

    // The stored callable when it is a T, else null.
    template <typename T>
    T* target() noexcept {
        return static_cast<T*>(m_storage.manager->templated_call_target(m_storage, typeid(T)));
    }
    template <typename T>
    const T* target() const noexcept {
        return static_cast<const T*>(m_storage.manager->templated_call_target(m_storage, typeid(T)));
    }

private:
    // A null pointer of plain function type always fits inline, so this never allocates and can be
    // noexcept.
    void make_empty() noexcept {
        using Specialization = detail::FunctionManagerInplaceSpecialization<EmptyType, std::allocator<EmptyType>>;
        Specialization::store(m_storage, EmptyType{nullptr});
        m_storage.manager = &detail::get_default_manager<EmptyType, std::allocator<EmptyType>>();
        m_invoker = &detail::empty_call<R, Args...>;
    }

    template <typename F, typename Allocator, typename Arg>
    void store(Arg&& functor) {
        if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
            // A null function pointer would be called through; keep it empty instead.
            const F pointer = functor;
            if (pointer == nullptr) {
                make_empty();
                return;
            }
        }
        using Specialization = detail::FunctionManagerInplaceSpecialization<F, Allocator>;
        // If storing throws, the manager and invoker are not yet set, and the constructor's
        // exception means the object never exists.
        Specialization::store(m_storage, std::forward<Arg>(functor));
        m_storage.manager = &detail::get_default_manager<F, Allocator>();
        // The invoker is instantiated for this F and Allocator, so calls reach the callable
        // directly without going through the table.
        m_invoker = &Specialization::template call<R, Args...>;
    }

    detail::ManagerStorageType m_storage;
    Invoker m_invoker;
};

static_assert(sizeof(move_only_function<void()>) == 4 * sizeof(void*), "storage, manager and invoker");

}  // namespace plim::util
