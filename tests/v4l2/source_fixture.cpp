#include "source_fixture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace v4l2test {

const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

namespace {

// YUV round trips and chroma subsampling stay within this.
constexpr int kTolerance = 24;

// vivid renders GREY with the BT.709 weights.
int luma(const Rgb& c) {
    return (2126 * c.r + 7152 * c.g + 722 * c.b) / 10000;
}

} // namespace

std::string checkBars(const std::vector<std::uint8_t>& frame, int width, int height,
                      bool swapRedBlue, bool flipRows, bool grey) {
    if (width <= 0 || height < 16 || frame.size() != static_cast<size_t>(width) * height * 3)
        return "frame of " + std::to_string(frame.size()) + " bytes for " + std::to_string(width) +
               "x" + std::to_string(height);
    for (int bar = 0; bar < 8; ++bar) {
        // The middle of the bar, away from the rows where chroma of two bars mixes.
        int fromTop = (2 * bar + 1) * height / 16;
        int row = flipRows ? fromTop : height - 1 - fromTop;
        for (int x : {width / 8, width / 2, width - 1 - width / 8}) {
            const std::uint8_t* p = &frame[(static_cast<size_t>(row) * width + x) * 3];
            Rgb got = swapRedBlue ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
            Rgb want = kBars[bar];
            if (grey) {
                int y = luma(want);
                want = {y, y, y};
            }
            if (std::abs(got.r - want.r) > kTolerance || std::abs(got.g - want.g) > kTolerance ||
                std::abs(got.b - want.b) > kTolerance) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "bar %d (row %d from the top, x %d): got R%d G%d B%d, want R%d G%d "
                              "B%d",
                              bar, fromTop, x, got.r, got.g, got.b, want.r, want.g, want.b);
                return text;
            }
        }
    }
    return "";
}

std::string checkSolid(const std::vector<std::uint8_t>& frame, bool swapRedBlue, Rgb colour) {
    for (size_t i = 0; i + 2 < frame.size(); i += 3) {
        Rgb got = swapRedBlue ? Rgb{frame[i], frame[i + 1], frame[i + 2]}
                              : Rgb{frame[i + 2], frame[i + 1], frame[i]};
        if (std::abs(got.r - colour.r) > kTolerance || std::abs(got.g - colour.g) > kTolerance ||
            std::abs(got.b - colour.b) > kTolerance) {
            char text[128];
            std::snprintf(text, sizeof text, "pixel %zu: got R%d G%d B%d, want R%d G%d B%d", i / 3,
                          got.r, got.g, got.b, colour.r, colour.g, colour.b);
            return text;
        }
    }
    return frame.empty() ? "empty frame" : "";
}

bool grab(camTap& library, int device, std::vector<std::uint8_t>& frame, bool swapRedBlue,
          bool flipRows, int attempts) {
    frame.assign(static_cast<size_t>(std::max(0, library.frameSize(device))), 0);
    if (frame.empty())
        return false;
    for (int i = 0; i < attempts; ++i) {
        if (library.GetPixels(device, frame.data(), swapRedBlue, flipRows))
            return true;
        // Buffered mode has no wait of its own before the first frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool finishesWithin(int seconds, std::function<void()> body) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    std::thread([state, body = std::move(body)] {
        body();
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    return state->done.wait_for(lock, std::chrono::seconds(seconds),
                                [&] { return state->finished; });
}

} // namespace v4l2test
