// Counts the heap allocations of every thread of the process between start() and stop().
// allocationCounter.cpp replaces the global allocation functions, so it belongs in an executable
// of its own: one source file of that executable, compiled in directly (not from a library,
// whose object the linker might leave out). With the operators out of sight, the compiler may
// drop a new-expression whose pointer goes nowhere but to its delete: allocations made only to
// be counted need a volatile pointer.
#pragma once

#include <cstddef>

// A sanitizer owns malloc and its family; the counter then replaces operator new and delete
// only, and counts no malloc calls.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATION_COUNTER_SEES_MALLOC 0
#else
#define ALLOCATION_COUNTER_SEES_MALLOC 1
#endif

namespace allocation_counter {

inline constexpr bool countsMalloc = ALLOCATION_COUNTER_SEES_MALLOC != 0;

struct Counts {
    long news = 0;        // operator new, all forms
    long mallocs = 0;     // malloc, calloc, realloc and the aligned forms; operator new uses malloc
    long mallocBytes = 0; // bytes asked for by those calls
};

// Called on the allocating thread for each counted malloc-family call while counting, before
// the call is counted. A backtrace taken in it holds its own frame, the counting hook and the
// replaced function, then the allocating code. Allocations it makes are counted and reach it
// again.
using Observer = void (*)(std::size_t bytes);

// Zeroes the counts, then counts until stop().
void start();
// Stops counting; the counts since start().
Counts stop();
// Set before start(), or null for none.
void setObserver(Observer observer);

} // namespace allocation_counter
