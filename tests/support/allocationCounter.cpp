#include "allocationCounter.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

using allocation_counter::Observer;

// Set by start() and stop() on the controlling thread; read by every allocating thread.
std::atomic<bool> counting{false};
// Added to by every allocating thread while counting; zeroed by start(), read by stop().
std::atomic<long> newCalls{0};
std::atomic<long> mallocCalls{0};
std::atomic<long> mallocBytes{0};
// Set by the controlling thread before start(); read by every allocating thread.
std::atomic<Observer> observer{nullptr};

void countNew() {
    if (counting.load(std::memory_order_relaxed))
        newCalls.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

namespace allocation_counter {

void start() {
    newCalls = 0;
    mallocCalls = 0;
    mallocBytes = 0;
    counting = true;
}

Counts stop() {
    counting = false;
    return {newCalls.load(), mallocCalls.load(), mallocBytes.load()};
}

void setObserver(Observer o) {
    observer = o;
}

} // namespace allocation_counter

#if ALLOCATION_COUNTER_SEES_MALLOC
namespace {

// Out of line, and the observer called before the counting rather than as a tail call, so that
// this frame is always the one under the observer's.
[[gnu::noinline]] void countMalloc(std::size_t bytes) {
    if (!counting.load(std::memory_order_relaxed))
        return;
    if (Observer o = observer.load(std::memory_order_relaxed))
        o(bytes);
    mallocCalls.fetch_add(1, std::memory_order_relaxed);
    mallocBytes.fetch_add(static_cast<long>(bytes), std::memory_order_relaxed);
}

} // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) noexcept {
    countMalloc(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    countMalloc(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
    countMalloc(size);
    return __libc_realloc(pointer, size);
}
void free(void* pointer) noexcept {
    __libc_free(pointer);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    countMalloc(size);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    countMalloc(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    countMalloc(size);
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {
// Out of line so that the compiler does not pair an inlined free with a new-expression.
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
} // namespace

// Replaced so that operator new always reaches malloc, which a C++ runtime with an allocator of
// its own might bypass, and is counted where malloc belongs to a sanitizer.
void* operator new(std::size_t size) {
    countNew();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    countNew();
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    countNew();
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<std::size_t>(alignment), size ? size : 1) != 0)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return ::operator new(size, alignment);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
