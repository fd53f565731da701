// Events, waits, thread handles, detached threads and critical sections.
#include "runtime_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using runtime_test::RuntimeTest;

// In milliseconds, so it equals the 5 s that eventually() allows.
constexpr DWORD kLongWait = 5000; // bounded waits for something that must happen

// Polls `condition` for up to 5 s.
template <class Condition> bool eventually(Condition condition) {
    // A steady clock keeps the limit right even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the deadline, so one that already holds returns without
    // sleeping, and it is tested once more after the last sleep. It may be called many times and
    // must allow for that.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct EventCase {
    const char* name;
    bool manualReset;
    bool initialState;
    // Chooses CreateEventW with a name over CreateEventA without one. The expectations do not look
    // at this field, so neither the variant nor the name may change how the event behaves.
    bool wideCreate;
};

std::ostream& operator<<(std::ostream& os, const EventCase& c) {
    return os << c.name;
}

class EventStateTest : public RuntimeTest, public ::testing::WithParamInterface<EventCase> {};

// A wait consumes the signal of an auto-reset event only; ResetEvent and SetEvent work on both.
TEST_P(EventStateTest, WaitsSeeTheStateAndConsumeOnlyAutoResetSignals) {
    const EventCase& c = GetParam();
    HANDLE event = c.wideCreate ? CreateEventW(nullptr, c.manualReset, c.initialState, u"ignored")
                                : CreateEventA(nullptr, c.manualReset, c.initialState, nullptr);
    ASSERT_NE(event, nullptr);

    // A zero time-out returns at once with the current state, but on an auto-reset event even this
    // look takes the signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), c.initialState ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // The second look tells the kinds apart. ManualSet gives WAIT_OBJECT_0 twice, AutoSet gives it
    // once and then times out, and the unset events time out both times.
    EXPECT_EQ(WaitForSingleObject(event, 0),
              c.initialState && c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);

    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);

    // Setting first puts both kinds in the same state, whatever the waits above left behind, so
    // the time-out that follows is the work of ResetEvent.
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 10), WAIT_TIMEOUT);

    EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventStateTest,
                         ::testing::Values(EventCase{"ManualUnset", true, false, false},
                                           EventCase{"ManualSet", true, true, false},
                                           EventCase{"AutoUnset", false, false, false},
                                           EventCase{"AutoSet", false, true, true},
                                           EventCase{"ManualSetWide", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WakeCase {
    const char* name;
    bool manualReset;
    int waiters;
    bool resetAtOnce = false; // ResetEvent right after each SetEvent, before a waiter runs
};

std::ostream& operator<<(std::ostream& os, const WakeCase& c) {
    return os << c.name;
}

class EventWakeTest : public RuntimeTest, public ::testing::WithParamInterface<WakeCase> {};

// One SetEvent releases every waiter of a manual-reset event but a single waiter of an
// auto-reset one; the others are released by later signals. The release belongs to the
// SetEvent: a ResetEvent that follows at once takes back none of it.
TEST_P(EventWakeTest, OneSignalReleasesAllOrOneWaiter) {
    const WakeCase& c = GetParam();
    // Created unset, so no waiter can pass before the first SetEvent.
    HANDLE event = CreateEventA(nullptr, c.manualReset, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<int> waiting{0};
    // Counts successful waits only; a waiter that times out is missing from it and fails the final
    // comparison.
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.waiters; ++i)
        threads.emplace_back([&] {
            // Counted before the wait begins, so a full count shows only that the threads are
            // about to block. The short sleep after the check covers the remaining gap.
            ++waiting;
            if (WaitForSingleObject(event, kLongWait) == WAIT_OBJECT_0)
                ++released;
        });
    ASSERT_TRUE(eventually([&] { return waiting.load() == c.waiters; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let them block in the wait

    ASSERT_TRUE(SetEvent(event));
    if (c.resetAtOnce) {
        ASSERT_TRUE(ResetEvent(event));
    }
    // ManualThree expects all 3 at the first signal, AutoThree only 1.
    int expectedFirst = c.manualReset ? c.waiters : 1;
    // Uses >= so that too many releases end the polling at once; the exact comparison after the
    // pause then reports them.
    EXPECT_TRUE(eventually([&] { return released.load() >= expectedFirst; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a wrong extra wake shows here
    EXPECT_EQ(released.load(), expectedFirst);

    // Runs only for auto-reset events with waiters left. AutoThree starts at 1 and sends two more
    // signals, taking the count to 2 and then 3; for manual-reset events the start already equals
    // the number of waiters.
    for (int i = expectedFirst; i < c.waiters; ++i) {
        int before = released.load();
        ASSERT_TRUE(SetEvent(event));
        if (c.resetAtOnce) {
            ASSERT_TRUE(ResetEvent(event));
        }
        // Each release must be seen before the next signal. An auto-reset event holds at most one
        // signal, so two SetEvent calls in a row could release just one waiter.
        EXPECT_TRUE(eventually([&] { return released.load() == before + 1; }));
    }
    // The threads use this function's locals by reference, so they must end before it returns.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(released.load(), c.waiters);
    EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventWakeTest,
                         ::testing::Values(WakeCase{"ManualThree", true, 3},
                                           WakeCase{"AutoThree", false, 3},
                                           WakeCase{"AutoOne", false, 1},
                                           WakeCase{"ManualThreeReset", true, 3, true},
                                           WakeCase{"AutoThreeReset", false, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeTest, WaitOnAnUnsignalledEventTimesOut) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Covers both ways to time out: a mere look at the state, and a wait that really blocks.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
}

// A thread handle: not signalled while the routine runs, signalled once it returned; closing it
// neither stops the thread nor waits for it.
struct Gate {
    // Holds the routine back until the test sets it.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Set as the routine's last use of the gate. A test that has closed its thread handle waits on
    // this before the gate is destroyed.
    HANDLE finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> id{0};
    ~Gate() {
        CloseHandle(go);
        CloseHandle(finished);
    }
};

DWORD gatedRoutine(LPVOID parameter) {
    auto* gate = static_cast<Gate*>(parameter);
    // Stored before blocking, so it is in place by the time the routine can return.
    gate->id = GetCurrentThreadId();
    WaitForSingleObject(gate->go, INFINITE);
    SetEvent(gate->finished);
    return 0;
}

TEST_F(RuntimeTest, ThreadHandleIsSignalledWhenTheRoutineReturns) {
    Gate gate;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, gatedRoutine, &gate, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // The routine cannot return while `go` is unset, so this time-out does not depend on thread
    // timing.
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    EXPECT_FALSE(SetEvent(thread)) << "a thread handle is not an event";

    ASSERT_TRUE(SetEvent(gate.go));
    EXPECT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
    EXPECT_EQ(gate.id.load(), id);
    EXPECT_TRUE(CloseHandle(thread));
    // The handle went with the first close, so the second is refused.
    EXPECT_FALSE(CloseHandle(thread));
}

TEST_F(RuntimeTest, ClosingAThreadHandleLeavesTheThreadRunning) {
    Gate gate;
    HANDLE thread = CreateThread(nullptr, 0, gatedRoutine, &gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    // With the thread handle closed, this event is the only view of the thread. The time-out shows
    // that closing did not let the routine through, and the later signal shows that it was still
    // alive.
    EXPECT_EQ(WaitForSingleObject(gate.finished, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(gate.go));
    EXPECT_EQ(WaitForSingleObject(gate.finished, kLongWait), WAIT_OBJECT_0);
}

// A wait keeps the object alive even when another thread closes the handle meanwhile.
TEST_F(RuntimeTest, ClosingAHandleUnderAWaiterIsSafe) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Starts at a value that is neither accepted outcome, so the check cannot pass unless the
    // waiter stored its result.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(event, 100); });
    // Makes it likely, but not certain, that the waiter is already inside its 100 ms wait when the
    // handle is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(CloseHandle(event));
    waiter.join();
    // WAIT_FAILED covers a waiter that started only after the close. WAIT_OBJECT_0 would mean that
    // closing had counted as a signal.
    EXPECT_TRUE(result == WAIT_TIMEOUT || result == WAIT_FAILED) << result.load();
}

TEST_F(RuntimeTest, BadHandlesAreRefused) {
    // Created signalled, so a wait that still reached the event would return WAIT_OBJECT_0 and not
    // the expected WAIT_FAILED.
    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    int local = 0;
    // The last entry is the address of an ordinary variable, which was never a handle. No handle
    // is created after the close above, so this test does not cause the closed value to be used
    // again.
    for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, closed, HANDLE{&local}}) {
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_FALSE(ResetEvent(bad));
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    }
}

struct DetachedRun {
    // Closed by the test itself, as this struct has no destructor, unlike Gate.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> id{0};
};

void detachedRoutine(void* argument) {
    auto* run = static_cast<DetachedRun*>(argument);
    // Stored before the event is set, so the test may read it once its wait succeeds.
    run->id = GetCurrentThreadId();
    SetEvent(run->done);
}

// The detached start runs its routine with the argument on a thread of its own and closes its
// own handle at the end.
TEST_F(RuntimeTest, DetachedThreadRunsAndClosesItsHandle) {
    DetachedRun run;
    std::uintptr_t started = _beginthread(detachedRoutine, 0, &run);
    // _beginthread reports failure as -1, not as zero.
    ASSERT_NE(started, static_cast<std::uintptr_t>(-1));
    EXPECT_EQ(WaitForSingleObject(run.done, kLongWait), WAIT_OBJECT_0);
    EXPECT_NE(run.id.load(), 0u);
    EXPECT_NE(run.id.load(), GetCurrentThreadId());
    auto handle = reinterpret_cast<HANDLE>(started);
    // Polled because the routine sets `done` before it returns, and the handle is closed only
    // after that. Until then a wait gives a time-out or a signal; WAIT_FAILED shows that the
    // handle is gone.
    EXPECT_TRUE(eventually([&] { return WaitForSingleObject(handle, 0) == WAIT_FAILED; }))
        << "the thread did not close its own handle";
    EXPECT_TRUE(CloseHandle(run.done));
}

// Recursive: the owner may enter again, and the section is free only after as many leaves.
TEST_F(RuntimeTest, CriticalSectionIsRecursive) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // Tries from a new thread, because the owner's own attempt would succeed by recursion. A
    // successful try is undone at once, so asking does not change the section's state.
    auto othersCanEnter = [&] {
        BOOL entered = FALSE;
        std::thread other([&] {
            entered = TryEnterCriticalSection(&section);
            if (entered)
                LeaveCriticalSection(&section);
        });
        other.join();
        return entered != FALSE;
    };
    EnterCriticalSection(&section);
    // A successful try counts as a level like any other, so the section is three deep after the
    // next line. Two leaves still keep others out, and the third lets them in.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EnterCriticalSection(&section);
    EXPECT_FALSE(othersCanEnter());
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    EXPECT_FALSE(othersCanEnter());
    LeaveCriticalSection(&section);
    EXPECT_TRUE(othersCanEnter());
    DeleteCriticalSection(&section);
    // Deleting also clears the pointer inside the section.
    EXPECT_EQ(section.impl, nullptr);
}

TEST_F(RuntimeTest, CriticalSectionExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    long counter = 0; // guarded by section
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            EnterCriticalSection(&section);
            // The increment is split into a read and a write, so that two threads inside at once
            // could overwrite each other's result.
            long seen = counter;
            // Restrains the compiler only, so that it keeps the read and the write apart. It adds
            // no ordering between threads, which has to come from the section.
            std::atomic_signal_fence(std::memory_order_seq_cst);
            counter = seen + 1;
            LeaveCriticalSection(&section);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    // Three threads of 20000 rounds make 60000; a lost update would leave less.
    EXPECT_EQ(counter, 60000);
    DeleteCriticalSection(&section);
}

TEST_F(RuntimeTest, ThreadIdsAreStablePerThreadAndDistinct) {
    DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    DWORD other = 0;
    // Joined within the statement, so `other` is complete when it is read.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

// Waits and sleeps are logged with their time-outs and results, on the thread that made them.
TEST_F(RuntimeTest, WaitsAndSleepsAreLoggedWithTheirTimeOuts) {
    HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(set, nullptr);
    ASSERT_NE(unset, nullptr);
    // Cleared after the events are created, so the log starts with the first wait.
    platform_testing::clearCallLog();
    // Returns at once because the event is already set. The log is expected to show this time-out
    // as the word INFINITE, not as a number.
    EXPECT_EQ(WaitForSingleObject(set, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(set, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(unset, 0), WAIT_TIMEOUT);
    Sleep(0);
    Sleep(1);
    // A refused wait is logged as well, with the time-out it was given.
    EXPECT_EQ(WaitForSingleObject(nullptr, 7), WAIT_FAILED);
    DWORD other = 0;
    // Joined before the log is read, so this sleep is always the last entry and the order is
    // fixed.
    std::thread([&] {
        other = GetCurrentThreadId();
        Sleep(2);
    }).join();
    // The expected list has no entry for these two closes, so logging CloseHandle would break the
    // size check.
    EXPECT_TRUE(CloseHandle(set));
    EXPECT_TRUE(CloseHandle(unset));

    struct entry {
        std::string name, detail;
        HRESULT result;
        DWORD thread;
        bool operator==(const entry&) const = default;
    };
    std::vector<entry> logged;
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        logged.push_back({call.name, call.detail, call.result, call.thread});
    const DWORD self = GetCurrentThreadId();
    // With equal ids the list could not show which thread made the last sleep.
    ASSERT_NE(other, self);
    // The log keeps one result type for every call, so the wait results are cast to HRESULT. Sleep
    // returns nothing and is expected as S_OK.
    std::vector<entry> expected = {
        {"WaitForSingleObject", "INFINITE", static_cast<HRESULT>(WAIT_OBJECT_0), self},
        {"WaitForSingleObject", "1000", static_cast<HRESULT>(WAIT_OBJECT_0), self},
        {"WaitForSingleObject", "0", static_cast<HRESULT>(WAIT_TIMEOUT), self},
        {"Sleep", "0", S_OK, self},
        {"Sleep", "1", S_OK, self},
        {"WaitForSingleObject", "7", static_cast<HRESULT>(WAIT_FAILED), self},
        {"Sleep", "2", S_OK, other},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists by the same number.
    ASSERT_EQ(logged.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The entry type has no stream operator, so the message spells out the logged fields
        // itself.
        EXPECT_TRUE(logged[i] == expected[i])
            << i << ": " << logged[i].name << " [" << logged[i].detail << "] " << logged[i].result
            << " on " << logged[i].thread;
    }
}

} // namespace
