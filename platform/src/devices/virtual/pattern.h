// The virtual cameras' test picture.
//
// The picture depends only on the camera's configuration (size, orientation, friendly name),
// the frame number, the routed crossbar input and the camera's picture settings (brightness,
// contrast, hue, saturation; applied to everything but the counter's cells), so expectedFrame
// can reproduce any frame.
// Layout in picture coordinates (x to the right, y downwards from the top row), for a w x h
// picture, with b = max(1, min(w, h) / 8):
//   - pure red   (R=255,G=0,B=0)     block [0, b)     x [0, b)      top-left
//   - pure blue  (R=0,G=0,B=255)     block [w - b, w) x [0, b)      top-right
//   - pure green (R=0,G=255,B=0)     block [0, b)     x [h - b, h)  bottom-left
//   - white      (R=255,G=255,B=255) block [w - b, w) x [h - b, h)  bottom-right
//   - the frame counter: two rows of 16 black/white cells (see counterLayout) on a black
//     strip just above the bottom blocks. Cell k (row k / 16, column k % 16) is white for a 1
//     bit; cells 0..23 hold the frame number's low 24 bits, most significant first, cells
//     24..31 a check byte, so the counter wraps every 2^24 frames and a picture without a
//     counter (or one upside down) reads as illegible.
//   - between the top blocks and the counter: eight 75% colour bars (white, yellow, cyan,
//     green, magenta, red, blue, black), rotated left by the routed input (mod 8), so inputs 0
//     and 1 differ in every bar; below them a grey ramp tinted with the camera's colour.
//   - a soft ball in the camera's colour that bounces over bars and ramp as the frames go by;
//     it never covers the corner blocks or the counter.
// The camera's colour (tint of the strips, ramp and ball) comes from a hash of its friendly
// name, so two cameras with different names look different.
#pragma once

#include "media/formats.h"
#include "win32/virtual_camera.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Geometry of the frame counter for a w x h picture, in picture coordinates.
struct CounterLayout {
    static constexpr int columns = 16;
    static constexpr int rows = 2;
    static constexpr int frameBits = 24;
    int left = 0;       // x of column 0
    int top = 0;        // y of row 0
    int cellWidth = 0;  // columns * cellWidth <= w
    int cellHeight = 0; // rows * cellHeight fits above the bottom blocks
};
CounterLayout counterLayout(int width, int height);

// Renders one stream's frames. configure() allocates everything; the render calls allocate
// nothing (MJPG: libjpeg's own per-image work memory aside) and may run on any one thread at a
// time.
class PatternGenerator {
  public:
    PatternGenerator();
    ~PatternGenerator();
    PatternGenerator(const PatternGenerator&) = delete;
    PatternGenerator& operator=(const PatternGenerator&) = delete;

    // `cameraIndex` labels the stream only; the picture does not depend on it. The picture
    // starts with the default settings.
    void configure(const platform_testing::VirtualCamera& camera, int cameraIndex, int input);
    // Shows the picture with other settings from the next render on: a new configuration(), so
    // no buffer rendered before is taken for a frame of this one. Allocates the first time
    // settings other than the defaults are applied.
    void adjust(const platform_testing::PictureSettings& settings);
    const platform_testing::PictureSettings& settings() const { return settings_; }

    int width() const { return width_; }
    int height() const { return height_; }
    int cameraIndex() const { return cameraIndex_; }
    int input() const { return input_; }
    platform_testing::PixelFormat format() const { return format_; }

    // Bytes of one frame in the camera's own format (for MJPG an upper bound, tjBufSize).
    std::size_t sampleCapacity() const;

    // Names this configuration among all configurations of all generators: a buffer rendered
    // under another one holds another picture, even for the same frame number.
    std::uint64_t configuration() const { return configuration_; }
    // Whether renderSample makes use of a `previous` frame (RGB24); for the other formats the
    // generator repaints its own intermediate picture incrementally and encodes it in full.
    bool repaintsSamples() const { return format_ == platform_testing::PixelFormat::RGB24; }

    // Given `previous`, `out` must hold exactly frame *previous as rendered under this
    // configuration, written by nothing else since: only what differs from it is repainted.
    // Without it the whole frame is rendered.

    // The RGB24 sample bytes: bottom-up BGR (top-down when the camera is topDown), packed
    // rows of width * 3 bytes.
    void renderBgr(std::uint32_t frame, std::uint8_t* out,
                   std::optional<std::uint32_t> previous = std::nullopt);
    // YUY2, top-down, width * 2 bytes per row (width rounded up to even).
    void renderYuy2(std::uint32_t frame, std::uint8_t* out);
    // GREY and Y16 (see PixelFormat), top-down.
    void renderGrey(std::uint32_t frame, std::uint8_t* out);
    void renderY16(std::uint32_t frame, std::uint8_t* out);
    // A baseline JPEG (4:2:2). False when it does not fit in `capacity`.
    bool renderMjpg(std::uint32_t frame, std::uint8_t* out, std::size_t capacity,
                    std::size_t* size);
    // One frame in the camera's format; false when it does not fit (then `out` is untouched,
    // or for MJPG partly written). `previous` is used only when repaintsSamples().
    bool renderSample(std::uint32_t frame, std::uint8_t* out, std::size_t capacity,
                      std::size_t* size, std::optional<std::uint32_t> previous = std::nullopt);

  private:
    struct BallCentre {
        int x, y;
    };
    std::size_t rowOffset(int y) const; // of picture row y in the BGR image
    std::uint8_t* row(std::uint8_t* image, int y) const;
    BallCentre ballCentre(std::uint32_t frame) const;
    void drawBall(BallCentre centre, std::uint8_t* image) const;
    void restoreBackground(BallCentre centre, std::uint8_t* image) const; // under that ball
    // The cells whose bit in `cells` is set (bit 31: cell 0).
    void drawCounter(std::uint32_t frame, std::uint32_t cells, std::uint8_t* image) const;
    void repaint(std::uint32_t previous, std::uint32_t frame, std::uint8_t* image) const;

    std::uint64_t configuration_ = 0; // 0: not configured
    int width_ = 0;
    int height_ = 0;
    int cameraIndex_ = 0;
    int input_ = 0;
    bool topDown_ = false; // the BGR image is stored top-down
    platform_testing::PixelFormat format_ = platform_testing::PixelFormat::RGB24;
    std::vector<std::uint8_t> background_; // static part, in the BGR image's row order
    // background_ and ballBgr_ as configured, before the settings; empty until settings other
    // than the defaults were first applied.
    std::vector<std::uint8_t> plainBackground_;
    std::vector<std::uint8_t> plainBallBgr_;
    platform_testing::PictureSettings settings_;
    struct BallRow {
        int begin = 0, solidBegin = 0, solidEnd = 0, end = 0; // [begin, end) covered, solid opaque
    };
    std::vector<std::uint8_t> ballBgr_;   // (2r+1)^2 ball colours
    std::vector<std::uint8_t> ballAlpha_; // (2r+1)^2 coverage, 0..255
    std::vector<BallRow> ballRows_;       // 2r+1 rows
    int ballRadius_ = 0;
    int ballMinX_ = 0, ballMaxX_ = 0, ballMinY_ = 0, ballMaxY_ = 0; // ball centre range
    CounterLayout counter_;
    // The ball's path keeps clear of the counter, so a repaint may leave the unchanged cells;
    // false for a geometry where that does not hold, which then renders every frame in full.
    bool repaintable_ = false;
    std::vector<std::uint8_t> scratch_;         // bottom-up BGR frame for the encoded formats
    std::optional<std::uint32_t> scratchFrame_; // the frame scratch_ holds
    Yuy2Encoder yuy2_;
    MjpgEncoder mjpg_;
};

// Called by a camera's streaming thread when it produces a frame; a fixed ring per camera.
// Cameras past the last ring (index >= 64) are not recorded.
void recordCaptureTime(int cameraIndex, std::uint32_t frame, std::int64_t ns);
// Forgets the camera's recorded frames (a new run starts its frame numbers again).
void clearCaptureTimes(int cameraIndex);
// The recorded time of that frame, -1 when it is not among the recent ones.
std::int64_t recordedCaptureTime(int cameraIndex, std::uint32_t frame);

// Frame `frameNumber` of the camera as its RGB24 stream (or its converter) delivers it:
// bottom-up BGR, width*height*3 bytes.
std::vector<std::uint8_t> expectedPicture(const platform_testing::VirtualCamera& camera,
                                          std::uint32_t frameNumber, int input,
                                          const platform_testing::PictureSettings& settings);
// The same frame as the camera sends it, in its own format: exactly the sample's bytes.
std::vector<std::uint8_t> samplePicture(const platform_testing::VirtualCamera& camera,
                                        std::uint32_t frameNumber, int input,
                                        const platform_testing::PictureSettings& settings);
// The same frame as the grabber receives it: for YUY2 and MJPG cameras encoded as the camera
// sends it and decoded as the platform's converter decodes it. Empty if it cannot be made.
std::vector<std::uint8_t> deliveredPicture(const platform_testing::VirtualCamera& camera,
                                           std::uint32_t frameNumber, int input,
                                           const platform_testing::PictureSettings& settings);
// The frame counter of a delivered bottom-up BGR frame; false if none is legible.
bool readCounter(const std::uint8_t* bgrBottomUp, int width, int height,
                 std::uint32_t* frameNumber);

} // namespace platform
