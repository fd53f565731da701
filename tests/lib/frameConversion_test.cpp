// Every conversion path against the pixel-by-pixel rule: the reference
// against an independent statement of the rule, the SIMD paths (cached and
// cache-bypassing stores) and the dispatching entry point against the
// reference, at edge sizes, remainder widths, every destination alignment and
// random sizes. Buffers are either exactly sized heap blocks (so that
// AddressSanitizer sees any access past either end) or sit between guard
// bands that must come back unchanged.

#include "frameConversion.h"

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using convertFunction =
    std::function<void(const unsigned char*, unsigned char*, int, int, bool, bool)>;

struct implementation {
    std::string name;
    conversionPath path; // the CPU must offer it for the implementation to run
    convertFunction convert;
};

std::ostream& operator<<(std::ostream& out, const implementation& impl) {
    return out << impl.name;
}

implementation onPath(std::string name, conversionPath path, bool streaming) {
    return {std::move(name), path,
            [path, streaming](const unsigned char* src, unsigned char* dst, int w, int h, bool swap,
                              bool flip) {
                convertFrameOnPath(path, streaming, src, dst, w, h, swap, flip);
            }};
}

std::vector<implementation> allImplementations() {
    return {
        {"reference", portableConversion, convertFrameReference},
        {"fast", portableConversion, convertFrameFast},
        onPath("portable", portableConversion, false),
        onPath("ssse3Cached", ssse3Conversion, false),
        onPath("ssse3Streaming", ssse3Conversion, true),
        onPath("avx2Cached", avx2Conversion, false),
        onPath("avx2Streaming", avx2Conversion, true),
    };
}

struct switches {
    bool swapRedBlue;
    bool flipRows;
};

constexpr switches allSwitches[] = {{false, false}, {false, true}, {true, false}, {true, true}};

std::string describe(int width, int height, switches s) {
    return std::to_string(width) + "x" + std::to_string(height) +
           " swap=" + std::to_string(s.swapRedBlue) + " flip=" + std::to_string(s.flipRows);
}

std::size_t frameLength(int width, int height) {
    return static_cast<std::size_t>(width) * height * 3;
}

// The rule stated per output byte, independently of any loop structure.
std::vector<unsigned char> pixelRule(const unsigned char* src, int width, int height, switches s) {
    std::vector<unsigned char> out(frameLength(width, height));
    for (int r = 0; r < height; ++r) {
        const int fromRow = s.flipRows ? height - 1 - r : r;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int fromByte = s.swapRedBlue ? 2 - c : c;
                out[(static_cast<std::size_t>(r) * width + x) * 3 + c] =
                    src[(static_cast<std::size_t>(fromRow) * width + x) * 3 + fromByte];
            }
        }
    }
    return out;
}

std::vector<unsigned char> referenceOf(const unsigned char* src, int width, int height,
                                       switches s) {
    std::vector<unsigned char> out(frameLength(width, height));
    convertFrameReference(src, out.data(), width, height, s.swapRedBlue, s.flipRows);
    return out;
}

void fillRandom(unsigned char* data, std::size_t length, std::mt19937& random) {
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<unsigned char>(random());
    }
}

// A buffer at a chosen offset inside a larger block whose surrounding bytes
// hold a known pattern and are poisoned for AddressSanitizer (to its 8-byte
// granularity at the front, exactly at the back).
class guardedBuffer {
  public:
    static constexpr std::size_t guardLength = 64;
    static constexpr unsigned char guardByte = 0xA5;

    guardedBuffer(std::size_t length, std::size_t offset)
        : block(guardLength + offset + length + guardLength, guardByte),
          start(guardLength + offset), length(length) {
        poison();
    }
    ~guardedBuffer() { unpoison(); }
    guardedBuffer(const guardedBuffer&) = delete;
    guardedBuffer& operator=(const guardedBuffer&) = delete;

    unsigned char* data() { return block.data() + start; }

    bool guardsIntact() {
        unpoison();
        bool intact = true;
        for (std::size_t i = 0; i < block.size(); ++i) {
            if ((i < start || i >= start + length) && block[i] != guardByte) {
                intact = false;
            }
        }
        poison();
        return intact;
    }

  private:
    void poison() {
        ASAN_POISON_MEMORY_REGION(block.data(), start);
        ASAN_POISON_MEMORY_REGION(block.data() + start + length, block.size() - start - length);
    }
    void unpoison() { ASAN_UNPOISON_MEMORY_REGION(block.data(), block.size()); }

    std::vector<unsigned char> block;
    std::size_t start;
    std::size_t length;
};

class frameConversionTest : public ::testing::TestWithParam<implementation> {
  protected:
    void SetUp() override {
        if (!conversionPathAvailable(GetParam().path)) {
            GTEST_SKIP() << GetParam().name << " needs an instruction set this CPU lacks";
        }
    }

    void convert(const unsigned char* src, unsigned char* dst, int width, int height, switches s) {
        GetParam().convert(src, dst, width, height, s.swapRedBlue, s.flipRows);
    }

    // The reference is held to the rule itself, every other path to the
    // reference.
    std::vector<unsigned char> expectedOf(const unsigned char* src, int width, int height,
                                          switches s, bool forcePixelRule = false) {
        return forcePixelRule || GetParam().name == "reference"
                   ? pixelRule(src, width, height, s)
                   : referenceOf(src, width, height, s);
    }

    // Converts a random frame with src and dst at the given offsets between
    // guard bands and compares it with the expected bytes.
    void checkGuarded(int width, int height, switches s, std::size_t srcOffset,
                      std::size_t dstOffset, std::mt19937& random, bool forcePixelRule = false) {
        const std::size_t length = frameLength(width, height);
        guardedBuffer src(length, srcOffset);
        guardedBuffer dst(length, dstOffset);
        fillRandom(src.data(), length, random);
        fillRandom(dst.data(), length, random);
        const std::vector<unsigned char> before(src.data(), src.data() + length);
        const std::vector<unsigned char> expected =
            expectedOf(src.data(), width, height, s, forcePixelRule);

        convert(src.data(), dst.data(), width, height, s);

        SCOPED_TRACE(describe(width, height, s) + " srcOffset=" + std::to_string(srcOffset) +
                     " dstOffset=" + std::to_string(dstOffset));
        EXPECT_EQ(std::vector<unsigned char>(dst.data(), dst.data() + length), expected);
        EXPECT_EQ(std::vector<unsigned char>(src.data(), src.data() + length), before)
            << "source changed";
        EXPECT_TRUE(dst.guardsIntact()) << "a byte outside the destination was written";
        EXPECT_TRUE(src.guardsIntact()) << "a byte outside the source was written";
    }
};

TEST_P(frameConversionTest, twoByTwoExample) {
    struct row {
        switches s;
        unsigned char expected[12];
    };
    const row table[] = {
        {{false, false}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {{false, true}, {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}},
        {{true, false}, {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}},
        {{true, true}, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
    };
    const unsigned char src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const row& r : table) {
        unsigned char dst[12] = {};
        convert(src, dst, 2, 2, r.s);
        EXPECT_EQ(std::vector<unsigned char>(dst, dst + 12),
                  std::vector<unsigned char>(r.expected, r.expected + 12))
            << describe(2, 2, r.s);
    }
}

TEST_P(frameConversionTest, emptyFrameWritesNothing) {
    const int sizes[][2] = {{0, 0}, {0, 5}, {5, 0}, {0, 4000}, {4000, 0}};
    const unsigned char src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const auto& size : sizes) {
        for (switches s : allSwitches) {
            unsigned char dst[16];
            std::memset(dst, 0xEE, sizeof dst);
            convert(src, dst, size[0], size[1], s);
            for (unsigned char b : dst) {
                ASSERT_EQ(b, 0xEE) << describe(size[0], size[1], s);
            }
        }
    }
}

// Frames at and around eight pixels (the unrolled group), the smallest
// frames every vector path must leave to its scalar tail, and a full frame.
TEST_P(frameConversionTest, edgeSizesFollowThePixelRule) {
    const int sizes[][2] = {{1, 1}, {2, 1}, {3, 3}, {8, 1}, {9, 1},  {3, 2},  {2, 3},    {1, 9},
                            {7, 1}, {4, 2}, {5, 3}, {6, 1}, {12, 1}, {1, 12}, {320, 240}};
    std::mt19937 random(1);
    for (const auto& size : sizes) {
        for (switches s : allSwitches) {
            checkGuarded(size[0], size[1], s, 0, 0, random, true);
        }
    }
}

// Widths leave every remainder after the 16- and 32-byte vectors and their
// three-vector unrolling, and cross the sizes where each path first uses a
// vector at all; the destination takes every offset a 32-byte alignment can
// have.
TEST_P(frameConversionTest, remainderWidthsAndAlignments) {
    std::vector<int> widths;
    for (int w = 1; w <= 100; ++w) {
        widths.push_back(w);
    }
    for (int w : {127, 128, 129, 191, 319, 321, 641, 1279, 1281, 1919, 1921, 3839, 3841}) {
        widths.push_back(w);
    }
    std::mt19937 random(2);
    std::size_t offset = 0;
    for (int w : widths) {
        for (int h : {1, 2, 3}) {
            for (switches s : allSwitches) {
                checkGuarded(w, h, s, offset % 29, offset % 32, random);
                ++offset;
            }
        }
    }
}

// The benchmark sizes, the largest of them beyond the size at which the
// dispatching entry point turns to cache-bypassing stores.
TEST_P(frameConversionTest, benchmarkSizesMatchReference) {
    const int sizes[][2] = {{320, 240}, {640, 480}, {1280, 720}, {1920, 1080}, {3840, 2160}};
    std::mt19937 random(3);
    for (const auto& size : sizes) {
        const std::size_t length = frameLength(size[0], size[1]);
        std::unique_ptr<unsigned char[]> src(new unsigned char[length]);
        std::unique_ptr<unsigned char[]> dst(new unsigned char[length]);
        fillRandom(src.get(), length, random);
        for (switches s : allSwitches) {
            const std::vector<unsigned char> expected = expectedOf(src.get(), size[0], size[1], s);
            std::memset(dst.get(), 0, length);
            convert(src.get(), dst.get(), size[0], size[1], s);
            EXPECT_EQ(std::memcmp(dst.get(), expected.data(), length), 0)
                << describe(size[0], size[1], s);
        }
    }
}

// Random sizes, switches and alignments: once in exactly sized heap blocks,
// once between guard bands.
TEST_P(frameConversionTest, randomFramesMatchReference) {
    std::mt19937 random(4);
    for (int trial = 0; trial < 1500; ++trial) {
        const int width = trial % 10 == 0 ? 1 + static_cast<int>(random() % 2000)
                                          : 1 + static_cast<int>(random() % 120);
        const int height = 1 + static_cast<int>(random() % (trial % 10 == 0 ? 6 : 12));
        const switches s = allSwitches[random() % 4];
        const std::size_t length = frameLength(width, height);

        std::unique_ptr<unsigned char[]> src(new unsigned char[length]);
        std::unique_ptr<unsigned char[]> dst(new unsigned char[length]);
        fillRandom(src.get(), length, random);
        const std::vector<unsigned char> expected = expectedOf(src.get(), width, height, s);
        convert(src.get(), dst.get(), width, height, s);
        ASSERT_EQ(std::memcmp(dst.get(), expected.data(), length), 0)
            << "trial " << trial << " " << describe(width, height, s);

        checkGuarded(width, height, s, random() % 64, random() % 64, random);
        if (HasFailure()) {
            FAIL() << "trial " << trial;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(allPaths, frameConversionTest, ::testing::ValuesIn(allImplementations()),
                         [](const ::testing::TestParamInfo<implementation>& info) {
                             return info.param.name;
                         });

TEST(conversionDispatch, prefersTheWidestAvailablePath) {
    EXPECT_TRUE(conversionPathAvailable(portableConversion));
    const conversionPath preferred = preferredConversionPath();
    EXPECT_TRUE(conversionPathAvailable(preferred));
    if (conversionPathAvailable(avx2Conversion)) {
        EXPECT_EQ(preferred, avx2Conversion);
    } else if (conversionPathAvailable(ssse3Conversion)) {
        EXPECT_EQ(preferred, ssse3Conversion);
    } else {
        EXPECT_EQ(preferred, portableConversion);
    }
}

} // namespace
