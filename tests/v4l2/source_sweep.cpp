// Every mode the driver accepts, odd widths and heights included, either delivers the picture
// the driver filled or is refused at the open with a line naming the mode and the reason.
// The sweep runs on the HDMI input of vivid's capture card, whose sizes are free: each format
// the source converts (vivid offers no MJPEG) at a table of sizes and strides. A mode is first
// checked with a bare reader; one whose buffers vivid does not fill wholly is skipped as vivid's
// fault, and one the source must refuse is never streamed (vivid writes past buffers it made too
// short for its own format).
#include "source_fixture.h"
#include "vivid.h"

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using v4l2test::VividTest;

// One plane of a single-buffer format as V4L2 lays it out.
struct Plane {
    std::size_t offset = 0;
    std::size_t stride = 0;
    std::size_t rowBytes = 0; // the picture's bytes of each row
    std::size_t rows = 0;
};

struct Layout {
    std::vector<Plane> planes;
    std::string refusal; // why no frame of this layout can be read; "" when one can
    std::size_t frameBytes = 0;
};

std::string fourccText(std::uint32_t fourcc) {
    return vivid::fourccName(fourcc);
}

// The frame of a format as V4L2 defines it: 4:2:2 rows of ((w+1)/2)*4 bytes, NV12's chroma
// rows of w rounded up to even at the luma stride, YU12's chroma planes of ceil(w/2) x
// ceil(h/2) at half the stride, a padded stride in whole pixels.
Layout layoutOf(std::uint32_t fourcc, std::size_t w, std::size_t h, std::size_t bpl) {
    Layout l;
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::size_t pixel = 1;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        pixel = 2;
        l.planes = {{0, bpl, cw * 4, h}};
        break;
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24:
        pixel = 3;
        l.planes = {{0, bpl, w * 3, h}};
        break;
    case V4L2_PIX_FMT_GREY:
        l.planes = {{0, bpl, w, h}};
        break;
    case V4L2_PIX_FMT_NV12:
        l.planes = {{0, bpl, w, h}, {bpl * h, bpl, cw * 2, ch}};
        break;
    case V4L2_PIX_FMT_YUV420: {
        const std::size_t cs = (bpl + 1) / 2;
        l.planes = {{0, bpl, w, h}, {bpl * h, cs, cw, ch}, {bpl * h + cs * ch, cs, cw, ch}};
        break;
    }
    default:
        l.refusal = "not a format the source converts";
        return l;
    }
    for (const Plane& p : l.planes) {
        if (p.rowBytes > p.stride && l.refusal.empty())
            l.refusal = "rows of " + std::to_string(p.stride) + " bytes are too short for " +
                        std::to_string(w) + " pixels (" + std::to_string(p.rowBytes) + " needed)";
        l.frameBytes = std::max(l.frameBytes, p.offset + p.stride * p.rows);
    }
    if (l.refusal.empty() && bpl > w * pixel && bpl % pixel)
        l.refusal = "rows of " + std::to_string(bpl) + " bytes are no whole number of " +
                    std::to_string(pixel) + "-byte pixels";
    // Two chroma rows take one luma row.
    if (l.refusal.empty() && fourcc == V4L2_PIX_FMT_YUV420 && bpl > w && bpl % 2)
        l.refusal = "rows of " + std::to_string(bpl) + " bytes leave the chroma planes no stride";
    return l;
}

// BT.601, limited range, as a reference to compare the converters with.
struct Rgb {
    double r, g, b;
};
Rgb fromYuv(int y, int u, int v) {
    double c = 1.164 * (y - 16), d = u - 128, e = v - 128;
    return {c + 1.596 * e, c - 0.392 * d - 0.813 * e, c + 2.017 * d};
}

// The frame as top-down R, G, B bytes, from the driver's buffer read by `l`.
std::vector<std::uint8_t> reference(std::uint32_t fourcc, std::size_t w, std::size_t h,
                                    const Layout& l, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> rgb(w * h * 3);
    auto at = [&](int plane, std::size_t x, std::size_t y) -> int {
        const Plane& p = l.planes[static_cast<std::size_t>(plane)];
        return bytes.at(p.offset + p.stride * y + x);
    };
    auto clamp = [](double value) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    };
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            Rgb c{};
            const std::size_t pair = x / 2 * 4;
            switch (fourcc) {
            case V4L2_PIX_FMT_YUYV:
                c = fromYuv(at(0, 2 * x, y), at(0, pair + 1, y), at(0, pair + 3, y));
                break;
            case V4L2_PIX_FMT_UYVY:
                c = fromYuv(at(0, 2 * x + 1, y), at(0, pair, y), at(0, pair + 2, y));
                break;
            case V4L2_PIX_FMT_NV12:
                c = fromYuv(at(0, x, y), at(1, x / 2 * 2, y / 2), at(1, x / 2 * 2 + 1, y / 2));
                break;
            case V4L2_PIX_FMT_YUV420:
                c = fromYuv(at(0, x, y), at(1, x / 2, y / 2), at(2, x / 2, y / 2));
                break;
            case V4L2_PIX_FMT_GREY:
                c = {double(at(0, x, y)), double(at(0, x, y)), double(at(0, x, y))};
                break;
            case V4L2_PIX_FMT_BGR24:
                c = {double(at(0, 3 * x + 2, y)), double(at(0, 3 * x + 1, y)),
                     double(at(0, 3 * x, y))};
                break;
            case V4L2_PIX_FMT_RGB24:
                c = {double(at(0, 3 * x, y)), double(at(0, 3 * x + 1, y)),
                     double(at(0, 3 * x + 2, y))};
                break;
            }
            std::uint8_t* out = &rgb[(y * w + x) * 3];
            out[0] = clamp(c.r);
            out[1] = clamp(c.g);
            out[2] = clamp(c.b);
        }
    }
    return rgb;
}

// The picture bytes of the layout that still hold what the buffer was filled with.
std::size_t unfilledBytes(const Layout& l, const vivid::RawStream::Frame& frame) {
    std::size_t count = 0;
    for (const Plane& p : l.planes)
        for (std::size_t y = 0; y < p.rows; ++y)
            for (std::size_t x = 0; x < p.rowBytes; ++x) {
                std::size_t i = p.offset + p.stride * y + x;
                if (i >= frame.bytes.size() || frame.bytes[i] == frame.fill)
                    ++count;
            }
    return count;
}

// The largest difference of one channel, with where it is.
std::string firstDifference(const std::vector<std::uint8_t>& got,
                            const std::vector<std::uint8_t>& want, std::size_t w, int tolerance) {
    if (got.size() != want.size())
        return "frame of " + std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) +
               " expected";
    for (std::size_t i = 0; i < got.size(); ++i)
        if (std::abs(int(got[i]) - int(want[i])) > tolerance) {
            std::size_t pixel = i / 3;
            return "x " + std::to_string(pixel % w) + " y " + std::to_string(pixel / w) +
                   " channel " + std::to_string(i % 3) + ": " + std::to_string(got[i]) +
                   ", reference " + std::to_string(want[i]);
        }
    return "";
}

struct Mode {
    std::uint32_t fourcc;
    std::uint32_t width, height;
    std::uint32_t bytesperline; // 0: the driver's choice
};

void PrintTo(const Mode& m, std::ostream* os);

std::string modeText(const Mode& m) {
    std::string text =
        fourccText(m.fourcc) + " " + std::to_string(m.width) + "x" + std::to_string(m.height);
    if (m.bytesperline)
        text += " bpl " + std::to_string(m.bytesperline);
    return text;
}

void PrintTo(const Mode& m, std::ostream* os) {
    *os << modeText(m);
}

// The formats the source converts that vivid offers, at sizes of every parity: even, half an
// odd width (the chroma of 4:2:0 and 4:2:2 pairs odd), odd width and height, and the smallest.
std::vector<Mode> sweep() {
    const std::uint32_t formats[] = {V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_BGR24,
                                     V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420,
                                     V4L2_PIX_FMT_GREY};
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {320, 240}, {322, 240}, {326, 240}, {321, 241}, {323, 241}, {17, 16}, {16, 17}};
    std::vector<Mode> modes;
    for (std::uint32_t fourcc : formats)
        for (auto [w, h] : sizes)
            modes.push_back({fourcc, w, h, 0});
    // Strides asked for: rows wide enough for an odd 4:2:2 width, padded odd strides.
    for (Mode m : std::initializer_list<Mode>{{V4L2_PIX_FMT_YUYV, 321, 241, 644},
                                              {V4L2_PIX_FMT_UYVY, 323, 241, 648},
                                              {V4L2_PIX_FMT_NV12, 17, 16, 18},
                                              {V4L2_PIX_FMT_NV12, 321, 240, 323},
                                              {V4L2_PIX_FMT_YUV420, 321, 240, 323},
                                              {V4L2_PIX_FMT_YUV420, 321, 240, 324},
                                              {V4L2_PIX_FMT_GREY, 321, 241, 325},
                                              {V4L2_PIX_FMT_BGR24, 321, 241, 966}})
        modes.push_back(m);
    return modes;
}

// The shortest mapped length of the driver's buffers for its current format, without
// streaming.
std::size_t driverBufferLength(const std::string& devPath) {
    vivid::Fd fd = vivid::openNode(devPath);
    if (!fd)
        return 0;
    v4l2_requestbuffers request{};
    request.count = 2;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (vivid::xioctl(fd.get(), VIDIOC_REQBUFS, &request) != 0 || request.count == 0)
        return 0;
    std::size_t shortest = SIZE_MAX;
    for (unsigned i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.index = i;
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (vivid::xioctl(fd.get(), VIDIOC_QUERYBUF, &buffer) != 0)
            return 0;
        shortest = std::min<std::size_t>(shortest, buffer.length);
    }
    request.count = 0;
    vivid::xioctl(fd.get(), VIDIOC_REQBUFS, &request);
    return shortest;
}

// The lines the platform wrote about `devPath`, each after "camTap platform: NAME (devPath): ".
std::vector<std::string> linesAbout(const std::string& text, const std::string& devPath) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    const std::string tag = " (" + devPath + "): ";
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find(tag);
        if (line.rfind("camTap platform: ", 0) == 0 && at != std::string::npos)
            found.push_back(line.substr(at + tag.size()));
    }
    return found;
}

// Sets the compose rectangle back to the whole frame: vivid keeps the one of an earlier format
// across VIDIOC_S_FMT and fills only that part of the buffer.
bool composeWholeFrame(int fd, std::uint32_t width, std::uint32_t height) {
    v4l2_selection s{};
    s.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s.target = V4L2_SEL_TGT_COMPOSE;
    if (vivid::xioctl(fd, VIDIOC_G_SELECTION, &s) != 0)
        return true; // nothing to compose into on this input
    if (s.r.left == 0 && s.r.top == 0 && s.r.width == width && s.r.height == height)
        return true;
    s.r = {0, 0, width, height};
    return vivid::xioctl(fd, VIDIOC_S_SELECTION, &s) == 0 && s.r.width == width &&
           s.r.height == height;
}

// Whether the driver lists the size for YUYV, the first format the source puts in place of a
// current one it cannot deliver.
bool listsYuyvAt(int fd, std::uint32_t width, std::uint32_t height) {
    v4l2_frmsizeenum size{};
    size.pixel_format = V4L2_PIX_FMT_YUYV;
    for (size.index = 0; vivid::xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            if (size.discrete.width == width && size.discrete.height == height)
                return true;
            continue;
        }
        const v4l2_frmsize_stepwise& s = size.stepwise;
        return width >= s.min_width && width <= s.max_width && height >= s.min_height &&
               height <= s.max_height && (width - s.min_width) % s.step_width == 0 &&
               (height - s.min_height) % s.step_height == 0;
    }
    return false;
}

// vivid's capture card on its HDMI input, the colour bars, and its format and input back
// afterwards.
class HdmiInput : public VividTest {
  protected:
    void SetUp() override {
        VividTest::SetUp();
        if (IsSkipped())
            return;
        node_ = vivid::captureNodeNamed("vivid-001-vid-cap");
        ASSERT_TRUE(node_);
        saved_ = std::make_unique<vivid::SavedState>(*node_);
        vivid::Fd fd = vivid::openNode(node_->devPath);
        ASSERT_TRUE(fd);
        for (std::uint32_t index = 0;; ++index) {
            v4l2_input input{};
            input.index = index;
            if (vivid::xioctl(fd.get(), VIDIOC_ENUMINPUT, &input) != 0)
                break;
            if (input.capabilities & V4L2_IN_CAP_DV_TIMINGS)
                hdmi_ = static_cast<int>(index);
        }
        ASSERT_GE(hdmi_, 0) << "the capture card has an HDMI input";
        ASSERT_TRUE(vividctl::setInput(node_->devPath, hdmi_));
        // Vertical bars: a column or a chroma sample out of place shows at every edge.
        controls_ = std::make_unique<vivid::Controls>(node_->devPath);
        ASSERT_TRUE(controls_->setMenu("Test Pattern", "100% Colorbar"));
        ASSERT_TRUE(controls_->setMenu("OSD Text Mode", "None"));
        ASSERT_TRUE(controls_->set("Percentage of Dropped Buffers", 0));
    }
    void TearDown() override {
        controls_.reset(); // the picture as it was
        saved_.reset();
        // The next tests find the card's frames whole again.
        if (node_) {
            vivid::Fd fd = vivid::openNode(node_->devPath);
            v4l2_format format{};
            format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (fd && vivid::xioctl(fd.get(), VIDIOC_G_FMT, &format) == 0)
                composeWholeFrame(fd.get(), format.fmt.pix.width, format.fmt.pix.height);
        }
    }

    // Sets the mode with the whole frame composed; the format the driver then reports (its
    // VIDIOC_G_FMT, whose sizeimage may differ from what VIDIOC_S_FMT said). False when vivid
    // cannot compose the whole frame.
    bool setMode(const Mode& mode, v4l2_pix_format& pix) {
        vivid::Fd fd = vivid::openNode(node_->devPath);
        EXPECT_TRUE(fd);
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = mode.width;
        format.fmt.pix.height = mode.height;
        format.fmt.pix.pixelformat = mode.fourcc;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        format.fmt.pix.bytesperline = mode.bytesperline;
        EXPECT_EQ(vivid::xioctl(fd.get(), VIDIOC_S_FMT, &format), 0) << vivid::errnoText(errno);
        EXPECT_EQ(format.fmt.pix.pixelformat, mode.fourcc);
        bool composed = composeWholeFrame(fd.get(), format.fmt.pix.width, format.fmt.pix.height);
        EXPECT_EQ(vivid::xioctl(fd.get(), VIDIOC_G_FMT, &format), 0) << vivid::errnoText(errno);
        pix = format.fmt.pix;
        yuyvListed_ = listsYuyvAt(fd.get(), pix.width, pix.height);
        return composed;
    }

    // A frame of the current format read with the bare reader, converted by the reference;
    // "" when the driver filled every byte of the picture, else what it left.
    std::string referenceFrame(const Mode& mode, const Layout& layout,
                               std::vector<std::uint8_t>& rgb) {
        vivid::RawStream bare(*node_);
        vivid::RawStream::Frame raw;
        EXPECT_TRUE(bare.startFilled(3, 0x5A));
        EXPECT_GE(bare.bufferLength(), layout.frameBytes);
        // A frame of each fill, so that no picture byte passes for filled by chance.
        bool seen[2] = {false, false};
        for (int i = 0; i < 8 && !(seen[0] && seen[1]); ++i) {
            if (!bare.next(raw, 3000) || raw.bytes.size() < layout.frameBytes) {
                ADD_FAILURE() << modeText(mode) << ": no whole frame from the bare reader";
                return "no frame";
            }
            if (std::size_t unfilled = unfilledBytes(layout, raw))
                return "vivid leaves " + std::to_string(unfilled) +
                       " bytes of the picture unfilled";
            seen[raw.fill == 0x5A ? 0 : 1] = true;
        }
        EXPECT_TRUE(seen[0] && seen[1]);
        rgb = reference(mode.fourcc, mode.width, mode.height, layout, raw.bytes);
        return "";
    }

    std::optional<vivid::Node> node_;
    std::unique_ptr<vivid::SavedState> saved_;
    std::unique_ptr<vivid::Controls> controls_;
    int hdmi_ = -1;
    bool yuyvListed_ = false;
};

class ModeSweep : public HdmiInput, public ::testing::WithParamInterface<Mode> {};

Mode modeOf(const v4l2_pix_format& pix) {
    return {pix.pixelformat, pix.width, pix.height, pix.bytesperline};
}

// Catches: a mode opened with success that delivers nothing (rows of 2*w bytes taken for an
// odd 4:2:2 width, chroma of 4:2:0 rounded down, a driver's sizeimage or buffers too short for
// the frame), frames read with another layout than V4L2's (drifting or false-coloured columns
// and rows), and a refusal without the mode or the reason.
TEST_P(ModeSweep, DeliverTheDriversPictureOrAreRefusedWithTheReason) {
    const std::string& devPath = node_->devPath;
    v4l2_pix_format pix{};
    if (!setMode(GetParam(), pix))
        GTEST_SKIP() << "vivid: " << modeText(GetParam()) << ": no compose of the whole frame";
    const Mode mode = modeOf(pix);
    const std::string name = fourccText(mode.fourcc) + " " + std::to_string(mode.width) + "x" +
                             std::to_string(mode.height);
    const Layout layout = layoutOf(mode.fourcc, mode.width, mode.height, mode.bytesperline);

    // Refused by the layout or by the driver's own sizeimage when the device is bound; by its
    // buffers when it starts.
    std::string refusal = layout.refusal;
    bool atBind = true;
    if (refusal.empty() && pix.sizeimage < layout.frameBytes) {
        refusal = "the driver's frames of " + std::to_string(pix.sizeimage) +
                  " bytes are shorter than a whole frame (" + std::to_string(layout.frameBytes) +
                  " bytes)";
    } else if (std::size_t length = driverBufferLength(devPath);
               refusal.empty() && length < layout.frameBytes) {
        ASSERT_GT(length, 0u);
        atBind = false;
        refusal = "the driver's buffers of " + std::to_string(length) +
                  " bytes are shorter than a whole frame (" + std::to_string(layout.frameBytes) +
                  " bytes)";
    }
    const int device = vividctl::deviceOf(1);
    ASSERT_GE(device, 0);

    if (!refusal.empty() && !(atBind && yuyvListed_)) {
        std::printf("mode %s: refused: %s\n", modeText(mode).c_str(), refusal.c_str());
        bool opened = true;
        std::string text = v4l2test::stderrOf([&] {
            camTap library;
            opened = library.openDevice(device);
        });
        EXPECT_FALSE(opened);
        std::string line = atBind ? "no deliverable format at " + std::to_string(mode.width) + "x" +
                                        std::to_string(mode.height) + " (current " + name + ": " +
                                        refusal + ")"
                                  : name + " cannot be delivered: " + refusal;
        std::vector<std::string> lines = linesAbout(text, devPath);
        ASSERT_FALSE(lines.empty()) << text;
        for (const std::string& said : lines)
            EXPECT_EQ(said, line);
        return;
    }

    // A mode refused at a size YUYV is listed at is replaced by YUYV: that is what arrives.
    Mode delivered = mode;
    Layout deliveredLayout = layout;
    if (!refusal.empty()) {
        v4l2_pix_format yuyv{};
        ASSERT_TRUE(setMode({V4L2_PIX_FMT_YUYV, mode.width, mode.height, 0}, yuyv));
        delivered = modeOf(yuyv);
        deliveredLayout =
            layoutOf(delivered.fourcc, delivered.width, delivered.height, delivered.bytesperline);
        ASSERT_EQ(deliveredLayout.refusal, "");
    }
    // What the driver itself puts in its buffers.
    std::vector<std::uint8_t> want;
    if (std::string unfilled = referenceFrame(delivered, deliveredLayout, want);
        !unfilled.empty()) {
        std::printf("mode %s: skipped: %s\n", modeText(mode).c_str(), unfilled.c_str());
        GTEST_SKIP() << modeText(mode) << ": " << unfilled;
    }
    if (!refusal.empty()) {
        v4l2_pix_format again{};
        ASSERT_TRUE(setMode(mode, again));
    }

    // The converters' fixed-point BT.601 against the reference's.
    const std::uint32_t f = delivered.fourcc;
    const int tolerance =
        f == V4L2_PIX_FMT_BGR24 || f == V4L2_PIX_FMT_RGB24 || f == V4L2_PIX_FMT_GREY ? 0 : 3;
    // Both deliveries: the receiver's copy and the grabber's buffer check the length apart.
    std::string outcome = "delivered";
    for (bool callback : {true, false}) {
        SCOPED_TRACE(callback ? "callback" : "buffered");
        camTap library;
        library.setUseCallback(callback);
        bool opened = false;
        std::string text = v4l2test::stderrOf([&] { opened = library.openDevice(device); });
        ASSERT_TRUE(opened) << modeText(mode) << "\n" << text;
        EXPECT_EQ(linesAbout(text, devPath), std::vector<std::string>{});
        EXPECT_EQ(library.frameWidth(device), static_cast<int>(mode.width));
        EXPECT_EQ(library.frameHeight(device), static_cast<int>(mode.height));
        std::optional<vividctl::Format> now = vividctl::currentFormat(devPath);
        ASSERT_TRUE(now);
        EXPECT_EQ(fourccText(now->pixelformat), fourccText(delivered.fourcc));
        std::vector<std::uint8_t> frame;
        ASSERT_TRUE(v4l2test::grab(library, device, frame, true, true, 20)) << modeText(mode);
        const std::string difference = firstDifference(frame, want, mode.width, tolerance);
        EXPECT_EQ(difference, "") << modeText(mode);
        if (!difference.empty())
            outcome = "delivered, unlike the reference";
    }
    if (delivered.fourcc == mode.fourcc)
        std::printf("mode %s: %s\n", modeText(mode).c_str(), outcome.c_str());
    else
        std::printf("mode %s: replaced by %s (%s), %s\n", modeText(mode).c_str(),
                    modeText(delivered).c_str(), refusal.c_str(), outcome.c_str());
}

INSTANTIATE_TEST_SUITE_P(Vivid, ModeSweep, ::testing::ValuesIn(sweep()), [](const auto& info) {
    const Mode& m = info.param;
    std::string name =
        fourccText(m.fourcc) + "_" + std::to_string(m.width) + "x" + std::to_string(m.height);
    if (m.bytesperline)
        name += "_bpl" + std::to_string(m.bytesperline);
    name.erase(std::remove_if(
                   name.begin(), name.end(),
                   [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '_'; }),
               name.end());
    return name;
});

struct SetFormatCase {
    const char* name;
    GUID subtype;
    WORD bitCount;
    DWORD compression;
    std::uint32_t fourcc;
    LONG width, height;
    bool setFormatRefuses; // else the run does
};

// Catches: a mode set through IAMStreamConfig::SetFormat that the source cannot deliver taken,
// and run without a frame ever arriving: the rows too short for it refused by SetFormat, the
// driver's buffers too short for it (vivid's YU12 at half an odd width, whose VIDIOC_S_FMT
// promises more than its buffers hold) by the run, before anything streams.
TEST_F(HdmiInput, SetFormatToAModeTheSourceCannotDeliverIsRefusedWithTheReason) {
    const SetFormatCase cases[] = {
        {"tight odd YUY2 rows", MEDIASUBTYPE_YUY2, 16, v4l2_fourcc('Y', 'U', 'Y', '2'),
         V4L2_PIX_FMT_YUYV, 321, 241, true},
        {"short I420 buffers", MEDIASUBTYPE_I420, 12, v4l2_fourcc('I', '4', '2', '0'),
         V4L2_PIX_FMT_YUV420, 322, 240, false},
    };
    const std::string& devPath = node_->devPath;
    for (const SetFormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        v4l2_pix_format pix{};
        ASSERT_TRUE(setMode({V4L2_PIX_FMT_YUYV, 320, 240, 0}, pix));
        v4l2test::SourceGraph graph;
        ASSERT_EQ(graph.bind(vividctl::deviceOf(1)), S_OK);
        IAMStreamConfig* config = nullptr;
        ASSERT_EQ(graph.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video,
                                               graph.source, IID_IAMStreamConfig,
                                               reinterpret_cast<void**>(&config)),
                  S_OK);
        AM_MEDIA_TYPE* type = nullptr;
        ASSERT_EQ(config->GetFormat(&type), S_OK);
        type->subtype = c.subtype;
        auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
        info->bmiHeader.biWidth = c.width;
        info->bmiHeader.biHeight = c.height;
        info->bmiHeader.biBitCount = c.bitCount;
        info->bmiHeader.biCompression = c.compression;
        HRESULT set = E_FAIL;
        std::string text = v4l2test::stderrOf([&] { set = config->SetFormat(type); });
        CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
        config->Release();
        const std::string name =
            fourccText(c.fourcc) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
        std::string line;
        if (c.setFormatRefuses) {
            EXPECT_EQ(set, VFW_E_INVALIDMEDIATYPE);
            const std::uint32_t tight = static_cast<std::uint32_t>(c.width) * 2;
            const std::uint32_t whole = (static_cast<std::uint32_t>(c.width) + 1) / 2 * 4;
            line = name + " cannot be delivered: rows of " + std::to_string(tight) +
                   " bytes are too short for " + std::to_string(c.width) + " pixels (" +
                   std::to_string(whole) + " needed)";
        } else {
            ASSERT_EQ(set, S_OK) << text;
            EXPECT_EQ(linesAbout(text, devPath), std::vector<std::string>{});
            std::optional<vividctl::Format> now = vividctl::currentFormat(devPath);
            ASSERT_TRUE(now);
            const Layout layout =
                layoutOf(now->pixelformat, now->width, now->height, now->bytesperline);
            const std::size_t length = driverBufferLength(devPath);
            ASSERT_LT(length, layout.frameBytes) << "vivid's buffers are short of the frame";
            ASSERT_TRUE(SUCCEEDED(graph.render()));
            HRESULT ran = S_OK;
            text = v4l2test::stderrOf([&] { ran = graph.run(); });
            EXPECT_TRUE(FAILED(ran));
            EXPECT_EQ(graph.log.count(), 0u);
            line = name + " cannot be delivered: the driver's buffers of " +
                   std::to_string(length) + " bytes are shorter than a whole frame (" +
                   std::to_string(layout.frameBytes) + " bytes)";
        }
        EXPECT_EQ(linesAbout(text, devPath), std::vector<std::string>{line});
        graph.stop();
    }
}

} // namespace
