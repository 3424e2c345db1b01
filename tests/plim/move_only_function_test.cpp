/*
 * Tests move_only_function's storage choice, its behaviour when empty, move assignment and swap,
 * target queries and argument forwarding. A stateless counting allocator and Sized callables of
 * chosen size, alignment and move guarantee let expect_storage tell whether a callable sits inside
 * the function object or on the heap. It does so from allocation counts, live-instance counts and
 * target addresses. The globals g_counts and g_live are shared by all of these and reset at the
 * start of each storage check.
 */
#include "plim/util/move_only_function.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace {

using plim::util::BadFunctionCall;
using plim::util::move_only_function;
using Task = move_only_function<void()>;

// Totals of allocate and deallocate calls made through any CountingAllocator, reset by
// expect_storage.
struct AllocationCounts {
    int allocated = 0;
    int freed = 0;
};
AllocationCounts g_counts;
int g_live = 0;

template <typename T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    // Lets the function rebind the allocator to its own internal types; instances keep no state,
    // so any two compare equal.
    template <typename U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(std::size_t n) {
        ++g_counts.allocated;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        ++g_counts.freed;
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const CountingAllocator&, const CountingAllocator&) { return true; }
    friend bool operator!=(const CountingAllocator&, const CountingAllocator&) { return false; }
};

// A callable of exactly SIZE bytes with the given alignment and move
// guarantee, which counts its live instances in g_live.
template <std::size_t SIZE, std::size_t ALIGN = 1, bool NOTHROW_MOVE = true>
struct alignas(ALIGN) Sized {
    Sized() { ++g_live; }
    // The moved-from object is left alone and the new one starts with zeroed bytes; only the live
    // count matters, and noexcept follows NOTHROW_MOVE so the function can see a throwing move.
    Sized(Sized&& other) noexcept(NOTHROW_MOVE) : bytes() {
        static_cast<void>(other);
        ++g_live;
    }
    ~Sized() { --g_live; }
    void operator()() const { ++calls; }
    unsigned char bytes[SIZE] = {};
    // Shared by every instance of one Sized type and never reset, so each type may pass through
    // expect_storage only once.
    static inline int calls = 0;
};

// Builds a Task from a fresh F through CountingAllocator and checks that inline storage allocates
// nothing and heap storage allocates once, that one F stays alive through a move, and that
// destruction returns every allocation.
template <typename F>
void expect_storage(bool expect_inline, const char* label) {
    g_counts = {};
    g_live = 0;
    {
        Task task(std::allocator_arg, CountingAllocator<F>(), F());
        EXPECT_EQ(g_counts.allocated, expect_inline ? 0 : 1) << label;
        EXPECT_EQ(g_live, 1) << label;
        task();
        EXPECT_EQ(F::calls, 1) << label;

        // Moves never allocate and a heap-stored callable keeps its address.
        const F* before = task.template target<F>();
        Task moved(std::move(task));
        EXPECT_EQ(g_counts.allocated, expect_inline ? 0 : 1) << label;
        // A heap-stored target keeps its address across the move, while an inline one is moved
        // into the new Task's buffer and so changes address.
        EXPECT_EQ(moved.template target<F>() == before, !expect_inline) << label;
        // Inline storage is recognised by the target pointer lying within the bytes of moved
        // itself.
        const auto* object = reinterpret_cast<const unsigned char*>(&moved);
        const auto* target = reinterpret_cast<const unsigned char*>(moved.template target<F>());
        EXPECT_EQ(target >= object && target < object + sizeof(Task), expect_inline) << label;
        EXPECT_EQ(g_live, 1) << label;
    }
    // The closing brace destroyed both tasks, so no F remains.
    EXPECT_EQ(g_live, 0) << label;
    EXPECT_EQ(g_counts.freed, g_counts.allocated) << label;
}

// These cases place the inline limit at 16 bytes, at most 8-byte alignment and a noexcept move; 17
// bytes, 16-byte alignment or a throwing move each force the heap.
TEST(MoveOnlyFunctionTest, StoresInlineOnlyWhenSmallAlignedAndNothrowMovable) {
    static_assert(sizeof(Sized<16>) == 16 && sizeof(Sized<17>) == 17 && sizeof(Sized<16, 8>) == 16);
    expect_storage<Sized<16>>(true, "16 bytes");
    expect_storage<Sized<17>>(false, "17 bytes");
    expect_storage<Sized<48>>(false, "48 bytes");
    expect_storage<Sized<16, 16>>(false, "16 bytes aligned to 16");
    expect_storage<Sized<16, 8>>(true, "16 bytes aligned to 8");
    expect_storage<Sized<16, 8, false>>(false, "16 bytes with a throwing move");
}

TEST(MoveOnlyFunctionTest, EmptyFunctionsThrowBadFunctionCall) {
    Task empty;
    try {
        // An empty Task throws BadFunctionCall with exactly this message, and throws again on a
        // repeat call.
        empty();
        FAIL() << "no exception";
    } catch (const BadFunctionCall& error) {
        EXPECT_STREQ(error.what(), "Bad function call");
    }
    EXPECT_THROW(empty(), BadFunctionCall);

    int calls = 0;
    Task full([&calls] { ++calls; });
    Task taken(std::move(full));
    // A moved-from Task is empty.
    EXPECT_THROW(full(), BadFunctionCall);
    taken();
    EXPECT_EQ(calls, 1);

    void (*null_function)() = nullptr;
    // A null function pointer yields an empty Task, so the call throws instead of calling through
    // null.
    Task from_null(null_function);
    EXPECT_THROW(from_null(), BadFunctionCall);
}

TEST(MoveOnlyFunctionTest, MoveAssignmentExchangesCallables) {
    std::string log;
    auto large = std::make_unique<std::string>("A");
    // A owns move-only state and is heap-stored; B is inline.
    Task a([&log, text = std::move(large), pad = std::string(40, ' ')] { log += *text; });
    Task b([&log] { log += "B"; });
    // After the move assignment, a holds b's former callable (calling it appends B), so the
    // assignment exchanges callables instead of leaving a empty.
    b = std::move(a);
    b();
    a();
    EXPECT_EQ(log, "AB");

    Task c([&log] { log += "C"; });
    // Swap trades the callables: c now runs A's lambda and b runs C's, appending A then C.
    c.swap(b);
    c();
    b();
    EXPECT_EQ(log, "ABAC");
}

TEST(MoveOnlyFunctionTest, TargetAnswersOnlyForTheStoredType) {
    auto lambda = [value = 5] { static_cast<void>(value); };
    using Lambda = decltype(lambda);
    Task task(lambda);
    // target_type names the exact stored type; target<T> gives null for every other T, including
    // int and a function pointer type.
    EXPECT_EQ(task.target_type(), typeid(Lambda));
    ASSERT_NE(task.target<Lambda>(), nullptr);
    EXPECT_EQ(task.target<int>(), nullptr);
    EXPECT_EQ(task.target<void (*)()>(), nullptr);

    const Task empty;
    // An empty Task reports void (*)() as its target type, yet target<Lambda> is null.
    EXPECT_EQ(empty.target_type(), typeid(void (*)()));
    EXPECT_EQ(empty.target<Lambda>(), nullptr);
}

TEST(MoveOnlyFunctionTest, ArgumentsAndResultsPassThrough) {
    // Move-only arguments such as unique_ptr are forwarded through the call, and the result is
    // returned.
    move_only_function<int(int, std::unique_ptr<int>)> add([](int a, std::unique_ptr<int> b) { return a + *b; });
    EXPECT_EQ(add(2, std::make_unique<int>(3)), 5);
}

}  // namespace
