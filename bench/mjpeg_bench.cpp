// MJPEG, the usual webcam format at high resolution: the platform's MJPG path (a source pin
// delivering recorded JPEG frames into the MJPEG Decompressor of a running graph, then a null
// renderer) against a bare tjDecompress2 of the same frames into the same bottom-up BGR, in
// the same run.
//
//   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target mjpeg_bench
//   taskset -c 2 build/bench/mjpeg_bench
//
// The frames are the virtual camera's picture at 1280x720 and 1920x1080, recorded once as
// 4:2:2 JPEGs at quality 90, as webcams send them. Seven rounds alternate the two ways, each
// decoding every recorded frame 4 times; the figure is the median time per frame. The path's
// figure includes its source filling the sample (a copy of the JPEG, a fraction of a percent
// of the decode). Then the same with the fast decode (libjpeg-turbo's fast IDCT and
// upsampling, the decompressor asked through ICamTapDecodeQuality), against the bare fast
// decode and against the accurate path.
#include "devices/virtual/pattern.h"
#include "graph/base_filter.h"
#include "graph/pins.h"
#include "media/formats.h"
#include "win32/testing.h"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 8;
constexpr int kRounds = 7;
// Each timing spans 8 frames x 4 passes = 32 decodes.
constexpr int kRepeats = 4;
// Highest accepted ratio of path to bare time. Exceeding it changes the printed verdict, not the
// exit status.
constexpr double kTarget = 1.15;

// Encodes everything before any timing starts, so neither the drawing of the pictures nor their
// compression enters a figure. Aborts on a failed encode, since a shorter set would change what is
// measured.
std::vector<std::vector<std::uint8_t>> recordFrames(int width, int height) {
    platform_testing::VirtualCamera camera = platform_testing::defaultCamera(0);
    camera.width = width;
    camera.height = height;
    platform::MjpgEncoder encoder;
    encoder.configure(width, height, 90);
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < kFrames; ++i) {
        // Picture numbers 0, 5, 10 up to 35, so the recorded frames are not eight copies of one.
        std::vector<std::uint8_t> picture =
            platform_testing::expectedFrame(camera, static_cast<std::uint32_t>(i * 5));
        // The encoder writes into a buffer of its full capacity; the resize below cuts it to the
        // JPEG's real length, which is what the decoders are given and the KiB column adds up.
        std::vector<std::uint8_t> jpeg(encoder.capacity());
        std::size_t size = 0;
        if (!encoder.encode(picture.data(), jpeg.data(), jpeg.size(), &size))
            std::abort();
        jpeg.resize(size);
        frames.push_back(std::move(jpeg));
    }
    return frames;
}

// A source filter with one MJPG output pin that the benchmark drives by hand.
class RecordedSource final : public platform::BaseFilter {
  public:
    // `capacity` must be at least the size of the largest JPEG that will be pushed: it becomes the
    // sample size asked of the allocator, and push copies without comparing the two.
    RecordedSource(int width, int height, long capacity)
        : BaseFilter("RecordedSource", GUID_NULL), pin_(*this, width, height, capacity) {}

    int pinCount() const override { return 1; }
    platform::BasePin* pin(int) override { return &pin_; }

    // One frame through whatever the graph holds downstream.
    bool push(const std::vector<std::uint8_t>& jpeg) {
        // The sample obtained here is held until the Release after deliver, on success and on
        // failure alike; a sample kept back would be missing from the allocator's pool for later
        // frames.
        platform::MediaSample* sample = nullptr;
        if (FAILED(pin_.getBuffer(&sample)))
            return false;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        std::memcpy(data, jpeg.data(), jpeg.size());
        // JPEGs differ in length while the buffer is sized for the largest, so the sample has to
        // say how many of its bytes belong to this frame.
        sample->SetActualDataLength(static_cast<long>(jpeg.size()));
        HRESULT hr = pin_.deliver(sample);
        sample->Release();
        // Stricter than SUCCEEDED: a success code such as S_FALSE also counts as a failure, and
        // then secondsPerFrame aborts instead of timing frames that were not taken.
        return hr == S_OK;
    }

  private:
    class Pin final : public platform::BaseOutputPin {
      public:
        Pin(RecordedSource& filter, int width, int height, long capacity)
            : BaseOutputPin(filter, u"Capture", &PIN_CATEGORY_CAPTURE), width_(width),
              height_(height), capacity_(capacity) {}
        // Judges the subtype alone; the picture size in a proposed type is not compared with the
        // pin's own.
        HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override
            PLATFORM_REQUIRES(filter_.filterLock()) {
            return type.subtype == MEDIASUBTYPE_MJPG ? S_OK : S_FALSE;
        }
        // Offers a single type, at index 0; false for any other index says there are no more.
        bool mediaType(int index, platform::MediaType& type) override {
            if (index != 0)
                return false;
            type = platform::videoInfoType(MEDIASUBTYPE_MJPG, width_, height_, 16,
                                           platform::fourCC('M', 'J', 'P', 'G'),
                                           static_cast<DWORD>(capacity_), 333333, false);
            return true;
        }

      protected:
        void decideBufferSize(ALLOCATOR_PROPERTIES& properties) override
            PLATFORM_REQUIRES(filter_.filterLock()) {
            // The base class fills in the properties first, then the buffer size is replaced; the
            // other way round the base could overwrite it.
            BaseOutputPin::decideBufferSize(properties);
            properties.cbBuffer = capacity_;
        }

      private:
        const int width_, height_;
        const long capacity_;
    };

    Pin pin_;
};

// The first pin of that direction, or null when the filter has none. The reference that Next added
// passes to the caller, who must release it; pins of the other direction are released on the way.
IPin* firstPin(IBaseFilter* filter, PIN_DIRECTION direction) {
    IEnumPins* pins = nullptr;
    filter->EnumPins(&pins);
    IPin* pin = nullptr;
    IPin* found = nullptr;
    // `found` is tested before Next, so that no further pin is fetched, and its reference lost,
    // once a match is held.
    while (!found && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        pin->QueryDirection(&d);
        if (d == direction)
            found = pin;
        else
            pin->Release();
    }
    pins->Release();
    return found;
}

// Wall time per frame, averaged over all passes. `decode` returns false on failure, which ends the
// program, so a way that fails early cannot show up as a fast one. As a template parameter the
// lambda is called directly, without a std::function in between.
template <class F>
double secondsPerFrame(const std::vector<std::vector<std::uint8_t>>& frames, F&& decode) {
    Clock::time_point start = Clock::now();
    // Passes are the outer loop, so consecutive decodes work on different JPEGs.
    for (int r = 0; r < kRepeats; ++r)
        for (const auto& frame : frames)
            if (!decode(frame))
                std::abort();
    std::chrono::duration<double> spent = Clock::now() - start;
    return spent.count() / (kRepeats * static_cast<double>(frames.size()));
}

// Takes a copy, so sorting leaves the caller's rounds in order. Seven values give index 3, the
// true middle; an even count would give the upper of the two middle ones. `values` must not be
// empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    std::printf("MJPEG decode, median ms per frame over %d rounds of %d frames x %d\n", kRounds,
                kFrames, kRepeats);
    std::printf("%-10s %10s %10s %10s %8s\n", "size", "JPEG KiB", "bare", "MJPG path", "ratio");
    int missed = 0;
    // Filled while the first table is being printed and shown after it, so that the two tables do
    // not interleave.
    std::vector<std::string> fastLines;
    for (auto size : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
        const int width = size.first, height = size.second;
        std::vector<std::vector<std::uint8_t>> frames = recordFrames(width, height);
        // `largest` sizes the source's samples, `total` gives the mean JPEG size in the table.
        std::size_t largest = 0, total = 0;
        for (const auto& f : frames) {
            largest = std::max(largest, f.size());
            total += f.size();
        }

        IGraphBuilder* graph = nullptr;
        IBaseFilter* decompressor = nullptr;
        IBaseFilter* renderer = nullptr;
        CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                         reinterpret_cast<void**>(&graph));
        CoCreateInstance(CLSID_MjpegDec, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void**>(&decompressor));
        CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                         reinterpret_cast<void**>(&renderer));
        // Reference counted like the filters made by CoCreateInstance: it is given up with Release
        // below, never with delete.
        auto* source = new RecordedSource(width, height, static_cast<long>(largest));
        graph->AddFilter(source, u"Recorded");
        graph->AddFilter(decompressor, u"MJPEG Decompressor");
        graph->AddFilter(renderer, u"Null Renderer");
        IPin* out = firstPin(source, PINDIR_OUTPUT);
        IPin* in = firstPin(decompressor, PINDIR_INPUT);
        IPin* decoded = firstPin(decompressor, PINDIR_OUTPUT);
        IPin* rendered = firstPin(renderer, PINDIR_INPUT);
        IMediaControl* control = nullptr;
        graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
        // ConnectDirect joins exactly these two pins and inserts no other filter, so the measured
        // path is source, decompressor, renderer. Both connections must stand before Run.
        if (graph->ConnectDirect(out, in, nullptr) != S_OK ||
            graph->ConnectDirect(decoded, rendered, nullptr) != S_OK || FAILED(control->Run())) {
            std::fprintf(stderr, "mjpeg_bench: could not build the graph\n");
            return 1;
        }

        // One handle per size, shared by the accurate and the fast bare decode, so that creating
        // it is not part of a timing.
        tjhandle handle = tjInitDecompress();
        std::vector<std::uint8_t> bgr(static_cast<std::size_t>(width) * height * 3);
        // Rows are packed at width * 3 bytes without padding; at 1280x720 the buffer is 2,764,800
        // bytes. tjDecompress2 returns 0 on success.
        auto bare = [&](const std::vector<std::uint8_t>& jpeg) {
            return tjDecompress2(handle, jpeg.data(), jpeg.size(), bgr.data(), width, width * 3,
                                 height, TJPF_BGR, TJFLAG_BOTTOMUP) == 0;
        };
        auto path = [&](const std::vector<std::uint8_t>& jpeg) { return source->push(jpeg); };
        secondsPerFrame(frames, bare); // warm-up of both
        secondsPerFrame(frames, path);
        std::vector<double> bareTimes, pathTimes;
        // The two ways take turns within a round, so a slow drift of the machine, such as a change
        // of clock speed, touches both alike.
        for (int round = 0; round < kRounds; ++round) {
            bareTimes.push_back(secondsPerFrame(frames, bare));
            pathTimes.push_back(secondsPerFrame(frames, path));
        }
        // A ratio of two medians, not a median of per-round ratios: 4.4 ms against 4.0 ms gives
        // 1.100x, within the target.
        double ratio = median(pathTimes) / median(bareTimes);
        // Adds 1 for a size over the target, so after the loop zero means that both sizes met it.
        missed += ratio > kTarget;
        char name[16];
        std::snprintf(name, sizeof name, "%dx%d", width, height);
        std::printf("%-10s %10.1f %10.2f %10.2f %7.3fx\n", name,
                    static_cast<double>(total) / frames.size() / 1024, median(bareTimes) * 1e3,
                    median(pathTimes) * 1e3, ratio);

        // The fast decode, asked of the running decompressor.
        ICamTapDecodeQuality* quality = nullptr;
        // The graph keeps running: the switch is made between two pushes, with no stop or
        // reconnection. The accurate rounds must be finished by now, as `path` goes through this
        // same decompressor from here on.
        if (FAILED(decompressor->QueryInterface(IID_ICamTapDecodeQuality,
                                                reinterpret_cast<void**>(&quality))) ||
            quality->SetDecodeQuality(CAMTAP_DECODE_FAST) != S_OK) {
            std::fprintf(stderr, "mjpeg_bench: the decompressor has no fast decode\n");
            return 1;
        }
        quality->Release();
        auto bareFast = [&](const std::vector<std::uint8_t>& jpeg) {
            return tjDecompress2(handle, jpeg.data(), jpeg.size(), bgr.data(), width, width * 3,
                                 height, TJPF_BGR,
                                 TJFLAG_BOTTOMUP | TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE) == 0;
        };
        // Discarded passes again, so that the first frames after the switch are not timed.
        secondsPerFrame(frames, bareFast);
        secondsPerFrame(frames, path);
        std::vector<double> bareFastTimes, pathFastTimes;
        for (int round = 0; round < kRounds; ++round) {
            bareFastTimes.push_back(secondsPerFrame(frames, bareFast));
            pathFastTimes.push_back(secondsPerFrame(frames, path));
        }
        char line[160];
        // The last column divides the fast path by the accurate path timed earlier at this size:
        // 3.0 ms against 4.0 ms prints 0.750x, a quarter of the time saved.
        std::snprintf(line, sizeof line, "%-10s %10.2f %10.2f %7.3fx %9.3fx", name,
                      median(bareFastTimes) * 1e3, median(pathFastTimes) * 1e3,
                      median(pathFastTimes) / median(bareFastTimes),
                      median(pathFastTimes) / median(pathTimes));
        fastLines.push_back(line);

        tjDestroy(handle);
        // Streaming stops before the pins and filters are let go, so nothing is taken out of a
        // running graph.
        control->Stop();
        control->Release();
        for (IPin* pin : {out, in, decoded, rendered})
            pin->Release();
        // RemoveFilter ends the graph's hold on each filter; the Release calls after it give up
        // the references main itself has kept since creating them.
        graph->RemoveFilter(source);
        graph->RemoveFilter(decompressor);
        graph->RemoveFilter(renderer);
        source->Release();
        decompressor->Release();
        renderer->Release();
        graph->Release();
    }
    std::printf("target (MJPG path at most %.2fx the bare decode): %s\n", kTarget,
                missed ? "missed" : "met at both sizes");
    std::printf("\nfast decode, median ms per frame\n%-10s %10s %10s %8s %10s\n", "size",
                "bare fast", "path fast", "ratio", "/accurate");
    for (const std::string& line : fastLines)
        std::printf("%s\n", line.c_str());
    // Balances CoInitializeEx, and comes after the last interface has been released in the loop
    // above.
    CoUninitialize();
    return 0;
}
