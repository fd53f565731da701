/*
 * Draws a moving test picture that depends on nothing but camera, input, settings and frame
 * number, and reads the frame number back out of a picture. PatternGenerator::configure paints the
 * still background and the ball once, adjust recolours both, and a render then adds the ball at
 * that frame's place and the counter cells. RGB24 is drawn straight into the caller's buffer; the
 * other formats are drawn into scratch_ and encoded from there. A generator takes no lock and must
 * be configured before it renders, so one thread at a time may use it. The capture-time rings are
 * shared between threads, with one lock per camera.
 */
#include "devices/virtual/pattern.h"

#include "core/mutex.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

namespace platform {

namespace {

using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;

struct Rgb {
    int r, g, b;
};

// Indexed by (bar + input) modulo 8, so input 1 starts with yellow at the left and has white at
// the right end.
constexpr std::array<Rgb, 8> barColours = {{
    {191, 191, 191}, // white
    {191, 191, 0},   // yellow
    {0, 191, 191},   // cyan
    {0, 191, 0},     // green
    {191, 0, 191},   // magenta
    {191, 0, 0},     // red
    {0, 0, 191},     // blue
    {16, 16, 16},    // black
}};

constexpr std::uint8_t checkMask = 0xA5; // keeps all-black and all-white cells illegible

int markerSize(int width, int height) {
    // 640x480 gives 60 pixels. Below 8 pixels the division yields 0, and the marker keeps a size
    // of 1.
    return std::max(1, std::min(width, height) / 8);
}

// Rows of the dark strip that carries the counter: [top, bottom).
struct CounterStrip {
    int top, bottom;
};

int counterGap(int cellHeight) {
    return std::max(1, cellHeight / 4);
}

CounterStrip counterStrip(int width, int height) {
    CounterLayout c = counterLayout(width, height);
    int gap = counterGap(c.cellHeight);
    // counterLayout leaves one gap between the cells and the corner markers, so the bottom works
    // out as height minus markerSize: the strip ends exactly where the lower markers begin.
    return {c.top - gap, c.top + CounterLayout::rows * c.cellHeight + gap};
}

std::uint8_t crc8(std::uint32_t value24) {
    std::uint8_t crc = 0;
    // Feeds the three bytes in from the most significant down, with polynomial 0x07 and a zero
    // start value; the value 1 gives 0x07. readCounter checks with the same function, so a change
    // here affects both sides alike.
    for (int shift = 16; shift >= 0; shift -= 8) {
        crc ^= static_cast<std::uint8_t>(value24 >> shift);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The 32 counter cells, cell 0 in the most significant bit.
std::uint32_t counterBits(std::uint32_t frame) {
    std::uint32_t value = frame & ((1u << CounterLayout::frameBits) - 1);
    // Frame 0 gives 0x000000A5; frame 1 has the checksum 0x07 ^ 0xA5 = 0xA2 and gives 0x000001A2.
    // Higher frame bits are dropped above, so the counter wraps.
    return value << 8 | static_cast<std::uint8_t>(crc8(value) ^ checkMask);
}

std::uint8_t clampByte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// A saturated colour of hue `hue` (0..360).
Rgb hueColour(double hue) {
    // h tells the sixth of the colour wheel and x the level of the channel that is rising or
    // falling there. Hue 90 gives h = 1.5 and x = 0.5, hence {127, 255, 0}.
    double h = std::fmod(hue, 360.0) / 60.0;
    double x = 1.0 - std::fabs(std::fmod(h, 2.0) - 1.0);
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(h)) {
    case 0:
        r = 1, g = x;
        break;
    case 1:
        r = x, g = 1;
        break;
    case 2:
        g = 1, b = x;
        break;
    case 3:
        g = x, b = 1;
        break;
    case 4:
        r = x, b = 1;
        break;
    default:
        r = 1, b = x;
        break;
    }
    return {static_cast<int>(r * 255), static_cast<int>(g * 255), static_cast<int>(b * 255)};
}

Rgb cameraTint(const VirtualCamera& camera) {
    std::uint32_t hash = 2166136261u; // FNV-1a over the name's UTF-16 units
    for (char16_t unit : camera.friendlyName) {
        hash ^= unit;
        hash *= 16777619u;
    }
    // The tint follows from the name alone, so cameras with the same name look alike, and a change
    // of size or format keeps the colour.
    return hueColour(static_cast<double>(hash % 360));
}

// Triangle wave over [0, range]: position `step` along a path that bounces at both ends.
int bounce(std::uint64_t step, int range) {
    // A ball with no room to move stays at its start; a zero range would also make the period
    // below 0 and the modulo undefined.
    if (range <= 0)
        return 0;
    std::uint64_t period = 2 * static_cast<std::uint64_t>(range);
    int t = static_cast<int>(step % period);
    // With range 10 the period is 20: step 13 is on the way back and gives 7, step 20 is at 0
    // again.
    return t <= range ? t : 2 * range - t;
}

// Shared by all generators, so a number identifies one configuration of one generator. Counting
// starts at 1 because 0 stands for unknown in the filter's buffer records. Only uniqueness
// matters, which is why relaxed increments are enough.
std::atomic<std::uint64_t> nextConfiguration{1};

// The picture settings as one affine map of RGB: hue rotates around the grey axis, saturation
// scales away from the luma, contrast scales around mid grey, brightness adds.
class ColourAdjustment {
  public:
    explicit ColourAdjustment(const platform_testing::PictureSettings& s) {
        const double pi = 3.14159265358979323846;
        const double angle = s.hue * pi / 180.0;
        const double c = std::cos(angle), k = (1.0 - c) / 3.0, q = std::sin(angle) / std::sqrt(3.0);
        // Each row sums to c + 3k = 1, so a grey pixel keeps its value at any hue. Angle 0 gives
        // the identity.
        const double hue[3][3] = {
            {c + k, k - q, k + q}, {k + q, c + k, k - q}, {k - q, k + q, c + k}};
        const double luma[3] = {0.299, 0.587, 0.114};
        const double saturation = s.saturation / 100.0, contrast = s.contrast / 100.0;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double value = 0;
                for (int n = 0; n < 3; ++n) {
                    // The product applies hue first, then saturation, then contrast. At saturation
                    // 0 all three output rows become the same luma weights, which yields grey.
                    const double sat = (1.0 - saturation) * luma[n] + (i == n ? saturation : 0.0);
                    value += sat * hue[n][j];
                }
                m_[i][j] = contrast * value;
            }
            // Keeps mid grey in place when contrast changes: contrast 50 gives an offset of 64,
            // and 128 * 0.5 + 64 is 128 again.
            offset_[i] = 128.0 * (1.0 - contrast) + s.brightness;
        }
    }
    // BGR in, BGR out.
    void apply(const std::uint8_t* in, std::uint8_t* out) const {
        // The pixel is read completely before the first write, so in and out may be the same
        // address.
        const double rgb[3] = {double(in[2]), double(in[1]), double(in[0])};
        for (int i = 0; i < 3; ++i)
            out[2 - i] =
                clampByte(m_[i][0] * rgb[0] + m_[i][1] * rgb[1] + m_[i][2] * rgb[2] + offset_[i]);
    }

  private:
    // Rows are output channels and columns input channels, both in the order R, G, B, although the
    // pixels in memory are BGR.
    double m_[3][3];
    double offset_[3];
};

} // namespace

CounterLayout counterLayout(int width, int height) {
    CounterLayout c;
    c.cellWidth = width / CounterLayout::columns;
    // The margin is a twentieth of the width over both sides: at width 640 with cells this wide,
    // 608 pixels are divided among the columns.
    if (c.cellWidth >= 8) // room for a margin on either side
        c.cellWidth = (width - width / 20) / CounterLayout::columns;
    c.cellWidth = std::max(1, c.cellWidth);
    c.cellHeight = std::max(4, height / 20);
    // Negative when the picture has fewer pixels across than there are columns. drawCounter tests
    // for this and draws nothing.
    c.left = (width - CounterLayout::columns * c.cellWidth) / 2;
    // Counted up from the bottom: at 640x480 the marker takes 60 rows, the gap 6 and each cell row
    // 24. On very low pictures the result can be negative; drawCounter then skips the rows outside
    // and readCounter gives up.
    c.top = height - markerSize(width, height) - counterGap(c.cellHeight) -
            CounterLayout::rows * c.cellHeight;
    return c;
}

PatternGenerator::PatternGenerator() = default;
PatternGenerator::~PatternGenerator() = default;

std::size_t PatternGenerator::rowOffset(int y) const {
    // y counts from the top of the picture. Stored bottom-up, row 0 of 480 is memory row 479. Rows
    // are packed at width * 3 bytes with no padding.
    const int memoryRow = topDown_ ? y : height_ - 1 - y;
    return static_cast<std::size_t>(memoryRow) * static_cast<std::size_t>(width_) * 3;
}

std::uint8_t* PatternGenerator::row(std::uint8_t* image, int y) const {
    return image + rowOffset(y);
}

void PatternGenerator::adjust(const platform_testing::PictureSettings& settings) {
    // Taken before the early return, so even unchanged settings give a new number, and a buffer
    // recorded under the old one no longer matches. The scratch picture is likewise marked unknown
    // and gets a full render next.
    configuration_ = nextConfiguration.fetch_add(1, std::memory_order_relaxed);
    scratchFrame_.reset();
    if (settings == settings_)
        return;
    settings_ = settings;
    // The unadjusted pixels are saved at the first change after configure. An empty
    // plainBackground_ is the sign that this has not happened yet.
    if (plainBackground_.empty()) {
        plainBackground_ = background_;
        plainBallBgr_ = ballBgr_;
    }
    if (settings == platform_testing::PictureSettings{}) {
        background_ = plainBackground_;
        ballBgr_ = plainBallBgr_;
        return;
    }
    // Works from the plain copies and not from the current pixels, so successive changes do not
    // pile up rounding and clipping. The ball's alpha and row spans stay as they are, and the
    // counter is drawn afterwards in pure black and white, untouched by the settings.
    const ColourAdjustment adjustment(settings);
    for (std::size_t i = 0; i + 2 < background_.size(); i += 3)
        adjustment.apply(&plainBackground_[i], &background_[i]);
    for (std::size_t i = 0; i + 2 < ballBgr_.size(); i += 3)
        adjustment.apply(&plainBallBgr_[i], &ballBgr_[i]);
}

void PatternGenerator::configure(const VirtualCamera& camera, int cameraIndex, int input) {
    configuration_ = nextConfiguration.fetch_add(1, std::memory_order_relaxed);
    // Configuring drops earlier picture settings, so a caller that wants them calls adjust
    // afterwards. The plain copies must be emptied too, or adjust would bring back the previous
    // configuration's pixels.
    settings_ = {};
    plainBackground_.clear();
    plainBallBgr_.clear();
    width_ = std::max(1, camera.width);
    height_ = std::max(1, camera.height);
    cameraIndex_ = cameraIndex;
    input_ = input;
    format_ = camera.format;
    // The other formats keep scratch_ bottom-up whatever the camera asks for.
    topDown_ = camera.topDown && camera.format == PixelFormat::RGB24;
    counter_ = counterLayout(width_, height_);

    const int w = width_;
    const int h = height_;
    const int b = markerSize(w, h);
    const CounterStrip strip = counterStrip(w, h);
    const int barsTop = b;
    // The bars take the upper two thirds of the rows between the markers and the counter strip,
    // and the ramp takes the rest. With no rows between them, both are empty.
    const int barsBottom = b + std::max(0, strip.top - b) * 2 / 3;
    const Rgb tint = cameraTint(camera);

    background_.assign(rgb24FrameBytes(w, h), 0);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* p = row(background_.data(), y);
        for (int x = 0; x < w; ++x, p += 3) {
            // A picture one pixel wide would otherwise divide by zero.
            const double across = w > 1 ? static_cast<double>(x) / (w - 1) : 0.0;
            Rgb c;
            if (y >= barsTop && y < barsBottom) {
                int bar = static_cast<int>(static_cast<long long>(x) * 8 / w);
                // The second modulo brings a negative sum into the table: input -1 at bar 0 gives
                // -1, then 7.
                c = barColours[static_cast<std::size_t>(((bar + input) % 8 + 8) % 8)];
            } else if (y >= barsBottom && y < strip.top) {
                // Black to a light tint, left to right.
                c = {static_cast<int>(across * (150 + tint.r * 105 / 255)),
                     static_cast<int>(across * (150 + tint.g * 105 / 255)),
                     static_cast<int>(across * (150 + tint.b * 105 / 255))};
            } else if (y >= strip.top && y < strip.bottom) {
                c = {16, 16, 16};
            } else {
                const double shade = 0.22 + 0.18 * across;
                c = {static_cast<int>(tint.r * shade), static_cast<int>(tint.g * shade),
                     static_cast<int>(tint.b * shade)};
            }
            const bool left = x < b, right = x >= w - b;
            const bool top = y < b, bottom = y >= h - b;
            // Painted over whatever region lies beneath. The four corners differ in colour, so a
            // flipped or mirrored picture can be told from an upright one.
            if (top && left)
                c = {255, 0, 0};
            else if (top && right)
                c = {0, 0, 255};
            else if (bottom && left)
                c = {0, 255, 0};
            else if (bottom && right)
                c = {255, 255, 255};
            p[0] = static_cast<std::uint8_t>(c.b);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.r);
        }
    }

    // The ball: shaded towards a highlight at its upper left, with a soft rim.
    const int room = strip.top - barsTop; // rows the ball may use
    // 640x480 asks for a radius of 48. The two limits make the full 2r + 1 pixels fit between the
    // bars' top and the counter strip and within the width, which lets drawBall work without
    // clipping. A result below 1 means no ball.
    ballRadius_ = std::min(std::max(2, std::min(w, h) / 10), (room - 1) / 2);
    ballRadius_ = std::min(ballRadius_, (w - 1) / 2);
    if (ballRadius_ >= 1) {
        const int r = ballRadius_;
        const int side = 2 * r + 1;
        ballMinX_ = r;
        ballMaxX_ = w - 1 - r;
        ballMinY_ = barsTop + r;
        ballMaxY_ = strip.top - 1 - r;
        ballBgr_.assign(static_cast<std::size_t>(side) * side * 3, 0);
        ballAlpha_.assign(static_cast<std::size_t>(side) * side, 0);
        ballRows_.assign(static_cast<std::size_t>(side), {});
        const Rgb light = {(255 + tint.r) / 2, (255 + tint.g) / 2, (255 + tint.b) / 2};
        for (int dy = -r; dy <= r; ++dy) {
            const std::size_t rowStart = static_cast<std::size_t>(dy + r) * side;
            for (int dx = -r; dx <= r; ++dx) {
                const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy));
                // Full inside, fading to nothing over one pixel around the radius: with r = 10, a
                // distance of 9.5 gives 1, 10 gives 0.5 (alpha 128) and 10.5 gives 0.
                const double coverage = std::clamp(r + 0.5 - d, 0.0, 1.0);
                const double hx = dx + r * 0.35, hy = dy + r * 0.35; // from the highlight
                // Brightness falls from 1 at the highlight to 0.45 at 1.6 radii from it and stays
                // there.
                const double lit =
                    1.0 - 0.55 * std::min(1.0, std::sqrt(hx * hx + hy * hy) / (1.6 * r));
                std::uint8_t* s = &ballBgr_[(rowStart + (dx + r)) * 3];
                s[0] = clampByte(light.b * lit);
                s[1] = clampByte(light.g * lit);
                s[2] = clampByte(light.r * lit);
                ballAlpha_[rowStart + (dx + r)] = clampByte(coverage * 255.0);
            }
            // The ball is convex: each row is a rim, an opaque run, and the rim again.
            BallRow& span = ballRows_[static_cast<std::size_t>(dy + r)];
            const std::uint8_t* a = &ballAlpha_[rowStart];
            // begin to end covers the pixels with any alpha, solidBegin to solidEnd the first
            // fully opaque run. drawBall blends the two rims and copies the run; restoreBackground
            // uses just the outer span. A row with no opaque pixel ends with both solid bounds at
            // end, so it is blended whole.
            span.begin = 0;
            while (span.begin < side && a[span.begin] == 0)
                ++span.begin;
            span.end = side;
            while (span.end > span.begin && a[span.end - 1] == 0)
                --span.end;
            span.solidBegin = span.begin;
            while (span.solidBegin < span.end && a[span.solidBegin] != 255)
                ++span.solidBegin;
            span.solidEnd = span.solidBegin;
            while (span.solidEnd < span.end && a[span.solidEnd] == 255)
                ++span.solidEnd;
            if (std::any_of(a + span.solidEnd, a + span.end,
                            [](std::uint8_t v) { return v == 255; }))
                span.solidBegin = span.solidEnd = span.begin; // not one run: blend it all
        }
    } else {
        // An empty ballAlpha_ is what drawBall and restoreBackground take as "no ball". The bounds
        // may then hold old values, and ballCentre's result has no effect.
        ballBgr_.clear();
        ballAlpha_.clear();
        ballRows_.clear();
    }

    // Where the ball may ever be against where the counter is drawn.
    const CounterLayout& c = counter_;
    // The same test as in drawCounter; the two must agree on when a counter exists.
    const bool counterDrawn = c.left >= 0 && c.left + CounterLayout::columns * c.cellWidth <= w;
    bool overlap = false;
    if (!ballAlpha_.empty() && counterDrawn) {
        const int r = ballRadius_;
        const int ballLeft = ballMinX_ - r, ballRight = std::max(ballMinX_, ballMaxX_) + r + 1;
        const int ballTop = ballMinY_ - r, ballBottom = std::max(ballMinY_, ballMaxY_) + r + 1;
        const int counterRight = c.left + CounterLayout::columns * c.cellWidth;
        const int counterBottom = c.top + CounterLayout::rows * c.cellHeight;
        overlap = ballLeft < counterRight && c.left < ballRight && ballTop < counterBottom &&
                  c.top < ballBottom;
    }
    // A repaint puts background back under the old ball and then rewrites just the counter cells
    // that changed. If the two could meet, unchanged cells would be erased and not redrawn, so
    // renderBgr then draws each frame in full.
    repaintable_ = !overlap;
    scratchFrame_.reset();

    // These formats need an RGB picture to convert from. It survives from frame to frame, so it
    // too can be repainted in part; RGB24 needs none, as it is drawn in the sample itself.
    if (format_ == PixelFormat::GREY || format_ == PixelFormat::Y16) {
        scratch_.assign(rgb24FrameBytes(w, h), 0);
    } else if (format_ == PixelFormat::YUY2) {
        scratch_.assign(rgb24FrameBytes(w, h), 0);
        yuy2_.configure(w, h);
    } else if (format_ == PixelFormat::MJPG) {
        scratch_.assign(rgb24FrameBytes(w, h), 0);
        mjpg_.configure(w, h);
    } else {
        scratch_.clear();
    }
}

std::size_t PatternGenerator::sampleCapacity() const {
    switch (format_) {
    case PixelFormat::YUY2:
        return yuy2FrameBytes(width_, height_);
    case PixelFormat::MJPG:
        // The room to reserve for a compressed frame, whose real length comes from the encoder.
        // The other formats fill their capacity exactly.
        return mjpgFrameCapacity(width_, height_);
    case PixelFormat::GREY:
        return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    case PixelFormat::Y16:
        return 2 * static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    default:
        return rgb24FrameBytes(width_, height_);
    }
}

PatternGenerator::BallCentre PatternGenerator::ballCentre(std::uint32_t frame) const {
    const std::uint64_t f = frame;
    // A function of the frame number alone, which lets repaint find the old ball without stored
    // state. At 640x480 the ball moves 4 pixels across and 3 down per frame, turning at the edges;
    // 64-bit products keep late frames from overflowing.
    return {ballMinX_ + bounce(f * static_cast<std::uint64_t>(std::max(1, width_ / 160)),
                               ballMaxX_ - ballMinX_),
            ballMinY_ + bounce(f * static_cast<std::uint64_t>(std::max(1, height_ / 160)),
                               ballMaxY_ - ballMinY_)};
}

void PatternGenerator::drawBall(BallCentre centre, std::uint8_t* image) const {
    if (ballAlpha_.empty())
        return;
    const int r = ballRadius_;
    const int side = 2 * r + 1;
    const int cx = centre.x, cy = centre.y;
    const auto blend = [](std::uint8_t* p, const std::uint8_t* s, const std::uint8_t* a, int n) {
        for (int i = 0; i < n; ++i, p += 3, s += 3) {
            const unsigned alpha = a[i];
            // Adding 127 rounds to the nearest value: 255 over 0 at alpha 128 gives 128. Alpha 0
            // leaves the pixel and alpha 255 would replace it.
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>((s[k] * alpha + p[k] * (255 - alpha) + 127) / 255);
        }
    };
    for (int dy = 0; dy < side; ++dy) {
        const BallRow& span = ballRows_[static_cast<std::size_t>(dy)];
        // Goes through row() so that the highlight stays at the upper left in both row orders. The
        // centre keeps one radius from the limits, so no pixel falls outside the image.
        std::uint8_t* p = row(image, cy - r + dy) + static_cast<std::size_t>(cx - r) * 3;
        const std::size_t start = static_cast<std::size_t>(dy) * side;
        const std::uint8_t* s = &ballBgr_[start * 3];
        const std::uint8_t* a = &ballAlpha_[start];
        blend(p + span.begin * 3, s + span.begin * 3, a + span.begin, span.solidBegin - span.begin);
        std::memcpy(p + span.solidBegin * 3, s + span.solidBegin * 3,
                    static_cast<std::size_t>(span.solidEnd - span.solidBegin) * 3);
        blend(p + span.solidEnd * 3, s + span.solidEnd * 3, a + span.solidEnd,
              span.end - span.solidEnd);
    }
}

void PatternGenerator::restoreBackground(BallCentre centre, std::uint8_t* image) const {
    if (ballAlpha_.empty())
        return;
    const int r = ballRadius_;
    const int side = 2 * r + 1;
    for (int dy = 0; dy < side; ++dy) {
        const BallRow& span = ballRows_[static_cast<std::size_t>(dy)];
        // One offset serves both buffers because image and background_ share size and row order.
        // The span equals what drawBall touched, so nothing of the old ball remains.
        const std::size_t offset =
            rowOffset(centre.y - r + dy) + static_cast<std::size_t>(centre.x - r + span.begin) * 3;
        std::memcpy(image + offset, background_.data() + offset,
                    static_cast<std::size_t>(span.end - span.begin) * 3);
    }
}

void PatternGenerator::drawCounter(std::uint32_t frame, std::uint32_t cells,
                                   std::uint8_t* image) const {
    const std::uint32_t bits = counterBits(frame);
    const CounterLayout& c = counter_;
    if (c.left < 0 || c.left + CounterLayout::columns * c.cellWidth > width_)
        return; // too narrow for a counter
    // cells is a mask in the order of counterBits, with cell 0 in the top bit. Cells not selected
    // keep their pixels, so the image must already show them correctly.
    if (cells == 0)
        return;
    const std::size_t cellBytes = static_cast<std::size_t>(c.cellWidth) * 3;
    for (int rowIndex = 0; rowIndex < CounterLayout::rows; ++rowIndex) {
        for (int y = 0; y < c.cellHeight; ++y) {
            const int py = c.top + rowIndex * c.cellHeight + y;
            if (py < 0 || py >= height_)
                continue;
            std::uint8_t* p = row(image, py) + static_cast<std::size_t>(c.left) * 3;
            for (int column = 0; column < CounterLayout::columns; ++column, p += cellBytes) {
                const int cell = rowIndex * CounterLayout::columns + column;
                if (!((cells >> (31 - cell)) & 1))
                    continue;
                const bool white = (bits >> (31 - cell)) & 1;
                std::memset(p, white ? 0xFF : 0x00, cellBytes);
            }
        }
    }
}

// Only the ball and the counter depend on the frame number; the rest is background_.
void PatternGenerator::repaint(std::uint32_t previous, std::uint32_t frame,
                               std::uint8_t* image) const {
    const BallCentre from = ballCentre(previous), to = ballCentre(frame);
    if (from.x != to.x || from.y != to.y) {
        // Outside the old ball and the counter the image is background, so the new ball
        // blends over exactly what a full render blends it over.
        restoreBackground(from, image);
        drawBall(to, image);
    }
    // The exclusive or selects the cells that differ. From frame 0 to 1 it is 0xA5 ^ 0x1A2 =
    // 0x107, so four cells are rewritten.
    drawCounter(frame, counterBits(previous) ^ counterBits(frame), image);
}

void PatternGenerator::renderBgr(std::uint32_t frame, std::uint8_t* out,
                                 std::optional<std::uint32_t> previous) {
    // previous is the caller's promise that out holds exactly that frame under the current
    // configuration. A wrong promise leaves traces of the old ball and wrong counter cells. For
    // the same frame nothing is written.
    if (previous && repaintable_) {
        if (*previous != frame)
            repaint(*previous, frame, out);
        return;
    }
    std::memcpy(out, background_.data(), background_.size());
    // The ball needs the clean background beneath it because its rim is blended with what is
    // there.
    drawBall(ballCentre(frame), out);
    drawCounter(frame, ~0u, out);
}

void PatternGenerator::renderYuy2(std::uint32_t frame, std::uint8_t* out) {
    // scratchFrame_ names the frame now in scratch_ and serves as previous. It is empty after
    // configure or adjust, which forces a full render; out is encoded anew each time.
    renderBgr(frame, scratch_.data(), scratchFrame_);
    scratchFrame_ = frame;
    yuy2_.encode(scratch_.data(), out);
}

void PatternGenerator::renderGrey(std::uint32_t frame, std::uint8_t* out) {
    renderBgr(frame, scratch_.data(), scratchFrame_);
    scratchFrame_ = frame;
    const std::size_t w = static_cast<std::size_t>(width_);
    for (int y = 0; y < height_; ++y) {
        // rowOffset undoes the bottom-up order of scratch_, so the grey rows are written top row
        // first. The weights are in B, G, R order and sum to 256, so white stays 255.
        const std::uint8_t* p = scratch_.data() + rowOffset(y);
        std::uint8_t* g = out + w * static_cast<std::size_t>(y);
        for (std::size_t x = 0; x < w; ++x, p += 3)
            g[x] = static_cast<std::uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8);
    }
}

void PatternGenerator::renderY16(std::uint32_t frame, std::uint8_t* out) {
    renderBgr(frame, scratch_.data(), scratchFrame_);
    scratchFrame_ = frame;
    const std::size_t w = static_cast<std::size_t>(width_);
    for (int y = 0; y < height_; ++y) {
        const std::uint8_t* p = scratch_.data() + rowOffset(y);
        std::uint8_t* v = out + 2 * w * static_cast<std::size_t>(y);
        for (std::size_t x = 0; x < w; ++x, p += 3) {
            // The low byte comes first and holds a pattern that changes with position and frame,
            // modulo 256: x = 1, y = 2, frame 3 gives 36. The luma sits in the high byte, so a
            // reader that mixes up the bytes sees no picture.
            v[2 * x] = static_cast<std::uint8_t>(x * 7 + static_cast<std::size_t>(y) * 13 + frame);
            v[2 * x + 1] = static_cast<std::uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8);
        }
    }
}

bool PatternGenerator::renderMjpg(std::uint32_t frame, std::uint8_t* out, std::size_t capacity,
                                  std::size_t* size) {
    renderBgr(frame, scratch_.data(), scratchFrame_);
    // Set before encoding and valid even if that fails, since it describes scratch_ and not out.
    scratchFrame_ = frame;
    return mjpg_.encode(scratch_.data(), out, capacity, size);
}

bool PatternGenerator::renderSample(std::uint32_t frame, std::uint8_t* out, std::size_t capacity,
                                    std::size_t* size, std::optional<std::uint32_t> previous) {
    *size = 0;
    switch (format_) {
    case PixelFormat::MJPG:
        return renderMjpg(frame, out, capacity, size);
    case PixelFormat::YUY2:
        // Checked before drawing: a buffer that is too small gets no bytes, and size stays 0.
        if (capacity < yuy2FrameBytes(width_, height_))
            return false;
        renderYuy2(frame, out);
        *size = yuy2FrameBytes(width_, height_);
        return true;
    case PixelFormat::GREY:
    case PixelFormat::Y16:
        if (capacity < sampleCapacity())
            return false;
        if (format_ == PixelFormat::GREY)
            renderGrey(frame, out);
        else
            renderY16(frame, out);
        *size = sampleCapacity();
        return true;
    default:
        if (capacity < background_.size())
            return false;
        // previous matters for RGB24 alone, where out itself is the picture being repainted. The
        // other formats ignore it and go by scratchFrame_.
        renderBgr(frame, out, previous);
        *size = background_.size();
        return true;
    }
}

// ---- Capture times ----

namespace {

constexpr int timedCameras = 64;
// The newest frames per camera; at 30 frames a second about 17 seconds.
constexpr std::size_t timedFrames = 512;

struct CaptureRing {
    struct Entry {
        std::uint32_t frame = 0;
        std::int64_t ns = -1; // -1: empty
    };
    Mutex lock;
    // Written by the camera's streaming thread, read by tests.
    std::array<Entry, timedFrames> entries PLATFORM_GUARDED_BY(lock);
};

std::array<CaptureRing, timedCameras>& captureRings() {
    // Built on first use, which C++ makes thread-safe. After that each ring's own lock guards its
    // entries, so cameras do not wait for one another.
    static std::array<CaptureRing, timedCameras> rings;
    return rings;
}

} // namespace

void recordCaptureTime(int cameraIndex, std::uint32_t frame, std::int64_t ns) {
    if (cameraIndex < 0 || cameraIndex >= timedCameras)
        return;
    CaptureRing& ring = captureRings()[static_cast<std::size_t>(cameraIndex)];
    MutexLock hold(ring.lock);
    // Frame 513 lands in slot 1 and replaces frame 1. The frame number is stored along with the
    // time so that a reader can notice.
    ring.entries[frame % timedFrames] = {frame, ns};
}

void clearCaptureTimes(int cameraIndex) {
    if (cameraIndex < 0 || cameraIndex >= timedCameras)
        return;
    CaptureRing& ring = captureRings()[static_cast<std::size_t>(cameraIndex)];
    MutexLock hold(ring.lock);
    // Default entries have ns = -1, so frames of an earlier run can no longer be found.
    ring.entries.fill({});
}

std::vector<std::uint8_t> expectedPicture(const VirtualCamera& camera, std::uint32_t frameNumber,
                                          int input,
                                          const platform_testing::PictureSettings& settings) {
    VirtualCamera rgb = camera;
    if (rgb.format != PixelFormat::RGB24) { // their converters deliver bottom-up RGB24
        rgb.format = PixelFormat::RGB24;
        rgb.topDown = false;
    }
    PatternGenerator generator;
    generator.configure(rgb, 0, input);
    if (!(settings == platform_testing::PictureSettings{}))
        generator.adjust(settings);
    std::vector<std::uint8_t> frame(rgb24FrameBytes(generator.width(), generator.height()));
    // A new generator's buffer holds no earlier frame, so none is passed and the picture is drawn
    // in full.
    generator.renderBgr(frameNumber, frame.data());
    return frame;
}

std::vector<std::uint8_t> samplePicture(const platform_testing::VirtualCamera& camera,
                                        std::uint32_t frameNumber, int input,
                                        const platform_testing::PictureSettings& settings) {
    PatternGenerator generator;
    generator.configure(camera, 0, input);
    if (!(settings == platform_testing::PictureSettings{}))
        generator.adjust(settings);
    std::vector<std::uint8_t> sample(generator.sampleCapacity());
    std::size_t size = 0;
    if (!generator.renderSample(frameNumber, sample.data(), sample.size(), &size))
        return {};
    // Cuts the buffer to the bytes written, which for MJPG can be fewer than the capacity.
    sample.resize(size);
    return sample;
}

std::vector<std::uint8_t> deliveredPicture(const VirtualCamera& camera, std::uint32_t frameNumber,
                                           int input,
                                           const platform_testing::PictureSettings& settings) {
    // RGB24 needs no decoding, and expectedPicture keeps the camera's own row order for it.
    if (camera.format == PixelFormat::RGB24)
        return expectedPicture(camera, frameNumber, input, settings);
    PatternGenerator generator;
    generator.configure(camera, 0, input);
    if (!(settings == platform_testing::PictureSettings{}))
        generator.adjust(settings);
    std::vector<std::uint8_t> sample(generator.sampleCapacity());
    std::size_t size = 0;
    std::vector<std::uint8_t> frame(rgb24FrameBytes(camera.width, camera.height));
    if (!generator.renderSample(frameNumber, sample.data(), sample.size(), &size))
        return {};
    // Decoded as the colour converter and the MJPEG decompressor decode the camera's samples.
    bool decoded = false;
    // The result can differ from expectedPicture by what the format loses, such as colour for GREY
    // and Y16. A failed encode or decode gives an empty vector.
    if (camera.format != PixelFormat::MJPG) {
        RawLayout layout = camera.format == PixelFormat::YUY2   ? RawLayout::YUY2
                           : camera.format == PixelFormat::GREY ? RawLayout::Y800
                                                                : RawLayout::Y16;
        RawDecoder decoder;
        decoded = decoder.configure(layout, camera.width, camera.height, 0) &&
                  decoder.decode(sample.data(), size, frame.data());
    } else {
        MjpgDecoder decoder;
        decoder.configure(camera.width, camera.height);
        decoded = decoder.decode(sample.data(), size, frame.data());
    }
    return decoded ? frame : std::vector<std::uint8_t>();
}

bool readCounter(const std::uint8_t* bgrBottomUp, int width, int height,
                 std::uint32_t* frameNumber) {
    // Pictures narrower than one pixel per column or lower than 16 rows are refused without
    // reading them. frameNumber is written just on success.
    if (!bgrBottomUp || width < CounterLayout::columns || height < 16)
        return false;
    const CounterLayout c = counterLayout(width, height);
    if (c.top < 0)
        return false;
    // Mean luminance over the middle half of each cell, so that blurred or ringing edges
    // (YUY2 chroma, JPEG) do not count.
    const int sampleW = std::max(1, c.cellWidth / 2), sampleH = std::max(1, c.cellHeight / 2);
    std::uint32_t bits = 0;
    for (int cell = 0; cell < CounterLayout::rows * CounterLayout::columns; ++cell) {
        const int x0 =
            c.left + (cell % CounterLayout::columns) * c.cellWidth + (c.cellWidth - sampleW) / 2;
        const int y0 =
            c.top + (cell / CounterLayout::columns) * c.cellHeight + (c.cellHeight - sampleH) / 2;
        int sum = 0;
        for (int y = y0; y < y0 + sampleH; ++y) {
            const std::uint8_t* p =
                bgrBottomUp + (static_cast<std::size_t>(height - 1 - y) * width + x0) * 3;
            for (int x = 0; x < sampleW; ++x, p += 3)
                sum += (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;
        }
        const int luma = sum / (sampleW * sampleH);
        // A mean between the two limits is neither black nor white, so the whole read fails rather
        // than guess a bit.
        if (luma > 96 && luma < 160)
            return false;
        bits = bits << 1 | (luma >= 160 ? 1u : 0u);
    }
    const std::uint32_t value = bits >> 8;
    // The low 8 cells must match the masked checksum of the upper ones, so a picture without a
    // counter is unlikely to pass as a frame number.
    if (static_cast<std::uint8_t>(bits) != (crc8(value) ^ checkMask))
        return false;
    *frameNumber = value;
    return true;
}

std::int64_t recordedCaptureTime(int cameraIndex, std::uint32_t frameNumber) {
    if (cameraIndex < 0 || cameraIndex >= timedCameras)
        return -1;
    CaptureRing& ring = captureRings()[static_cast<std::size_t>(cameraIndex)];
    MutexLock hold(ring.lock);
    const CaptureRing::Entry& entry = ring.entries[frameNumber % timedFrames];
    // The slot may be empty or hold another frame with the same remainder; both give -1, as does a
    // camera index outside the table.
    return entry.ns >= 0 && entry.frame == frameNumber ? entry.ns : -1;
}

} // namespace platform
