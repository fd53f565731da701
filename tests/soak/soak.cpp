// Soak: cycles of open, collect, reopen, collect and close on two streaming cameras, in callback
// mode and then in buffered mode, each mode with a library object of its own. Afterwards every
// platform object is gone, resident memory has stayed within a bound of what it was after the
// first cycles, and the process has as many threads as it started with. Under AddressSanitizer,
// whose own records of every thread ever started grow resident memory, the bound applies to the
// heap the program holds instead (the sanitizer's count of bytes allocated and not freed).
//
// Usage: camtap_soak [--cycles N] (cycles per mode, default 300). Prints its figures on stderr;
// exit status 0 when every check held.
#include "camTap.h"
#include "win32/testing.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMiB = 1024 * 1024;
constexpr long kRssBound = kMiB; // growth allowed after the warm-up cycles
constexpr int kWarmUpCycles = 20;

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
const char* const kBounded = "heap in use";
long boundedBytes() {
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
}
#else
const char* const kBounded = "resident memory";
long residentBytes();
long boundedBytes() {
    return residentBytes();
}
#endif

long residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return -1;
    long size = 0, resident = 0;
    int read = std::fscanf(file, "%ld %ld", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

int threadCount() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(tasks);
    return count;
}

// Waits (bounded) for a value to come back to where it was: teardowns finish on other threads
// only for objects released there last.
template <class Read> bool settlesAt(Read read, long wanted) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (read() != wanted) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct modeFigures {
    long rssAfterWarmUp = 0;
    long rssHighest = 0;
    long rssAtEnd = 0;
    long boundedAfterWarmUp = 0; // what the bound applies to (resident memory, or heap)
    long boundedHighest = 0;
    int failedCollections = 0;
    int failedOpens = 0;
    double seconds = 0;
};

bool collect(camTap& library, int id, std::vector<unsigned char>& frame, int count) {
    bool all = true;
    frame.resize(static_cast<size_t>(library.frameSize(id)));
    for (int i = 0; i < count; ++i)
        all = library.GetPixels(id, frame.data(), i % 2 == 0, i % 3 == 0) && all;
    return all;
}

modeFigures soak(bool callbackMode, int cycles) {
    modeFigures figures;
    Clock::time_point start = Clock::now();
    {
        camTap library;
        library.setUseCallback(callbackMode);
        std::vector<unsigned char> frame;
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (!library.openDevice(0) || !library.openDevice(1)) {
                ++figures.failedOpens;
            } else {
                figures.failedCollections += !collect(library, 0, frame, 2);
                figures.failedCollections += !collect(library, 1, frame, 2);
                if (library.reopenDevice(cycle % 2))
                    figures.failedCollections += !collect(library, cycle % 2, frame, 1);
                else
                    ++figures.failedOpens;
            }
            library.closeDevice(0);
            library.closeDevice(1);
            long rss = residentBytes();
            long bounded = boundedBytes();
            if (cycle + 1 == kWarmUpCycles) {
                figures.rssAfterWarmUp = rss;
                figures.boundedAfterWarmUp = bounded;
            }
            if (cycle + 1 >= kWarmUpCycles) {
                figures.rssHighest = std::max(figures.rssHighest, rss);
                figures.boundedHighest = std::max(figures.boundedHighest, bounded);
            }
        }
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.rssAtEnd = residentBytes();
    return figures;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed blocks back (256 MiB by default) before it reuses them, which reads
// as growth here; a small quarantine lets resident memory show what the process keeps. Options
// in ASAN_OPTIONS still win.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
}
#endif

int main(int argc, char** argv) {
    int cycles = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
            cycles = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--cycles N]\n", argv[0]);
            return 2;
        }
    }
    if (cycles < kWarmUpCycles) {
        std::fprintf(stderr, "camtap_soak: at least %d cycles\n", kWarmUpCycles);
        return 2;
    }
    verbose = false;

    platform_testing::VirtualCamera rgb = platform_testing::defaultCamera(0);
    rgb.width = 160;
    rgb.height = 120;
    rgb.framesPerSecond = 120;
    platform_testing::VirtualCamera jpeg = platform_testing::defaultCamera(1);
    jpeg.format = platform_testing::PixelFormat::MJPG;
    jpeg.width = 176;
    jpeg.height = 144;
    jpeg.framesPerSecond = 120;
    platform_testing::installCameras({rgb, jpeg});

    const long startObjects = platform_testing::liveObjects();
    const int startThreads = threadCount();
    bool ok = true;
    for (bool callbackMode : {true, false}) {
        modeFigures f = soak(callbackMode, cycles);
        const char* mode = callbackMode ? "callback" : "buffered";
        std::fprintf(stderr,
                     "camtap_soak: %s mode: %d cycles in %.1f s (%.1f per second), resident %.2f "
                     "MiB after %d cycles, highest %.2f MiB after (growth %+ld KiB), %.2f MiB at "
                     "the end; %d failed opens, %d failed collections\n",
                     mode, cycles, f.seconds, cycles / f.seconds,
                     static_cast<double>(f.rssAfterWarmUp) / kMiB, kWarmUpCycles,
                     static_cast<double>(f.rssHighest) / kMiB,
                     (f.rssHighest - f.rssAfterWarmUp) / 1024,
                     static_cast<double>(f.rssAtEnd) / kMiB, f.failedOpens, f.failedCollections);
        long growth = f.boundedHighest - f.boundedAfterWarmUp;
        std::fprintf(stderr,
                     "camtap_soak: %s mode: %s grew by %+ld KiB after %d cycles (bound %ld KiB)\n",
                     mode, kBounded, growth / 1024, kWarmUpCycles, kRssBound / 1024);
        if (growth > kRssBound) {
            std::fprintf(stderr, "camtap_soak: FAILED: %s mode: %s grew by %ld KiB\n", mode,
                         kBounded, growth / 1024);
            ok = false;
        }
        if (f.failedOpens != 0 || f.failedCollections != 0) {
            std::fprintf(stderr, "camtap_soak: FAILED: %s mode: opens or collections failed\n",
                         mode);
            ok = false;
        }
        if (!settlesAt(platform_testing::liveObjects, startObjects)) {
            std::fprintf(stderr, "camtap_soak: FAILED: %s mode: %ld platform objects left:", mode,
                         platform_testing::liveObjects() - startObjects);
            for (const std::string& name : platform_testing::liveObjectNames())
                std::fprintf(stderr, " %s", name.c_str());
            std::fprintf(stderr, "\n");
            ok = false;
        }
        if (!settlesAt(threadCount, startThreads)) {
            std::fprintf(stderr, "camtap_soak: FAILED: %s mode: %d threads, %d at the start\n",
                         mode, threadCount(), startThreads);
            ok = false;
        }
    }
    std::fprintf(stderr,
                 "camtap_soak: threads %d at the start, %d at the end; platform objects %ld at "
                 "the start, %ld at the end\n",
                 startThreads, threadCount(), startObjects, platform_testing::liveObjects());
    platform_testing::reset();
    std::fprintf(stderr, "camtap_soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
