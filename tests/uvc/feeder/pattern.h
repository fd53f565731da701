// The picture the feeder sends, shared with the suites that check it from the host side.
//
// A WxH YUYV frame (W >= 64, even; H >= 24) holds three data bands at the top, each
// bandHeight(H) rows high and split into 32 equal cells across (cell i spans columns
// [i*W/32, (i+1)*W/32)); a cell is white (Y 235) for a 1 bit and black (Y 16) for a 0 bit, most
// significant bit in cell 0, U and V 128:
//   band 0: the frame number (0 for the first frame after each STREAMON)
//   band 1: the frame number inverted, so a torn or mixed frame does not decode
//   band 2: bits 31..28 the auto-exposure mode (UVC bit: 1 manual, 8 aperture priority),
//           bits 27..26 the power line frequency value, bits 7..0 the marker 0xA5
// Below the bands the picture: Y a ramp across, U a ramp down, V a ramp back across, changed by
// the controls as pictureY/pictureU/pictureV say. Integer arithmetic only: the same values on
// every compiler, so a test compares byte for byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace uvc_feeder {

// The control values the picture depends on; a control the camera does not declare keeps its
// default here.
struct PictureControls {
    int brightness = 0;         // -64..64, added to Y
    int contrast = 32;          // 0..64, Y scaled around 128 by contrast/32
    int saturation = 64;        // 0..128, U and V scaled around 128 by saturation/64
    int hue = 0;                // -40..40, added to U and taken from V
    int gain = 0;               // 0..100, Y scaled by (100+gain)/100
    int powerLineFrequency = 1; // 0 off, 1 50 Hz, 2 60 Hz: shown in band 2
    int autoExposure = 8;       // 1 manual, 8 aperture priority: shown in band 2
    int exposureTime = 250;     // 3..2047 (100 us): Y scaled by exposureTime/250 when manual

    bool operator==(const PictureControls&) const = default;
};

constexpr int kBandCells = 32;
constexpr int kBandCount = 3;
constexpr std::uint32_t kBandMarker = 0xA5;
constexpr std::uint8_t kBitOne = 235;
constexpr std::uint8_t kBitZero = 16;

inline int bandHeight(int height) {
    return 8 * std::max(1, height / 120);
}

inline int clampTo(int value, int low, int high) {
    return std::min(std::max(value, low), high);
}

inline std::uint32_t statusBand(const PictureControls& c) {
    return (static_cast<std::uint32_t>(c.autoExposure & 0xF) << 28) |
           (static_cast<std::uint32_t>(c.powerLineFrequency & 0x3) << 26) | kBandMarker;
}

inline std::uint8_t pictureY(int x, int width, const PictureControls& c) {
    int y = 16 + 219 * x / (width - 1);
    y = 128 + (y - 128) * c.contrast / 32;
    y += c.brightness;
    y = y * (100 + c.gain) / 100;
    if (c.autoExposure == 1)
        y = y * c.exposureTime / 250;
    return static_cast<std::uint8_t>(clampTo(y, 16, 235));
}

// U and V belong to a pair of pixels: x is the pair's first (even) column.
inline std::uint8_t pictureU(int row, int height, const PictureControls& c) {
    int u = 16 + 224 * row / (height - 1);
    u = 128 + (u - 128) * c.saturation / 64 + c.hue;
    return static_cast<std::uint8_t>(clampTo(u, 16, 240));
}

inline std::uint8_t pictureV(int x, int width, const PictureControls& c) {
    int v = 240 - 224 * x / (width - 1);
    v = 128 + (v - 128) * c.saturation / 64 - c.hue;
    return static_cast<std::uint8_t>(clampTo(v, 16, 240));
}

inline std::size_t yuyvSize(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2;
}

// The rows below the bands: they change only with the controls.
inline void fillPicture(std::uint8_t* yuyv, int width, int height, const PictureControls& c) {
    const int top = kBandCount * bandHeight(height);
    std::vector<std::uint8_t> lumaRow(static_cast<std::size_t>(width));
    std::vector<std::uint8_t> vRow(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        lumaRow[static_cast<std::size_t>(x)] = pictureY(x, width, c);
        vRow[static_cast<std::size_t>(x)] = pictureV(x & ~1, width, c);
    }
    for (int row = top; row < height; ++row) {
        std::uint8_t* line = yuyv + static_cast<std::size_t>(row) * width * 2;
        const std::uint8_t u = pictureU(row, height, c);
        for (int x = 0; x < width; x += 2) {
            line[x * 2] = lumaRow[static_cast<std::size_t>(x)];
            line[x * 2 + 1] = u;
            line[x * 2 + 2] = lumaRow[static_cast<std::size_t>(x) + 1];
            line[x * 2 + 3] = vRow[static_cast<std::size_t>(x)];
        }
    }
}

inline void fillBand(std::uint8_t* yuyv, int width, int height, int band, std::uint32_t bits) {
    const int rows = bandHeight(height);
    for (int row = band * rows; row < (band + 1) * rows; ++row) {
        std::uint8_t* line = yuyv + static_cast<std::size_t>(row) * width * 2;
        for (int x = 0; x < width; ++x) {
            const int cell = x * kBandCells / width;
            const bool one = (bits >> (kBandCells - 1 - cell)) & 1u;
            line[x * 2] = one ? kBitOne : kBitZero;
            line[x * 2 + 1] = 128;
        }
    }
}

// The rows that change with every frame.
inline void fillBands(std::uint8_t* yuyv, int width, int height, std::uint32_t frame,
                      const PictureControls& c) {
    fillBand(yuyv, width, height, 0, frame);
    fillBand(yuyv, width, height, 1, ~frame);
    fillBand(yuyv, width, height, 2, statusBand(c));
}

// The whole frame the feeder sends as YUYV for this frame number and these controls.
inline std::vector<std::uint8_t> expectedYuyv(std::uint32_t frame, const PictureControls& c,
                                              int width, int height) {
    std::vector<std::uint8_t> out(yuyvSize(width, height));
    fillPicture(out.data(), width, height, c);
    fillBands(out.data(), width, height, frame, c);
    return out;
}

struct BandContents {
    std::uint32_t frame = 0;
    int autoExposure = 0;
    int powerLineFrequency = 0;
};

// Reads the bands back from any picture of the pattern (YUYV, RGB, a decoded JPEG): luma(x, row)
// returns the brightness 0..255 of one pixel. Each cell is judged by the mean of a few pixels
// at its centre, so JPEG loss and colour conversion do not change a bit. Empty when the bands
// do not check (frame and inverse disagree, or no marker).
template <typename Luma>
std::optional<BandContents> decodeBands(int width, int height, Luma&& luma) {
    const int rows = bandHeight(height);
    auto readBand = [&](int band) {
        std::uint32_t bits = 0;
        for (int cell = 0; cell < kBandCells; ++cell) {
            const int x = (2 * cell + 1) * width / (2 * kBandCells);
            int sum = 0;
            int count = 0;
            for (int row = band * rows + rows / 4; row < band * rows + (3 * rows + 3) / 4; ++row) {
                sum += luma(x, row);
                ++count;
            }
            bits = (bits << 1) | (sum >= 128 * count ? 1u : 0u);
        }
        return bits;
    };
    const std::uint32_t frame = readBand(0);
    const std::uint32_t inverse = readBand(1);
    const std::uint32_t status = readBand(2);
    if (inverse != ~frame || (status & 0xFF) != kBandMarker)
        return std::nullopt;
    return BandContents{frame, static_cast<int>(status >> 28),
                        static_cast<int>((status >> 26) & 0x3)};
}

inline std::optional<BandContents> decodeYuyv(const std::uint8_t* yuyv, std::size_t size, int width,
                                              int height) {
    if (width < 64 || height < 24 || size < yuyvSize(width, height))
        return std::nullopt;
    return decodeBands(width, height, [&](int x, int row) {
        return static_cast<int>(yuyv[(static_cast<std::size_t>(row) * width + x) * 2]);
    });
}

} // namespace uvc_feeder
