// The camera's formats, sizes and rates, as declared on the command line and as the host
// indexes them (formats from 1 in the order first named, frames from 1 within their format).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uvc_feeder {

enum class PixelKind { Yuyv, Mjpeg };

struct FrameSize {
    int width = 0;
    int height = 0;
    std::vector<int> rates; // frames per second, as given: the first is the default

    // 100 ns units, as UVC counts them, ascending (the order the kernel's descriptors list).
    std::vector<std::uint32_t> intervals() const;
    std::uint32_t defaultInterval() const;
    std::uint32_t maxFrameBytes(PixelKind kind) const;
};

struct Format {
    PixelKind kind = PixelKind::Yuyv;
    std::vector<FrameSize> frames;
};

const char* kindName(PixelKind kind); // "YUYV" or "MJPG"

std::uint32_t intervalOfRate(int rate);
int rateOfInterval(std::uint32_t interval); // rounded to whole frames per second

// Parses "FORMAT:WxH@FPS[,FPS...]" into catalogue (merging by format); false with a reason.
bool addMode(std::vector<Format>& catalogue, std::string_view text, std::string& error);

} // namespace uvc_feeder
