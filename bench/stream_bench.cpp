// The streaming path as an application sees it: N virtual 640x480 cameras at 30 fps, collected
// in buffered and in callback mode the way the demo collects them. For each configuration it
// reports frames delivered per second per device, process CPU time per delivered frame against
// one memcpy of a frame, latency from the camera's capture time to GetPixels returning, heap
// bytes allocated per frame while streaming and resident memory per open device.
//
//   build/bench/stream_bench [--seconds S] [--warmup S] [--counts 1,2,8,20]
//                            [--consumers buffered,turn,threads,poll] [--no-silent]
//                            [--per-device]
//
// Consumers:
//   buffered  buffered mode, one pass over all devices per 60 Hz tick (the demo's frame loop)
//   turn      callback mode, GetPixels on each device in turn, each waiting up to a second
//   threads   callback mode, one thread per device calling GetPixels in a loop
//   poll      callback mode, the demo's loop: hasNewFrame then GetPixels, 60 Hz ticks
//
// The allocation functions are replaced in this executable (tests/support/allocationCounter.cpp)
// so that every heap allocation of every thread is counted; only those inside the measuring
// window are reported.
#include "allocationCounter.h"
#include "camTap.h"
#include "win32/testing.h"

#include <execinfo.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// ---- Allocation traces ----

namespace {

constexpr int traceDepth = 32;
constexpr int traceSlots = 6;

struct AllocationTrace {
    void* frames[traceDepth];
    int depth;
    std::size_t bytes;
};

// The first allocations of the window, for finding where they come from. Slots are claimed by
// the observer, so each is written by one thread only and read after the window.
std::atomic<int> tracesTaken{0};
AllocationTrace traces[traceSlots];
// backtrace may allocate itself; those allocations are counted but not traced.
thread_local bool tracing = false;

void traceAllocation(std::size_t bytes) {
    if (tracing)
        return;
    int slot = tracesTaken.fetch_add(1, std::memory_order_relaxed);
    if (slot >= traceSlots)
        return;
    tracing = true;
    traces[slot].bytes = bytes;
    traces[slot].depth = backtrace(traces[slot].frames, traceDepth);
    tracing = false;
}

} // namespace

namespace {

using Clock = std::chrono::steady_clock;

constexpr int frameWidth = 640;
constexpr int frameHeight = 480;
constexpr double cameraFps = 30.0;
constexpr std::size_t frameBytes = static_cast<std::size_t>(frameWidth) * frameHeight * 3;
constexpr auto displayTick = std::chrono::nanoseconds(1'000'000'000 / 60);

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// ---- Machine ----

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos)
                return line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return "unknown";
}

int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

std::string loadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string a, b, c;
    load >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---- memcpy reference ----

// Median time of one memcpy of a frame: back to back on the same two buffers (warm in cache,
// the cheapest a frame copy gets), one copy per frame interval as a stream makes them (paced),
// and cycling through buffers larger than the last-level cache (from memory). The idle times
// copy the same two buffers after this thread has spun without touching memory, which shows
// how soon a frame left alone goes cold on this machine whether or not its thread sleeps.
constexpr double idleGapsMs[] = {0.2, 1.0, 5.0};
constexpr int idleGaps = static_cast<int>(std::size(idleGapsMs));

struct CopyTimes {
    double warmNs;
    double pacedNs;
    double coldNs;
    double idleNs[idleGaps];
};

CopyTimes timeFrameCopy() {
    constexpr int repeats = 301;
    constexpr int coldBuffers = 64; // 59 MB each way
    std::vector<std::uint8_t> pool(frameBytes * coldBuffers * 2, 1);
    std::vector<double> warm, paced, cold;
    auto copyOnce = [&](int from, int to) {
        auto start = Clock::now();
        std::memcpy(pool.data() + to * frameBytes, pool.data() + from * frameBytes, frameBytes);
        auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        asm volatile("" ::"r"(pool.data()) : "memory");
        return ns;
    };
    for (int i = 0; i < 20; ++i)
        copyOnce(0, 1);
    for (int i = 0; i < repeats; ++i)
        warm.push_back(copyOnce(0, 1));
    for (int i = 0; i < repeats; ++i) {
        int k = i % coldBuffers;
        cold.push_back(copyOnce(2 * k, 2 * k + 1));
    }
    for (int i = 0; i < 31; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double>(1.0 / cameraFps));
        paced.push_back(copyOnce(0, 1));
    }
    auto median = [](std::vector<double>& times) {
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    CopyTimes times{median(warm), median(paced), median(cold), {}};
    for (int g = 0; g < idleGaps; ++g) {
        std::vector<double> idle;
        auto gap = std::chrono::duration<double, std::milli>(idleGapsMs[g]);
        for (int i = 0; i < 31; ++i) {
            auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(gap);
            while (Clock::now() < until) {
            }
            idle.push_back(copyOnce(0, 1));
        }
        times.idleNs[g] = median(idle);
    }
    return times;
}

// ---- Consumers ----

enum class Consumer { Buffered, InTurn, Threads, Poll };

struct ConsumerInfo {
    Consumer kind;
    const char* flag;
    const char* label;
    bool callbackMode;
};

constexpr ConsumerInfo consumers[] = {
    {Consumer::Buffered, "buffered", "buffered, 60 Hz passes", false},
    {Consumer::InTurn, "turn", "callback, GetPixels in turn", true},
    {Consumer::Threads, "threads", "callback, thread per device", true},
    {Consumer::Poll, "poll", "callback, 60 Hz hasNewFrame", true},
};

// What the consumer saw for one device. Written by the one thread that collects the device,
// read by the controller after that thread finished.
struct DeviceStats {
    std::vector<std::int64_t> latencyNs; // reserved before the window, never grows in it
    long delivered = 0;                  // distinct frames collected in the window
    long repeats = 0;   // collections that handed out the frame collected last time
    long misses = 0;    // GetPixels false
    long illegible = 0; // no frame number in the picture
    long untimed = 0;   // the frame's capture time had left the camera's record
    long overflow = 0;  // latencies not stored for want of reserved room
    std::uint32_t last = 0;
    bool haveLast = false;
};

// 0 warm-up (collected, not counted), 1 measuring, 2 stop. Set by the controller.
std::atomic<int> phase{0};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A consumer thread's own CPU time in the window: the library's GetPixels and hasNewFrame, and
// this program's bookkeeping. Written by that thread, read after it finished.
struct ConsumerCpu {
    double start = -1;
    double seconds = 0;
    void poll() {
        if (start < 0 && phase.load(std::memory_order_relaxed) == 1)
            start = threadCpuSeconds();
    }
    void finish() {
        if (start >= 0)
            seconds = threadCpuSeconds() - start;
    }
};

// Collects one frame of device `id` as the demo does (RGB, bottom row first) and books it.
void collect(camTap& capture, int id, std::uint8_t* frame, DeviceStats& stats) {
    bool got = capture.GetPixels(id, frame, true, false);
    std::int64_t returned = nowNs();
    bool counting = phase.load(std::memory_order_relaxed) == 1;
    if (!got) {
        if (counting)
            ++stats.misses;
        return;
    }
    // The counter cells are black or white, so the red-blue exchange leaves them legible.
    std::uint32_t number = 0;
    if (!platform_testing::readFrameNumber(frame, frameWidth, frameHeight, &number)) {
        if (counting)
            ++stats.illegible;
        return;
    }
    bool repeated = stats.haveLast && number == stats.last;
    stats.last = number;
    stats.haveLast = true;
    if (!counting)
        return;
    if (repeated) {
        ++stats.repeats;
        return;
    }
    ++stats.delivered;
    std::int64_t captured = platform_testing::captureTimeNs(id, number);
    if (captured < 0)
        ++stats.untimed;
    else if (stats.latencyNs.size() < stats.latencyNs.capacity())
        stats.latencyNs.push_back(returned - captured);
    else
        ++stats.overflow;
}

struct Frames {
    std::vector<std::vector<std::uint8_t>> buffers;
    std::vector<DeviceStats> stats;
    std::vector<ConsumerCpu> cpu; // one per consumer thread
};

// The demo's frame loop: one pass over every device per display refresh; a pass that overruns
// waits for the next refresh, as a swap with vsync would.
void displayLoop(camTap& capture, Frames& frames, int devices) {
    auto tick = Clock::now();
    while (phase.load(std::memory_order_relaxed) != 2) {
        frames.cpu[0].poll();
        for (int id = 0; id < devices; ++id) {
            if (capture.hasNewFrame(id))
                collect(capture, id, frames.buffers[id].data(), frames.stats[id]);
        }
        auto now = Clock::now();
        tick += displayTick;
        if (tick < now)
            tick += (now - tick) / displayTick * displayTick + displayTick;
        std::this_thread::sleep_until(tick);
    }
    frames.cpu[0].finish();
}

void inTurnLoop(camTap& capture, Frames& frames, int devices) {
    while (phase.load(std::memory_order_relaxed) != 2) {
        frames.cpu[0].poll();
        for (int id = 0; id < devices; ++id)
            collect(capture, id, frames.buffers[id].data(), frames.stats[id]);
    }
    frames.cpu[0].finish();
}

void deviceLoop(camTap& capture, Frames& frames, int id) {
    while (phase.load(std::memory_order_relaxed) != 2) {
        frames.cpu[id].poll();
        collect(capture, id, frames.buffers[id].data(), frames.stats[id]);
    }
    frames.cpu[id].finish();
}

// ---- One configuration ----

struct Options {
    double seconds = 5.0;
    double warmup = 1.0;
    std::vector<int> counts = {1, 2, 8, 20};
    std::vector<Consumer> consumers = {Consumer::Buffered, Consumer::InTurn, Consumer::Threads,
                                       Consumer::Poll};
    bool silentRun = true;
    bool perDevice = false;
};

struct Result {
    const ConsumerInfo* consumer = nullptr;
    int devices = 0;
    int silentDevice = -1; // a camera that delivers nothing, or -1
    bool opened = false;
    double windowSeconds = 0;
    double openSeconds = 0;
    double cpu = 0;
    double consumerCpu = 0; // the collecting threads' part of cpu
    long delivered = 0;
    long repeats = 0, misses = 0, illegible = 0, untimed = 0, overflow = 0;
    double fpsMean = 0, fpsMin = 0;
    double latencyMedianMs = 0, latencyP99Ms = 0, latencyMaxMs = 0;
    long allocationCalls = 0, allocationBytes = 0;
    int tracesTaken = 0;
    AllocationTrace traces[traceSlots];
    long rssBefore = 0, rssOpen = 0, rssFlowing = 0;
    std::vector<DeviceStats> perDevice;

    // Process CPU per delivered frame, in ns; a run that delivered nothing counts as one frame.
    double cpuPerFrameNs() const {
        return cpu / static_cast<double>(std::max(delivered, 1L)) * 1e9;
    }
    // Resident bytes per device while frames flow, above the configuration's baseline.
    double flowingBytesPerDevice() const {
        return static_cast<double>(rssFlowing - rssBefore) / devices;
    }
};

double percentile(std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty())
        return 0;
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[std::min(at, sorted.size() - 1)]) / 1e6;
}

Result runConfiguration(const ConsumerInfo& consumer, int devices, int silentDevice,
                        const Options& options) {
    Result result;
    result.consumer = &consumer;
    result.devices = devices;
    result.silentDevice = silentDevice;

    std::vector<platform_testing::VirtualCamera> cameras;
    for (int i = 0; i < devices; ++i) {
        platform_testing::VirtualCamera camera;
        std::string name = "Stream Camera " + std::to_string(i + 1);
        camera.friendlyName = std::u16string(name.begin(), name.end());
        camera.width = frameWidth;
        camera.height = frameHeight;
        camera.format = platform_testing::PixelFormat::RGB24;
        camera.framesPerSecond = cameraFps;
        camera.delivers = i != silentDevice;
        cameras.push_back(camera);
    }
    platform_testing::installCameras(cameras);

    Frames frames;
    frames.buffers.assign(static_cast<std::size_t>(devices),
                          std::vector<std::uint8_t>(frameBytes, 0));
    frames.stats.resize(static_cast<std::size_t>(devices));
    frames.cpu.resize(consumer.kind == Consumer::Threads ? static_cast<std::size_t>(devices) : 1);
    std::size_t room = static_cast<std::size_t>((options.seconds + 1) * cameraFps * 2 + 64);
    for (DeviceStats& stats : frames.stats)
        stats.latencyNs.reserve(room);

    {
        camTap capture;
        capture.setUseCallback(consumer.callbackMode);
        result.rssBefore = residentBytes();
        auto openStart = Clock::now();
        result.opened = true;
        for (int id = 0; id < devices; ++id)
            result.opened = capture.openDevice(id) && result.opened;
        result.openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
        result.rssOpen = residentBytes();
        if (!result.opened) {
            std::fprintf(stderr, "stream_bench: could not open %d devices (%s)\n", devices,
                         consumer.label);
            for (int id = 0; id < devices; ++id)
                capture.closeDevice(id);
            platform_testing::removeCameras();
            return result;
        }

        phase.store(0);
        std::vector<std::thread> threads;
        switch (consumer.kind) {
        case Consumer::Buffered: // hasNewFrame is always true there
        case Consumer::Poll:
            threads.emplace_back([&] { displayLoop(capture, frames, devices); });
            break;
        case Consumer::InTurn:
            threads.emplace_back([&] { inTurnLoop(capture, frames, devices); });
            break;
        case Consumer::Threads:
            for (int id = 0; id < devices; ++id)
                threads.emplace_back([&, id] { deviceLoop(capture, frames, id); });
            break;
        }

        std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
        // The window: allocation counting, CPU time and wall time start together.
        tracesTaken.store(0);
        allocation_counter::start();
        double cpuStart = cpuSeconds();
        auto windowStart = Clock::now();
        phase.store(1);
        std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
        phase.store(2);
        auto windowEnd = Clock::now();
        double cpuEnd = cpuSeconds();
        const allocation_counter::Counts allocations = allocation_counter::stop();
        result.allocationCalls = allocations.mallocs;
        result.allocationBytes = allocations.mallocBytes;
        result.tracesTaken = std::min(tracesTaken.load(), traceSlots);
        std::copy(traces, traces + result.tracesTaken, result.traces);
        result.rssFlowing = residentBytes();
        result.windowSeconds = std::chrono::duration<double>(windowEnd - windowStart).count();
        result.cpu = cpuEnd - cpuStart;

        for (std::thread& thread : threads)
            thread.join();
        for (int id = 0; id < devices; ++id)
            capture.closeDevice(id);
    }
    platform_testing::removeCameras();

    for (const ConsumerCpu& cpu : frames.cpu)
        result.consumerCpu += cpu.seconds;
    std::vector<std::int64_t> latencies;
    result.fpsMin = 1e9;
    int counted = 0;
    for (int id = 0; id < devices; ++id) {
        const DeviceStats& stats = frames.stats[static_cast<std::size_t>(id)];
        result.delivered += stats.delivered;
        result.repeats += stats.repeats;
        result.misses += stats.misses;
        result.illegible += stats.illegible;
        result.untimed += stats.untimed;
        result.overflow += stats.overflow;
        latencies.insert(latencies.end(), stats.latencyNs.begin(), stats.latencyNs.end());
        if (id == silentDevice)
            continue;
        double fps = static_cast<double>(stats.delivered) / result.windowSeconds;
        result.fpsMean += fps;
        result.fpsMin = std::min(result.fpsMin, fps);
        ++counted;
    }
    result.fpsMean = counted ? result.fpsMean / counted : 0;
    if (!counted)
        result.fpsMin = 0;
    std::sort(latencies.begin(), latencies.end());
    result.latencyMedianMs = percentile(latencies, 0.5);
    result.latencyP99Ms = percentile(latencies, 0.99);
    result.latencyMaxMs = latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1e6;
    result.perDevice = std::move(frames.stats);
    return result;
}

// ---- Report ----

std::string symbolise(void* address) {
    // backtrace_symbols names only exported functions; addr2line reads the debug information.
    char** names = backtrace_symbols(&address, 1);
    std::string raw = names ? names[0] : "?";
    std::free(names);
    auto open = raw.find('('), plus = raw.find('+', open), close = raw.find(')', open);
    if (open == std::string::npos || plus == std::string::npos || close == std::string::npos)
        return raw;
    std::string object = raw.substr(0, open);
    std::string offset = raw.substr(plus + 1, close - plus - 1);
    if (raw.compare(open + 1, plus - open - 1, "") != 0)
        return raw; // a symbol name is already there
    std::string command = "addr2line -f -C -p -e '" + object + "' " + offset + " 2>/dev/null";
    std::string line;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            line += buffer;
        pclose(pipe);
    }
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line.empty() || line.rfind("??", 0) == 0 ? raw : line;
}

void printTable(const std::vector<Result>& results, const CopyTimes& copy) {
    constexpr double mib = 1024.0 * 1024.0;
    std::printf("| consumer | devices | fps/device mean (min) | min/30 fps | latency ms median / "
                "p99 / max | heap B/frame | CPU us/frame all (collecting) | CPU/frame in memcpys "
                "warm / paced / memory | collections/frame | RSS/device MiB open, streaming | "
                "RSS/device in frames |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Result& r : results) {
        std::string devices = std::to_string(r.devices);
        if (r.silentDevice >= 0)
            devices += " (1 silent)";
        if (!r.opened) {
            std::printf("| %s | %s | open failed | | | | | | | | |\n", r.consumer->label,
                        devices.c_str());
            continue;
        }
        double frames = static_cast<double>(std::max(r.delivered, 1L));
        double perFrameNs = r.cpuPerFrameNs();
        double collectingNs = r.consumerCpu / frames * 1e9;
        double bytesPerFrame = static_cast<double>(r.allocationBytes) / frames;
        double collections = static_cast<double>(r.delivered + r.repeats) / frames;
        double openPerDevice = static_cast<double>(r.rssOpen - r.rssBefore) / r.devices;
        double flowingPerDevice = r.flowingBytesPerDevice();
        std::printf("| %s | %s | %.1f (%.1f) | %.0f%% | %.1f / %.1f / %.1f | %.0f | %.0f (%.0f) "
                    "| %.1f / %.1f / %.1f | %.2f | %.2f, %.2f | %.2f |\n",
                    r.consumer->label, devices.c_str(), r.fpsMean, r.fpsMin,
                    100.0 * r.fpsMin / cameraFps, r.latencyMedianMs, r.latencyP99Ms, r.latencyMaxMs,
                    bytesPerFrame, perFrameNs / 1000.0, collectingNs / 1000.0,
                    perFrameNs / copy.warmNs, perFrameNs / copy.pacedNs, perFrameNs / copy.coldNs,
                    collections, openPerDevice / mib, flowingPerDevice / mib,
                    flowingPerDevice / static_cast<double>(frameBytes));
    }
}

// The targets for a 2-core machine. CPU per frame is held against the paced copy: a stream's
// frame is copied once per frame interval, and the idle line shows that a frame left for that
// long is no longer in the cache. Runs with a silent camera show what a fault does to the
// others; they are reported in the table and not judged against the frame path's targets.
void printTargets(const std::vector<Result>& results, const CopyTimes& copy) {
    int checked = 0, met = 0;
    double warmLow = 1e9, warmHigh = 0, pacedHigh = 0;
    std::vector<std::string> missed;
    auto check = [&](bool holds, const Result& r, const char* what, double value) {
        ++checked;
        met += holds;
        if (!holds) {
            char line[200];
            std::snprintf(line, sizeof line, "%s, %d devices: %s %.2f", r.consumer->label,
                          r.devices, what, value);
            missed.push_back(line);
        }
    };
    for (const Result& r : results) {
        if (!r.opened || r.silentDevice >= 0)
            continue;
        double perFrameNs = r.cpuPerFrameNs();
        double rssFrames = r.flowingBytesPerDevice() / static_cast<double>(frameBytes);
        if (r.devices == 20)
            check(r.fpsMin >= 0.95 * cameraFps, r, "min fps/device below 95% of 30:", r.fpsMin);
        if (r.devices == 2)
            check(r.latencyP99Ms < 1000.0 / cameraFps, r,
                  "p99 latency ms not below 33.3:", r.latencyP99Ms);
        check(r.allocationBytes == 0, r,
              "heap bytes in the window:", static_cast<double>(r.allocationBytes));
        check(rssFrames <= 6.0, r, "RSS frames/device above 6:", rssFrames);
        check(perFrameNs <= 10.0 * copy.pacedNs, r,
              "CPU/frame in paced memcpys above 10:", perFrameNs / copy.pacedNs);
        warmLow = std::min(warmLow, perFrameNs / copy.warmNs);
        warmHigh = std::max(warmHigh, perFrameNs / copy.warmNs);
        pacedHigh = std::max(pacedHigh, perFrameNs / copy.pacedNs);
    }
    if (!checked)
        return;
    std::printf("\n");
    for (const std::string& line : missed)
        std::printf("target missed: %s\n", line.c_str());
    std::printf("targets: %d of %d met (CPU/frame at most %.1f paced memcpys; %.1f-%.1f warm)\n",
                met, checked, pacedHigh, warmLow, warmHigh);
}

void printDetails(const std::vector<Result>& results, const Options& options) {
    bool header = false;
    for (const Result& r : results) {
        if (!r.opened)
            continue;
        bool odd = r.misses || r.illegible || r.untimed || r.overflow || r.allocationCalls;
        if (!odd && !options.perDevice)
            continue;
        if (!header) {
            std::printf("\nDetails\n");
            header = true;
        }
        std::printf("\n%s, %d devices%s: window %.2f s, CPU %.3f s, %ld frames delivered, %ld "
                    "repeated collections, %ld GetPixels false, %ld illegible, %ld untimed, "
                    "open %.2f s\n",
                    r.consumer->label, r.devices, r.silentDevice >= 0 ? " (1 silent)" : "",
                    r.windowSeconds, r.cpu, r.delivered, r.repeats, r.misses, r.illegible,
                    r.untimed, r.openSeconds);
        if (r.allocationCalls) {
            std::printf("  %ld allocations, %ld bytes in the window; the first ones:\n",
                        r.allocationCalls, r.allocationBytes);
            for (int t = 0; t < r.tracesTaken; ++t) {
                std::printf("  allocation of %zu bytes:\n", r.traces[t].bytes);
                // Frames 0 to 2 are the tracer, the counting hook and the replaced function.
                for (int f = 3; f < r.traces[t].depth; ++f)
                    std::printf("    #%d %s\n", f - 3, symbolise(r.traces[t].frames[f]).c_str());
            }
        }
        if (options.perDevice) {
            for (std::size_t id = 0; id < r.perDevice.size(); ++id) {
                std::vector<std::int64_t> latencies = r.perDevice[id].latencyNs;
                std::sort(latencies.begin(), latencies.end());
                std::printf("  device %2zu: %5.1f fps, latency median %.1f ms p99 %.1f ms, %ld "
                            "repeats, %ld misses\n",
                            id, static_cast<double>(r.perDevice[id].delivered) / r.windowSeconds,
                            percentile(latencies, 0.5), percentile(latencies, 0.99),
                            r.perDevice[id].repeats, r.perDevice[id].misses);
            }
        }
    }
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--seconds") {
            options.seconds = std::atof(value().c_str());
        } else if (arg == "--warmup") {
            options.warmup = std::atof(value().c_str());
        } else if (arg == "--counts") {
            options.counts.clear();
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ','))
                options.counts.push_back(std::atoi(item.c_str()));
        } else if (arg == "--consumers") {
            options.consumers.clear();
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) {
                auto found = std::find_if(std::begin(consumers), std::end(consumers),
                                          [&](const ConsumerInfo& c) { return item == c.flag; });
                if (found == std::end(consumers)) {
                    std::fprintf(stderr, "unknown consumer '%s'\n", item.c_str());
                    return false;
                }
                options.consumers.push_back(found->kind);
            }
        } else if (arg == "--no-silent") {
            options.silentRun = false;
        } else if (arg == "--per-device") {
            options.perDevice = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--warmup S] [--counts 1,2,8,20] "
                         "[--consumers buffered,turn,threads,poll] [--no-silent] "
                         "[--per-device]\n",
                         argv[0]);
            return false;
        }
    }
    for (int count : options.counts) {
        if (count < 1 || count > MAX_DEVICES) {
            std::fprintf(stderr, "device counts run from 1 to %d\n", MAX_DEVICES);
            return false;
        }
    }
    return options.seconds > 0 && options.warmup >= 0;
}

// The replaced functions must see allocations of other threads too, or "0 bytes" means nothing.
bool counterSeesAllocations() {
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        // Through a volatile pointer: the compiler may drop a new-expression whose pointer
        // goes nowhere but to its delete.
        std::uint8_t* volatile q = new std::uint8_t[1000];
        delete[] q;
    });
    tracesTaken.store(0);
    allocation_counter::start();
    void* volatile p = std::malloc(100);
    std::free(p);
    go.store(true);
    other.join();
    const allocation_counter::Counts counts = allocation_counter::stop();
    return counts.mallocs == 2 && counts.mallocBytes == 1100;
}

const ConsumerInfo& infoOf(Consumer kind) {
    return *std::find_if(std::begin(consumers), std::end(consumers),
                         [&](const ConsumerInfo& c) { return c.kind == kind; });
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options))
        return 2;
    verbose = false;
    // A fixed threshold keeps frame buffers in mappings of their own, returned on free, so that
    // one configuration's buffers do not stay resident into the next one's baseline.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // backtrace loads its unwinder on first use; do that before any window.
    void* warmTrace[4];
    backtrace(warmTrace, 4);
    allocation_counter::setObserver(traceAllocation);

    if (!counterSeesAllocations()) {
        std::fprintf(stderr, "stream_bench: the allocation counter does not see allocations\n");
        return 1;
    }
    std::printf("camTap streaming path: %dx%d RGB24 virtual cameras at %.0f fps\n", frameWidth,
                frameHeight, cameraFps);
    std::printf("CPU: %s; %d usable of %u logical CPUs; load average %s\n", cpuModel().c_str(),
                usableCpus(), std::thread::hardware_concurrency(), loadAverage().c_str());
    std::printf("window %.1f s per configuration after %.1f s warm-up\n", options.seconds,
                options.warmup);
    std::fflush(stdout);

    CopyTimes before = timeFrameCopy();
    std::vector<Result> results;
    for (Consumer kind : options.consumers) {
        for (int count : options.counts) {
            results.push_back(runConfiguration(infoOf(kind), count, -1, options));
            std::fprintf(stderr, "done: %s, %d devices\n", infoOf(kind).label, count);
        }
    }
    if (options.silentRun) {
        // One camera that never delivers, among eight: what a one-second wait does to the rest.
        for (Consumer kind : {Consumer::InTurn, Consumer::Threads}) {
            results.push_back(runConfiguration(infoOf(kind), 8, 7, options));
            std::fprintf(stderr, "done: %s, 8 devices, one silent\n", infoOf(kind).label);
        }
    }
    CopyTimes after = timeFrameCopy();
    CopyTimes copy{(before.warmNs + after.warmNs) / 2,
                   (before.pacedNs + after.pacedNs) / 2,
                   (before.coldNs + after.coldNs) / 2,
                   {}};
    for (int g = 0; g < idleGaps; ++g)
        copy.idleNs[g] = (before.idleNs[g] + after.idleNs[g]) / 2;

    std::printf("memcpy of one %zu-byte frame (median, before and after the configurations): "
                "warm %.1f us, paced at %.0f Hz %.1f us, from memory %.1f us\n",
                frameBytes, copy.warmNs / 1000.0, cameraFps, copy.pacedNs / 1000.0,
                copy.coldNs / 1000.0);
    std::printf("the warm copy again after its buffers sat idle, the thread spinning:");
    for (int g = 0; g < idleGaps; ++g)
        std::printf("%s %.1f ms %.1f us", g ? "," : "", idleGapsMs[g], copy.idleNs[g] / 1000.0);
    std::printf("\n\n");
    printTable(results, copy);
    printTargets(results, copy);
    printDetails(results, options);
    return 0;
}
