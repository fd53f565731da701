// Frame conversion throughput, beside the copies it has to keep up with.
//
// Run, after the normal build (cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
// && cmake --build build), pinned to one core:
//
//   taskset -c 2 build/bench/convert_bench
//
// Every case runs five times, interleaved at random, at 320x240, 640x480,
// 1280x720, 1920x1080 and 3840x2160: convertFrame in its four cases (copy,
// flip, swap, swapFlip; convertFrameFast, which the library's convertFrame
// calls), a plain memcpy of the frame, a per-row flip copy,
// libyuv's RAWToRGB24 (the same red/blue exchange) with positive and negative
// height, and the scalar reference loops. After Google Benchmark's own table
// a summary gives, per size, the median GB/s of frame bytes (1e9 bytes per
// second) and the ratio to memcpy of the same size, and for the swapping
// cases the ratio to libyuv.
//
// --paths adds every SIMD path with cached and with cache-bypassing stores.
// Google Benchmark's flags apply and override the defaults, e.g.
// --benchmark_repetitions=9 or --benchmark_filter=swap.

#include "frameConversion.h"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct frameSize {
    int width;
    int height;
};

const frameSize frameSizes[] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};

std::string sizeName(frameSize size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Source and destination of one frame, each on its own 64-byte aligned
// block, the source random and the destination already faulted in.
class frameBuffers {
  public:
    explicit frameBuffers(frameSize size)
        : length(static_cast<std::size_t>(size.width) * size.height * 3), src(allocate(length)),
          dst(allocate(length)) {
        std::mt19937 random(7);
        for (std::size_t i = 0; i < length; ++i) {
            src[i] = static_cast<unsigned char>(random());
        }
        std::memset(dst, 0, length);
    }
    ~frameBuffers() {
        std::free(src);
        std::free(dst);
    }
    frameBuffers(const frameBuffers&) = delete;
    frameBuffers& operator=(const frameBuffers&) = delete;

    const std::size_t length;
    unsigned char* const src;
    unsigned char* const dst;

  private:
    static unsigned char* allocate(std::size_t length) {
        return static_cast<unsigned char*>(std::aligned_alloc(64, (length + 63) / 64 * 64));
    }
};

using frameOperation = std::function<void(const frameBuffers&, frameSize)>;

void flipCopy(const frameBuffers& b, frameSize size) {
    const std::size_t row = static_cast<std::size_t>(size.width) * 3;
    for (int r = 0; r < size.height; ++r) {
        std::memcpy(b.dst + r * row, b.src + (size.height - 1 - r) * row, row);
    }
}

frameOperation convertWith(void (*convert)(const unsigned char*, unsigned char*, int, int, bool,
                                           bool),
                           bool swap, bool flip) {
    return [=](const frameBuffers& b, frameSize size) {
        convert(b.src, b.dst, size.width, size.height, swap, flip);
    };
}

frameOperation onPath(conversionPath path, bool streaming, bool swap, bool flip) {
    return [=](const frameBuffers& b, frameSize size) {
        convertFrameOnPath(path, streaming, b.src, b.dst, size.width, size.height, swap, flip);
    };
}

frameOperation libyuvSwap(bool flip) {
    return [=](const frameBuffers& b, frameSize size) {
        const int stride = size.width * 3;
        libyuv::RAWToRGB24(b.src, stride, b.dst, stride, size.width,
                           flip ? -size.height : size.height);
    };
}

// Case names in the order registered, for the summary.
std::vector<std::string> caseNames;

void registerCase(const std::string& name, frameSize size, frameOperation operation) {
    bool known = false;
    for (const std::string& n : caseNames) {
        known = known || n == name;
    }
    if (!known) {
        caseNames.push_back(name);
    }
    benchmark::RegisterBenchmark((name + "/" + sizeName(size)).c_str(),
                                 [size, operation](benchmark::State& state) {
                                     frameBuffers buffers(size);
                                     for (auto _ : state) {
                                         operation(buffers, size);
                                         benchmark::DoNotOptimize(buffers.dst);
                                         benchmark::ClobberMemory();
                                     }
                                     state.SetBytesProcessed(
                                         static_cast<int64_t>(state.iterations()) *
                                         static_cast<int64_t>(buffers.length));
                                 })
        ->Unit(benchmark::kMicrosecond);
}

struct caseKind {
    const char* name;
    bool swap;
    bool flip;
};

const caseKind conversionCases[] = {
    {"copy", false, false}, {"flip", false, true}, {"swap", true, false}, {"swapFlip", true, true}};

void registerAll(bool everyPath) {
    for (frameSize size : frameSizes) {
        registerCase("memcpy", size,
                     [](const frameBuffers& b, frameSize) { std::memcpy(b.dst, b.src, b.length); });
        registerCase("flipCopy", size, flipCopy);
        registerCase("libyuv/swap", size, libyuvSwap(false));
        registerCase("libyuv/swapFlip", size, libyuvSwap(true));
        for (const caseKind& c : conversionCases) {
            registerCase(std::string("convertFrame/") + c.name, size,
                         convertWith(convertFrameFast, c.swap, c.flip));
        }
        for (const caseKind& c : conversionCases) {
            if (c.swap) {
                registerCase(std::string("reference/") + c.name, size,
                             convertWith(convertFrameReference, c.swap, c.flip));
            }
        }
        if (!everyPath) {
            continue;
        }
        const struct {
            const char* name;
            conversionPath path;
        } paths[] = {{"ssse3", ssse3Conversion}, {"avx2", avx2Conversion}};
        for (const auto& p : paths) {
            if (!conversionPathAvailable(p.path)) {
                continue;
            }
            for (bool streaming : {false, true}) {
                for (const caseKind& c : conversionCases) {
                    registerCase(std::string(p.name) + (streaming ? "Streaming/" : "Cached/") +
                                     c.name,
                                 size, onPath(p.path, streaming, c.swap, c.flip));
                }
            }
        }
    }
}

// The console table as usual, and the medians kept for the summary.
class summaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" ||
                run.error_occurred) {
                continue;
            }
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) {
                medians[run.run_name.function_name] = rate->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        printSummary();
    }

  private:
    double median(const std::string& name, frameSize size) const {
        const auto found = medians.find(name + "/" + sizeName(size));
        return found == medians.end() ? 0.0 : found->second;
    }

    void printSummary() const {
        if (medians.empty()) {
            std::printf("\nNo medians to summarise (run with --benchmark_repetitions of 2 or "
                        "more).\n");
            return;
        }
        std::printf("\nMedians: GB/s of frame bytes, x memcpy of the same size, x libyuv for "
                    "the swapping cases\n");
        std::printf("%-28s", "case");
        for (frameSize size : frameSizes) {
            std::printf(" %22s", sizeName(size).c_str());
        }
        std::printf("\n");
        for (const std::string& name : caseNames) {
            if (median(name, frameSizes[0]) == 0.0 && median(name, frameSizes[4]) == 0.0) {
                continue;
            }
            std::printf("%-28s", name.c_str());
            const bool swapFlip =
                name.size() >= 8 && name.compare(name.size() - 8, 8, "swapFlip") == 0;
            const bool swap =
                !swapFlip && name.size() >= 4 && name.compare(name.size() - 4, 4, "swap") == 0;
            for (frameSize size : frameSizes) {
                const double rate = median(name, size);
                const double copy = median("memcpy", size);
                char cell[64] = "-";
                if (rate > 0 && copy > 0) {
                    int used =
                        std::snprintf(cell, sizeof cell, "%5.1f %4.2fx", rate / 1e9, rate / copy);
                    const double yuv = swapFlip ? median("libyuv/swapFlip", size)
                                                : (swap ? median("libyuv/swap", size) : 0.0);
                    if (yuv > 0 && name.rfind("libyuv/", 0) != 0) {
                        std::snprintf(cell + used, sizeof cell - used, " %4.2fy", rate / yuv);
                    } else {
                        std::snprintf(cell + used, sizeof cell - used, "      ");
                    }
                }
                std::printf(" %22s", cell);
            }
            std::printf("\n");
        }
        std::printf("(x: ratio to memcpy, y: ratio to libyuv RAWToRGB24 with the same row "
                    "order)\n");
        printTargets();
    }

    // Every case of convertFrame at 0.8x memcpy or better, the swapping ones
    // at 1.3x libyuv or better, at every size.
    void printTargets() const {
        int checked = 0;
        int missed = 0;
        for (frameSize size : frameSizes) {
            const double copy = median("memcpy", size);
            for (const caseKind& c : conversionCases) {
                const std::string name = std::string("convertFrame/") + c.name;
                const double rate = median(name, size);
                if (rate == 0.0 || copy == 0.0) {
                    continue;
                }
                ++checked;
                if (rate < 0.8 * copy) {
                    ++missed;
                    std::printf("target missed: %s at %s is %.2fx memcpy (< 0.8x)\n", name.c_str(),
                                sizeName(size).c_str(), rate / copy);
                }
                if (!c.swap) {
                    continue;
                }
                const double yuv = median(c.flip ? "libyuv/swapFlip" : "libyuv/swap", size);
                if (yuv == 0.0) {
                    continue;
                }
                ++checked;
                if (rate < 1.3 * yuv) {
                    ++missed;
                    std::printf("target missed: %s at %s is %.2fx libyuv (< 1.3x)\n", name.c_str(),
                                sizeName(size).c_str(), rate / yuv);
                }
            }
        }
        std::printf("targets: %d of %d met\n", checked - missed, checked);
    }

    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv) {
    // Defaults first so that flags on the command line override them.
    std::vector<char*> args = {argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    for (std::string& d : defaults) {
        args.push_back(d.data());
    }
    bool everyPath = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--paths") == 0) {
            everyPath = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    registerAll(everyPath);
    summaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
