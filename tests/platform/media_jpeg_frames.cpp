// The MJPEG decoder on what webcams and loopback devices send: every chroma subsampling,
// frames that rely on the standard Huffman tables, bytes left after the end marker; each
// decoded equal to libjpeg-turbo's own decode, and broken frames refused with their reason.
#include "jpegSamples.h"
#include "media/formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jpegsamples::Sampling;

enum class Variant { asEncoded, noHuffmanTables, staleTail };

struct DecodeCase {
    int width, height;
    Sampling sampling;
    Variant variant;
};

std::string caseName(const ::testing::TestParamInfo<DecodeCase>& info) {
    const DecodeCase& c = info.param;
    const char* variant = c.variant == Variant::asEncoded         ? "asEncoded"
                          : c.variant == Variant::noHuffmanTables ? "noHuffmanTables"
                                                                  : "staleTail";
    return std::to_string(c.height) + "p" + jpegsamples::samplingName(c.sampling) + variant;
}

std::vector<DecodeCase> allCases() {
    std::vector<DecodeCase> cases;
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}})
        for (Sampling s : {Sampling::s422, Sampling::s420, Sampling::s444, Sampling::grey})
            for (Variant v : {Variant::asEncoded, Variant::noHuffmanTables, Variant::staleTail})
                cases.push_back({w, h, s, v});
    return cases;
}

class JpegKinds : public ::testing::TestWithParam<DecodeCase> {};

// Catches: a subsampling decoded with the wrong chroma layout, a grey frame not spread over
// three channels, a frame without DHT refused, stale bytes taken for part of the picture.
TEST_P(JpegKinds, DecodeEqualsLibjpegTurbosOwn) {
    const DecodeCase& c = GetParam();
    std::vector<std::uint8_t> jpeg = jpegsamples::numberedJpeg(c.width, c.height, c.sampling, 41);
    ASSERT_FALSE(jpeg.empty());
    std::vector<std::uint8_t> reference = jpegsamples::referenceDecode(jpeg, false, false);
    if (c.variant == Variant::noHuffmanTables) {
        jpeg = jpegsamples::withoutHuffmanTables(jpeg);
        ASSERT_FALSE(jpegsamples::hasHuffmanTables(jpeg));
    } else if (c.variant == Variant::staleTail) {
        std::vector<std::uint8_t> older =
            jpegsamples::numberedJpeg(c.width, c.height, c.sampling, 40, 95);
        // What a loopback reader's first buffer holds: the whole buffer counted as used.
        jpeg = jpegsamples::withStaleTail(jpeg, older, older.size());
    }
    ASSERT_EQ(reference.size(), static_cast<size_t>(c.width) * c.height * 3);

    platform::MjpgDecoder decoder;
    decoder.configure(c.width, c.height);
    std::vector<std::uint8_t> out(reference.size(), 0);
    const char* reason = nullptr;
    ASSERT_TRUE(decoder.decode(jpeg.data(), jpeg.size(), out.data(), &reason)) << reason;
    EXPECT_TRUE(out == reference) << "differs from tjDecompress2's bottom-up BGR";
}

INSTANTIATE_TEST_SUITE_P(Table, JpegKinds, ::testing::ValuesIn(allCases()), caseName);

struct RefusedCase {
    const char* name;
    std::vector<std::uint8_t> (*make)(const std::vector<std::uint8_t>& good);
    const char* reason; // nullptr: turbojpeg's own text, which must not be empty
};

class JpegRefused : public ::testing::TestWithParam<RefusedCase> {};

// Catches: a cut-short or damaged frame passed on as a picture, and a refusal without a reason
// for the line that reports the drop.
TEST_P(JpegRefused, ABrokenFrameIsRefusedWithItsReason) {
    const RefusedCase& c = GetParam();
    std::vector<std::uint8_t> good = jpegsamples::numberedJpeg(1280, 720, Sampling::s422, 3);
    std::vector<std::uint8_t> bad = c.make(good);
    platform::MjpgDecoder decoder;
    decoder.configure(1280, 720);
    std::vector<std::uint8_t> out(1280 * 720 * 3);
    const char* reason = nullptr;
    EXPECT_FALSE(decoder.decode(bad.data(), bad.size(), out.data(), &reason));
    ASSERT_NE(reason, nullptr);
    if (c.reason)
        EXPECT_STREQ(reason, c.reason);
    else
        EXPECT_STRNE(reason, "");
    // The decoder goes on with the next good frame.
    EXPECT_TRUE(decoder.decode(good.data(), good.size(), out.data(), &reason)) << reason;
}

INSTANTIATE_TEST_SUITE_P(Table, JpegRefused,
                         ::testing::Values(RefusedCase{"cutShort",
                                                       [](const std::vector<std::uint8_t>& g) {
                                                           return jpegsamples::truncated(g, 0.6);
                                                       },
                                                       "no end-of-image marker (cut short)"},
                                           RefusedCase{"noStart",
                                                       [](const std::vector<std::uint8_t>& g) {
                                                           return std::vector<std::uint8_t>(
                                                               g.begin() + 2, g.end());
                                                       },
                                                       "no start-of-image marker"},
                                           RefusedCase{"damaged",
                                                       [](const std::vector<std::uint8_t>& g) {
                                                           return jpegsamples::corrupted(g);
                                                       },
                                                       nullptr},
                                           RefusedCase{"otherSize",
                                                       [](const std::vector<std::uint8_t>&) {
                                                           return jpegsamples::numberedJpeg(
                                                               640, 360, Sampling::s422, 3);
                                                       },
                                                       "not the size of the connection"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

using jpegsamples::HeaderDamage;

class JpegHeaderDamage : public ::testing::TestWithParam<HeaderDamage> {};

// Catches: a decoder whose handle a header error leaves failed, so that every later good
// frame is refused with the broken one's reason until the device is reopened; a damaged
// header passed on as a picture; a refusal whose reason is not turbojpeg's own for that frame.
TEST_P(JpegHeaderDamage, TheNextGoodFrameDecodesAfterADamagedHeader) {
    constexpr int kWidth = 640, kHeight = 360;
    std::vector<std::uint8_t> before =
        jpegsamples::numberedJpeg(kWidth, kHeight, Sampling::s422, 7);
    std::vector<std::uint8_t> after = jpegsamples::numberedJpeg(kWidth, kHeight, Sampling::s422, 9);
    std::vector<std::uint8_t> bad = jpegsamples::withHeaderDamage(before, GetParam());
    ASSERT_FALSE(bad.empty()) << "no segment to damage";
    const std::string expectedReason = jpegsamples::referenceError(bad, kWidth, kHeight);
    ASSERT_NE(expectedReason, "") << "turbojpeg takes the damaged frame";

    platform::MjpgDecoder decoder;
    decoder.configure(kWidth, kHeight);
    std::vector<std::uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3);
    const char* reason = nullptr;
    ASSERT_TRUE(decoder.decode(before.data(), before.size(), out.data(), &reason)) << reason;
    // Twice in a row, as a camera repeats a broken frame.
    for (int i = 0; i < 2; ++i) {
        reason = nullptr;
        EXPECT_FALSE(decoder.decode(bad.data(), bad.size(), out.data(), &reason));
        ASSERT_NE(reason, nullptr);
        EXPECT_EQ(std::string(reason), expectedReason);
    }
    reason = nullptr;
    ASSERT_TRUE(decoder.decode(after.data(), after.size(), out.data(), &reason)) << reason;
    EXPECT_TRUE(out == jpegsamples::referenceDecode(after, false, false))
        << "the good frame after the damaged one differs from turbojpeg's decode";
}

INSTANTIATE_TEST_SUITE_P(Table, JpegHeaderDamage,
                         ::testing::Values(HeaderDamage::huffmanTable, HeaderDamage::quantTable,
                                           HeaderDamage::scanHeader, HeaderDamage::emptyImage,
                                           HeaderDamage::scanComponents),
                         [](const auto& info) {
                             return std::string(jpegsamples::damageName(info.param));
                         });

class JpegHeaderByte : public ::testing::TestWithParam<std::uint8_t> {};

// Catches: any single damaged byte of a header (marker, length, table or frame field) that
// leaves the decoder refusing the good frames after it. Each byte of the header is replaced in
// turn; whatever the damaged frame gives, the next good frame must decode as turbojpeg does.
TEST_P(JpegHeaderByte, EveryHeaderByteDamagedLeavesTheNextFrameDecodable) {
    constexpr int kWidth = 64, kHeight = 32;
    std::vector<std::uint8_t> good = jpegsamples::numberedJpeg(kWidth, kHeight, Sampling::s422, 5);
    const std::vector<std::uint8_t> reference = jpegsamples::referenceDecode(good, false, false);
    const std::size_t header = jpegsamples::headerLength(good);
    ASSERT_GT(header, 100u);
    std::vector<std::uint8_t> out(reference.size());
    std::vector<std::size_t> stuck;
    for (std::size_t at = 2; at < header; ++at) {
        std::vector<std::uint8_t> bad = good;
        bad[at] = GetParam() == 0 ? static_cast<std::uint8_t>(~bad[at]) : GetParam();
        if (bad == good)
            continue;
        // A decoder of its own for each byte, so that each counts for itself.
        platform::MjpgDecoder decoder;
        decoder.configure(kWidth, kHeight);
        decoder.decode(bad.data(), bad.size(), out.data());
        std::fill(out.begin(), out.end(), 0);
        if (!decoder.decode(good.data(), good.size(), out.data()) || out != reference)
            stuck.push_back(at);
    }
    EXPECT_TRUE(stuck.empty()) << stuck.size() << " of " << header - 2
                               << " damaged header bytes spoil the next frame, the first at "
                               << stuck.front();
}

// 0: each byte inverted; the others: each byte replaced by that value.
INSTANTIATE_TEST_SUITE_P(Table, JpegHeaderByte, ::testing::Values(0x00, 0x01, 0xFF, 0x80),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("inverted")
                                                    : "set" + std::to_string(info.param);
                         });

} // namespace

namespace {

struct LengthCase {
    const char* name;
    Sampling sampling;
    int tail;  // stale bytes of an older, longer frame after the JPEG (its EOI among them)
    bool cut;  // cut before the end-of-image marker
    bool app1; // an APP1 segment holding the bytes FF D9 before the frames
};

// Catches: a length taken from the last FF D9 in the buffer (the stale frame's), from the first
// (one inside a segment), or found in a JPEG that has none.
TEST(JpegLength, EndsAtTheImagesOwnEndMarker) {
    const LengthCase cases[] = {
        {"exact", Sampling::s422, 0, false, false},
        {"staleTail", Sampling::s420, 5000, false, false},
        {"markerInASegment", Sampling::s444, 300, false, true},
        {"grey", Sampling::grey, 64, false, false},
        {"cutShort", Sampling::s422, 0, true, false},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> jpeg = jpegsamples::numberedJpeg(320, 240, c.sampling, 7);
        if (c.app1) {
            const std::uint8_t segment[] = {0xFF, 0xE1, 0x00, 0x08, 'E',
                                            'x',  0xFF, 0xD9, 0x00, 0x00};
            jpeg.insert(jpeg.begin() + 2, std::begin(segment), std::end(segment));
        }
        std::size_t own = jpeg.size();
        if (c.cut) {
            jpeg = jpegsamples::truncated(jpeg, 0.6);
        }
        std::vector<std::uint8_t> buffer = jpeg;
        if (c.tail > 0) {
            // The older frame's last bytes, its own end marker with them.
            std::vector<std::uint8_t> older = jpegsamples::numberedJpeg(640, 480, c.sampling, 3);
            buffer.insert(buffer.end(), older.end() - c.tail, older.end());
        }
        EXPECT_EQ(platform::jpegLength(buffer.data(), buffer.size()), c.cut ? 0u : own);
    }
    EXPECT_EQ(platform::jpegLength(nullptr, 0), 0u);
}

} // namespace
