// Capture times recorded by the cameras' streaming threads, as tests read them back.
#include "devices/virtual/pattern.h"
#include "win32/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Checks the store of capture times kept per camera and frame number: recordCaptureTime writes an
// entry, and captureTimeNs returns its time, or -1 where none is held. The entries outlive a
// single test, so the fixture clears cameras 0 to 63 both before and after each one. The tests go
// from plain read-back through overwriting, clearing and out-of-range indexes to a reader polling
// while another thread records.
class CaptureTimes : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 64; ++i)
            platform::clearCaptureTimes(i);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(CaptureTimes, RecentFramesReadBackPerCamera) {
    for (std::uint32_t n = 0; n < 10; ++n) {
        platform::recordCaptureTime(2, n, 1000 + n);
        platform::recordCaptureTime(5, n, 5000 + n);
    }
    for (std::uint32_t n = 0; n < 10; ++n) {
        EXPECT_EQ(platform_testing::captureTimeNs(2, n), 1000 + n);
        EXPECT_EQ(platform_testing::captureTimeNs(5, n), 5000 + n);
    }
    EXPECT_EQ(platform_testing::captureTimeNs(2, 10), -1) << "not produced yet";
    EXPECT_EQ(platform_testing::captureTimeNs(3, 0), -1) << "another camera";
}

TEST_F(CaptureTimes, OldFramesDropOutOfTheRing) {
    for (std::uint32_t n = 0; n < 2000; ++n)
        platform::recordCaptureTime(0, n, 10 * static_cast<std::int64_t>(n));
    EXPECT_EQ(platform_testing::captureTimeNs(0, 1999), 19990);
    // 512 frames are kept: after frame 1999 the oldest is 1488, reading 14880, and 1487 is gone.
    EXPECT_EQ(platform_testing::captureTimeNs(0, 1999 - 511), 10 * (1999 - 511));
    EXPECT_EQ(platform_testing::captureTimeNs(0, 1999 - 512), -1) << "overwritten";
    EXPECT_EQ(platform_testing::captureTimeNs(0, 3), -1);
}

TEST_F(CaptureTimes, ClearingForgetsAnEarlierRun) {
    platform::recordCaptureTime(1, 0, 123);
    platform::recordCaptureTime(1, 700, 456);
    platform::clearCaptureTimes(1);
    EXPECT_EQ(platform_testing::captureTimeNs(1, 0), -1);
    EXPECT_EQ(platform_testing::captureTimeNs(1, 700), -1);
    // Frame 0 gets a different time from the first run's 123, so a stale entry could not pass for
    // the new one.
    platform::recordCaptureTime(1, 0, 789);
    EXPECT_EQ(platform_testing::captureTimeNs(1, 0), 789);
}

TEST_F(CaptureTimes, CameraIndexesOutsideTheRingsAreIgnored) {
    platform::recordCaptureTime(-1, 0, 1);
    platform::recordCaptureTime(64, 0, 1);
    platform::clearCaptureTimes(-1);
    platform::clearCaptureTimes(1000);
    EXPECT_EQ(platform_testing::captureTimeNs(-1, 0), -1);
    EXPECT_EQ(platform_testing::captureTimeNs(64, 0), -1);
    // 63 is the last valid index, so the limit checked with 64 above is exact.
    platform::recordCaptureTime(63, 0, 42);
    EXPECT_EQ(platform_testing::captureTimeNs(63, 0), 42);
}

TEST_F(CaptureTimes, ReadersSeeWholeEntriesWhileACameraRecords) {
    // Each frame's time encodes its number, so a torn read would show as a mismatch.
    std::atomic<bool> done{false};
    std::thread camera([&] {
        for (std::uint32_t n = 0; n < 200000; ++n)
            platform::recordCaptureTime(4, n, 3 * static_cast<std::int64_t>(n) + 1);
        done = true;
    });
    long seen = 0, mismatched = 0;
    while (!done) {
        // The step of 997 is wider than the 512 frames kept, so most reads give -1, which counts
        // as neither seen nor mismatched.
        for (std::uint32_t n = 0; n < 200000; n += 997) {
            const std::int64_t t = platform_testing::captureTimeNs(4, n);
            if (t != -1) {
                ++seen;
                mismatched += t != 3 * static_cast<std::int64_t>(n) + 1;
            }
        }
    }
    camera.join();
    EXPECT_EQ(mismatched, 0) << "of " << seen;
    // The join guarantees that the last frame has been recorded, so this read must find 599998.
    EXPECT_EQ(platform_testing::captureTimeNs(4, 199999), 3 * 199999 + 1);
}

} // namespace
