// WideCharToMultiByte: UTF-16 to UTF-8 as the property frames' titles and the tool need it.
#include "win32/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string convert(const std::u16string& text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                  out.data(), bytes, nullptr, nullptr),
              bytes);
    return out;
}

// Catches: a wrong byte count or bit layout per length class, a surrogate pair taken as two
// characters, a lone surrogate passed through (invalid UTF-8).
TEST(WideCharToMultiByte, EncodesEveryLengthAndReplacesLoneSurrogates) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"Camera 0", "Camera 0"},     {u"\u00e9", "\xC3\xA9"},
        {u"\u20ac", "\xE2\x82\xAC"},   {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"}, // U+1F600 as a pair
        {u"a\xD83D", "a\xEF\xBF\xBD"}, // a high surrogate at the end
        {u"\xDE00z", "\xEF\xBF\xBDz"}, // a low one alone
    };
    for (const Case& c : cases)
        EXPECT_EQ(convert(c.in), c.out);
}

// Catches: the terminator left out of a -1 conversion, a write past a buffer that is too small,
// arguments of another kind taken for UTF-8.
TEST(WideCharToMultiByte, CountsTheZeroAndRefusesWhatItCannotDo) {
    const char16_t* text = u"\u00e9t\u00e9";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 6);
    char out[8] = "XXXXXXX";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 8, nullptr, nullptr), 6);
    EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
    char small[5] = "XXXX";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, small, 4, nullptr, nullptr), 0);
    EXPECT_EQ(small[4], '\0');
    EXPECT_EQ(WideCharToMultiByte(1252, 0, text, -1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 0, nullptr, 0, nullptr, nullptr), 0);
}

} // namespace
