// Capture devices' raw layouts into the grabber's bottom-up BGR: every layout with tight and
// padded rows, the size checks, the colour converter taking padded input, the grabber leaving
// it to the converter, and the MJPEG decoder refusing frames that are not whole.
#include "graph_fixture.h"

#include "core/tracing.h"
#include "devices/virtual/pattern.h"
#include "filters/rgb24_converter.h"
#include "media/formats.h"

#include <algorithm>
#include <cstring>

namespace {

using platform::RawDecoder;
using platform::RawLayout;
using namespace graph_test;

// Checks decoders by going round in a circle: a known four-colour picture is encoded by hand into
// a device's byte layout, decoded, and compared with the same picture read back in bottom-up
// order. pictureAt serves as both source and expected result, so the layout tests keep no stored
// images, and a table of cases drives them. The graph tests build media types whose row length
// differs from the visible width and ask input pins whether they accept them. The MJPEG tests
// encode a rendered picture once per test, damage copies of it and look only at the decoder's
// verdict.
struct Colour {
    int r, g, b;
};

// Quadrants on even boundaries, so that no chroma pair or 2x2 block straddles two colours.
Colour pictureAt(int x, int y, int width, int height, bool grey) {
    // Dividing before multiplying keeps the boundary even: width 10 gives 4, where width / 2 would
    // give 5 and split a chroma pair between two colours.
    bool right = x >= (width / 4) * 2, bottom = y >= (height / 4) * 2;
    if (grey) {
        // Four different levels, so that swapped halves or a flipped picture show in grey layouts
        // too.
        int level = bottom ? (right ? 220 : 160) : (right ? 80 : 40);
        return {level, level, level};
    }
    // Red beside blue makes an exchange of the first and third channel visible, and top and bottom
    // share no colour, so a vertical flip shows as well.
    if (!bottom)
        return right ? Colour{0, 0, 255} : Colour{255, 0, 0};
    return right ? Colour{255, 255, 255} : Colour{0, 255, 0};
}

int lumaOf(Colour c) {
    // Integer BT.601 in studio range, where adding 128 before the shift rounds. White gives (220 *
    // 255 + 128) >> 8 = 219, plus 16 = 235; red gives 66 + 16 = 82.
    return ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16;
}
int uOf(Colour c) {
    // The weights sum to zero, so white lands on the neutral 128. The sum can be negative and the
    // shift then rounds down: red gives -9562 >> 8 = -38, hence 90.
    return ((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128;
}
int vOf(Colour c) {
    return ((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128;
}

// The frame a device of that layout sends, top row first, `stride` bytes per row of the first
// plane; padding bytes hold garbage.
std::vector<std::uint8_t> deviceFrame(RawLayout layout, int w, int h, int stride, bool topDown) {
    // Rounded up, so that an odd last column or row gets a chroma sample: 9x5 has 5x3 of them.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::size_t bytes = static_cast<std::size_t>(stride) * h;
    if (layout == RawLayout::NV12)
        bytes += static_cast<std::size_t>(stride) * ch;
    // Each chroma row takes half the luma stride, rounded up, padding included. A 9x5 frame with
    // stride 9 needs 45 + 2 * 5 * 3 = 75 bytes.
    if (layout == RawLayout::I420)
        bytes += 2 * static_cast<std::size_t>((stride + 1) / 2) * ch;
    // Whatever the loops below leave unwritten keeps this value, so a decoder that takes padding
    // for picture produces wrong colours.
    std::vector<std::uint8_t> frame(bytes, 0xEE);
    // These layouts use two bytes per pixel, low byte first.
    const bool wide =
        layout == RawLayout::Y10 || layout == RawLayout::Y12 || layout == RawLayout::Y16;
    const bool grey = layout == RawLayout::Y800 || wide;
    // The bits below a wide value's top 8 vary, so that a decode that keeps the wrong byte or
    // shifts by the wrong depth shows.
    const int shift = layout == RawLayout::Y10 ? 2 : layout == RawLayout::Y12 ? 4 : 8;
    auto at = [&](int x, int y) { return pictureAt(x, y, w, h, grey); };
    auto put = [&](std::size_t offset, int value) {
        frame[offset] = static_cast<std::uint8_t>(value);
    };
    for (int y = 0; y < h; ++y) {
        std::size_t row = static_cast<std::size_t>(stride) * y;
        for (int x = 0; x < w; ++x) {
            Colour c = at(x, y);
            switch (layout) {
            case RawLayout::YUY2:
                put(row + 2 * x, lumaOf(c));
                // Even pixels carry the pair's U and odd ones its V. Both pixels of a pair have
                // the same colour, so it doesn't matter which one the chroma is computed from.
                put(row + 2 * x + 1, x % 2 ? vOf(c) : uOf(c));
                break;
            case RawLayout::UYVY:
                put(row + 2 * x + 1, lumaOf(c));
                put(row + 2 * x, x % 2 ? vOf(c) : uOf(c));
                break;
            case RawLayout::BGR24: {
                // Only this layout honours topDown. Bottom-up with h = 6 puts picture row 0 into
                // memory row 5.
                std::size_t p =
                    static_cast<std::size_t>(stride) * (topDown ? y : h - 1 - y) + 3 * x;
                put(p, c.b);
                put(p + 1, c.g);
                put(p + 2, c.r);
                break;
            }
            case RawLayout::Y800:
                put(row + x, c.g);
                break;
            case RawLayout::Y10:
            case RawLayout::Y12:
            case RawLayout::Y16: {
                // The level sits in the top 8 bits with position-dependent noise below. For Y12,
                // level 40 at x = 1, y = 0 gives 640 | (37 & 15) = 645, stored as 0x85 0x02;
                // shifting right by 4 returns exactly 40, which is why these cases allow no
                // tolerance.
                const int value = c.g << shift | ((x * 37 + y * 11) & ((1 << shift) - 1));
                put(row + 2 * x, value & 0xFF);
                put(row + 2 * x + 1, value >> 8);
                break;
            }
            default:
                // NV12 and I420 begin with a plain luma plane; their chroma is written after this
                // loop.
                put(row + x, lumaOf(c));
                break;
            }
        }
        // An odd last pixel's pair still has its V (and an unused second Y).
        if (w % 2 && (layout == RawLayout::YUY2 || layout == RawLayout::UYVY)) {
            Colour c = at(w - 1, y);
            bool yuyv = layout == RawLayout::YUY2;
            // With w = 9 the last pixel fills bytes 16 and 17, and this completes its pair in
            // bytes 18 and 19. The stride must therefore be at least 2 * w + 2 for odd widths.
            put(row + 2 * w + (yuyv ? 1 : 0), vOf(c));
            put(row + 2 * w + (yuyv ? 0 : 1), lumaOf(c));
        }
    }
    // The chroma starts after the full padded luma rows, not after w * h bytes.
    const std::size_t chroma = static_cast<std::size_t>(stride) * h;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            // The top left pixel stands for its 2x2 block. It stays inside the picture for odd
            // sizes too: with w = 9 the last x is 4, which reads column 8.
            Colour c = at(2 * x, 2 * y);
            if (layout == RawLayout::NV12) {
                put(chroma + static_cast<std::size_t>(stride) * y + 2 * x, uOf(c));
                put(chroma + static_cast<std::size_t>(stride) * y + 2 * x + 1, vOf(c));
            } else if (layout == RawLayout::I420) {
                const std::size_t cs = static_cast<std::size_t>((stride + 1) / 2);
                put(chroma + cs * y + x, uOf(c));
                // The V plane follows all ch rows of U. For 9x5 with stride 9, U starts at byte 45
                // and V at 60.
                put(chroma + cs * ch + cs * y + x, vOf(c));
            }
        }
    }
    return frame;
}

// One row of the table. A padding of 0 also makes the tests pass stride 0 to configure, so the
// decoder has to work out the tight stride itself.
struct LayoutCase {
    const char* name;
    RawLayout layout;
    int width, height;
    int padding; // bytes beyond the tight stride of the first plane
    bool topDown;
    int tolerance; // of each channel: the YUV layouts round
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class RawLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RawLayouts, DecodeToBottomUpBgrInTheDevicesColours) {
    const LayoutCase& c = GetParam();
    const int stride = RawDecoder::tightStride(c.layout, c.width) + c.padding;
    std::vector<std::uint8_t> in = deviceFrame(c.layout, c.width, c.height, stride, c.topDown);
    RawDecoder decoder;
    ASSERT_TRUE(decoder.configure(c.layout, c.width, c.height, c.padding ? stride : 0, c.topDown));
    // The decoder may ask for less than the whole buffer, because padding after the last row's
    // pixels is not part of what it needs.
    ASSERT_LE(decoder.frameBytes(), in.size());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.width) * c.height * 3, 0x11);
    ASSERT_TRUE(decoder.decode(in.data(), in.size(), out.data()));
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const bool grey = c.layout == RawLayout::Y800 || c.layout == RawLayout::Y10 ||
                              c.layout == RawLayout::Y12 || c.layout == RawLayout::Y16;
            Colour want = pictureAt(x, y, c.width, c.height, grey);
            // The output has tight rows of width * 3 bytes even for odd widths, last picture row
            // first: with height 6, y = 0 is read from row 5.
            const std::uint8_t* got =
                &out[(static_cast<std::size_t>(c.height - 1 - y) * c.width + x) * 3];
            ASSERT_NEAR(got[0], want.b, c.tolerance) << "x " << x << " y " << y;
            ASSERT_NEAR(got[1], want.g, c.tolerance) << "x " << x << " y " << y;
            ASSERT_NEAR(got[2], want.r, c.tolerance) << "x " << x << " y " << y;
        }
    }
}

// One byte short of the last visible pixel is refused; the padding after it is not needed.
TEST_P(RawLayouts, RefuseAFrameCutShort) {
    const LayoutCase& c = GetParam();
    const int stride = RawDecoder::tightStride(c.layout, c.width) + c.padding;
    std::vector<std::uint8_t> in = deviceFrame(c.layout, c.width, c.height, stride, c.topDown);
    RawDecoder decoder;
    ASSERT_TRUE(decoder.configure(c.layout, c.width, c.height, c.padding ? stride : 0, c.topDown));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(c.width) * c.height * 3, 0x11);
    EXPECT_FALSE(decoder.decode(in.data(), decoder.frameBytes() - 1, out.data()));
    // The fill value must survive everywhere, so the size check has to come before the first write
    // to the output.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(decoder.decode(in.data(), decoder.frameBytes(), out.data()));
}

// The heights 37 and 33 leave a partial last band, of 5 rows and of 1 row after two bands of 16.
// Layouts without a colour conversion must match exactly.
const LayoutCase layoutCases[] = {
    {"YUY2", RawLayout::YUY2, 8, 6, 0, true, 3},
    {"YUY2_padded", RawLayout::YUY2, 8, 6, 8, true, 3},
    {"YUY2_oddWidth", RawLayout::YUY2, 10, 4, 4, true, 3},
    {"YUY2_manyBands", RawLayout::YUY2, 12, 37, 4, true, 3}, // packed layouts go 16 rows at a time
    {"UYVY", RawLayout::UYVY, 8, 6, 0, true, 3},
    {"UYVY_padded", RawLayout::UYVY, 8, 6, 8, true, 3},
    {"NV12", RawLayout::NV12, 8, 6, 0, true, 3},
    {"NV12_padded", RawLayout::NV12, 8, 6, 8, true, 3},
    {"I420", RawLayout::I420, 8, 6, 0, true, 3},
    {"I420_padded", RawLayout::I420, 8, 8, 8, true, 3},
    {"Y800", RawLayout::Y800, 8, 6, 0, true, 0},
    {"Y800_padded", RawLayout::Y800, 8, 6, 5, true, 0},
    {"Y800_manyBands", RawLayout::Y800, 8, 33, 0, true, 0},
    {"BGR24_topDown", RawLayout::BGR24, 8, 6, 0, true, 0},
    {"BGR24_topDownPadded", RawLayout::BGR24, 8, 6, 7, true, 0},
    {"BGR24_bottomUpPadded", RawLayout::BGR24, 8, 6, 7, false, 0},
    // Odd widths and heights: the last column and row have chroma of their own (4:2:0 at
    // ceil(w/2) x ceil(h/2), packed 4:2:2 rows of ((w+1)/2)*4 bytes, NV12 rows of w+1).
    {"YUY2_oddSize", RawLayout::YUY2, 9, 5, 0, true, 3},
    {"UYVY_oddSize", RawLayout::UYVY, 9, 5, 0, true, 3},
    {"NV12_oddSize", RawLayout::NV12, 9, 5, 0, true, 3},
    {"NV12_oddSizePadded", RawLayout::NV12, 9, 5, 3, true, 3},
    {"I420_oddSize", RawLayout::I420, 9, 5, 0, true, 3},
    {"I420_oddSizePadded", RawLayout::I420, 9, 5, 1, true, 3},
    {"Y800_oddSize", RawLayout::Y800, 9, 5, 0, true, 0},
    {"BGR24_oddSize", RawLayout::BGR24, 9, 5, 0, true, 0},
    // 16-bit grey, each depth with its own shift; padded, and over more than one band.
    {"Y10", RawLayout::Y10, 9, 5, 0, true, 0},
    {"Y12_padded", RawLayout::Y12, 8, 6, 6, true, 0},
    {"Y16_manyBands", RawLayout::Y16, 8, 33, 0, true, 0},
};
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, RawLayouts, ::testing::ValuesIn(layoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RawDecoder, RefusesAStrideBelowTheRowAndAnEmptySize) {
    RawDecoder decoder;
    // Eight YUY2 pixels take 16 bytes and eight BGR24 pixels 24, so both strides are just one byte
    // short. The last check accepts a stride exactly equal to the row.
    EXPECT_FALSE(decoder.configure(RawLayout::YUY2, 8, 6, 15));
    EXPECT_FALSE(decoder.configure(RawLayout::BGR24, 8, 6, 23));
    EXPECT_FALSE(decoder.configure(RawLayout::NV12, 0, 6, 0));
    EXPECT_TRUE(decoder.configure(RawLayout::NV12, 8, 6, 8));
}

// ---- In the graph ----

AM_MEDIA_TYPE videoType(const GUID& subtype, VIDEOINFOHEADER& info, int stridePixels, int width,
                        int height) {
    // Clearing first matters because callers reuse one info for several types, and a rectangle
    // from an earlier padded type would otherwise remain.
    info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = stridePixels;
    info.bmiHeader.biHeight = height;
    // The rectangles carry the visible size only when it differs from the row length. Their height
    // is positive even when a negative biHeight marks a top-down picture.
    if (stridePixels != width)
        info.rcSource = info.rcTarget = {0, 0, width, height < 0 ? -height : height};
    AM_MEDIA_TYPE type = {};
    type.majortype = MEDIATYPE_Video;
    type.subtype = subtype;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof info;
    // The type points into the caller's info, which keeps ownership. It must outlive the type, the
    // format block must not be freed, and a second call with the same info changes the earlier
    // type too.
    type.pbFormat = reinterpret_cast<BYTE*>(&info);
    return type;
}

// Failure is recorded without ending the test, since a function that returns a value can't use
// ASSERT. Callers check the returned reference before using it.
template <class T> Ref<T> create(REFCLSID classId, REFIID iid) {
    Ref<T> object;
    EXPECT_EQ(CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, iid, object.outVoid()),
              S_OK);
    return object;
}

Ref<IPin> firstPin(IBaseFilter* filter, PIN_DIRECTION direction) {
    Ref<IEnumPins> pins;
    EXPECT_EQ(filter->EnumPins(pins.out()), S_OK);
    IPin* pin = nullptr;
    while (pins && pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION d;
        pin->QueryDirection(&d);
        // Next hands over a counted pin. A match passes that count to the Ref, and a pin of the
        // other direction is released before the next one is fetched.
        if (d == direction)
            return Ref<IPin>(pin);
        pin->Release();
    }
    return {};
}

TEST(PaddedRows, TheGeometryIsTheVisiblePartAndTheStrideIsBiWidth) {
    VIDEOINFOHEADER info;
    AM_MEDIA_TYPE type = videoType(MEDIASUBTYPE_NV12, info, 648, 640, 360);
    platform::InputGeometry g;
    ASSERT_TRUE(platform::inputGeometry(type, &g));
    EXPECT_EQ(g.width, 640);
    EXPECT_EQ(g.height, 360);
    EXPECT_EQ(g.stridePixels, 648);
    EXPECT_TRUE(g.padded);
    // The type still points at info, so this edit reaches inputGeometry without building a new
    // type.
    info.rcSource.right = 700; // wider than the rows
    EXPECT_FALSE(platform::inputGeometry(type, &g));
}

class PaddedRowsInGraph : public GraphTest {};

TEST_F(PaddedRowsInGraph, TheConverterTakesThemAndTheGrabberLeavesThemToIt) {
    Ref<IBaseFilter> converter = create<IBaseFilter>(CLSID_Colour, IID_IBaseFilter);
    Ref<IBaseFilter> grabberFilter = create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
    ASSERT_TRUE(converter && grabberFilter);
    Ref<ISampleGrabber> grabber = query<ISampleGrabber>(grabberFilter.get(), IID_ISampleGrabber);
    AM_MEDIA_TYPE wanted = {};
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = MEDIASUBTYPE_RGB24;
    // Restricts the grabber to RGB24, the subtype used in both of its checks below, so the subtype
    // can't be the reason for a refusal.
    ASSERT_EQ(grabber->SetMediaType(&wanted), S_OK);
    Ref<IPin> converterIn = firstPin(converter.get(), PINDIR_INPUT);
    Ref<IPin> grabberIn = firstPin(grabberFilter.get(), PINDIR_INPUT);
    ASSERT_TRUE(converterIn && grabberIn);

    VIDEOINFOHEADER info;
    for (const GUID* subtype : {&MEDIASUBTYPE_UYVY, &MEDIASUBTYPE_NV12, &MEDIASUBTYPE_I420,
                                &MEDIASUBTYPE_Y800, &MEDIASUBTYPE_RGB24}) {
        AM_MEDIA_TYPE padded = videoType(*subtype, info, 648, 640, 360);
        EXPECT_EQ(converterIn->QueryAccept(&padded), S_OK) << platform::guidName(*subtype);
    }
    AM_MEDIA_TYPE padded = videoType(MEDIASUBTYPE_RGB24, info, 648, 640, -360);
    EXPECT_EQ(grabberIn->QueryAccept(&padded), S_FALSE);
    // Differs from the refused type only in its row length and the rectangles that go with it, so
    // acceptance here pins the refusal on the padding. It overwrites info, so the padded type must
    // be queried first.
    AM_MEDIA_TYPE tight = videoType(MEDIASUBTYPE_RGB24, info, 640, 640, -360);
    EXPECT_EQ(grabberIn->QueryAccept(&tight), S_OK);
}

// ---- MJPEG frames that are not whole ----

class MjpgFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        VirtualCamera cam;
        cam.width = 160;
        cam.height = 120;
        picture_ = platform_testing::expectedFrame(cam, 7);
        platform::MjpgEncoder encoder;
        encoder.configure(160, 120);
        // Encoding needs room for the worst case; the vector is then cut to the real size, so that
        // its last two bytes are the JPEG end marker that a test below removes.
        jpeg_.resize(encoder.capacity());
        std::size_t size = 0;
        ASSERT_TRUE(encoder.encode(picture_.data(), jpeg_.data(), jpeg_.size(), &size));
        jpeg_.resize(size);
        decoder_.configure(160, 120);
        out_.assign(picture_.size(), 0);
    }
    // Reports only whether the frame was accepted; the decoded pixels in out_ are not compared.
    bool decode(const std::vector<std::uint8_t>& jpeg) {
        return decoder_.decode(jpeg.data(), jpeg.size(), out_.data());
    }

    std::vector<std::uint8_t> picture_, jpeg_, out_;
    platform::MjpgDecoder decoder_;
};

TEST_F(MjpgFrames, AWholeFrameDecodesAlsoWithTheDevicesPaddingAfterIt) {
    EXPECT_TRUE(decode(jpeg_));
    std::vector<std::uint8_t> padded = jpeg_;
    padded.insert(padded.end(), 64, 0);
    EXPECT_TRUE(decode(padded));
}

TEST_F(MjpgFrames, AFrameWithoutItsStartOrEndOrWithCorruptDataIsRefused) {
    std::vector<std::uint8_t> noStart = jpeg_;
    // A JPEG starts with FF D8; changing the second byte destroys the start marker and leaves the
    // rest intact.
    noStart[1] = 0x00;
    EXPECT_FALSE(decode(noStart));
    std::vector<std::uint8_t> noEnd(jpeg_.begin(), jpeg_.end() - 2);
    EXPECT_FALSE(decode(noEnd));
    std::vector<std::uint8_t> cutInHalf(jpeg_.begin(), jpeg_.begin() + jpeg_.size() / 2);
    EXPECT_FALSE(decode(cutInHalf));
    std::vector<std::uint8_t> corrupt = jpeg_;
    // Length, start marker and end marker stay as they were, so only decoding the data in between
    // can reveal the damage. In JPEG data 0xFF introduces a marker, so a run of 16 can't pass as
    // ordinary picture data.
    std::fill(corrupt.begin() + corrupt.size() / 2, corrupt.begin() + corrupt.size() / 2 + 16,
              0xFF);
    EXPECT_FALSE(decode(corrupt));
}

} // namespace
