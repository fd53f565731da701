/*
 * Turns mode lists, format codes and frame rates into text for people, and a rate into a
 * whole-number fraction. The list functions let camTap::groupModes merge the modes first, then
 * word each group through small helpers that share no state. Different values can shorten to the
 * same words, so sizes and rates in a list are compared again as finished text.
 */
#include "modeText.h"

#include <cmath>
#include <cstdio>
#include <numeric>

namespace camtap_text {
namespace {

// Adds `text` unless it is there already; whether it was added.
bool addOnce(std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& other : texts) {
        if (other == text) {
            return false;
        }
    }
    texts.push_back(text);
    return true;
}

std::string sizeText(const modeSize& size) {
    std::string text = std::to_string(size.minWidth) + " x " + std::to_string(size.minHeight);
    if (size.minWidth == size.maxWidth && size.minHeight == size.maxHeight) {
        return text;
    }
    text += " to " + std::to_string(size.maxWidth) + " x " + std::to_string(size.maxHeight);
    if (size.stepWidth > 1 || size.stepHeight > 1) {
        text += " in steps of " + std::to_string(size.stepWidth) + " x " +
                std::to_string(size.stepHeight);
    }
    return text;
}

std::string oneRateText(const modeRates& rate) {
    std::string text = rateText(rate.maxFps);
    // A lowest rate of 0, or one equal to the highest, is left out: 0 to 30 reads "30".
    if (rate.minFps > 0 && rate.minFps != rate.maxFps) {
        text = rateText(rate.minFps) + " to " + text;
    }
    return text;
}

// addRate keeps rates that differ by any amount, yet 29.97 and 29.9701 both read "29.97", so they
// are compared again as text. No rates give an empty string, without the unit.
std::string ratesText(const modeSize& size) {
    std::vector<std::string> rates;
    for (const modeRates& rate : size.rates) {
        std::string text = oneRateText(rate);
        addOnce(rates, text);
    }
    std::string text;
    for (const std::string& rate : rates) {
        text += (text.empty() ? "" : ", ") + rate;
    }
    return text.empty() ? text : text + " fps";
}

// "640x480", or "16x16-1920x1080" for a range.
std::string shortSize(const modeSize& size) {
    std::string text = std::to_string(size.minWidth) + "x" + std::to_string(size.minHeight);
    if (size.minWidth != size.maxWidth || size.minHeight != size.maxHeight) {
        text += "-" + std::to_string(size.maxWidth) + "x" + std::to_string(size.maxHeight);
    }
    return text;
}

// Widening one factor first keeps the product out of int, where 65536 x 65536 would overflow.
long long area(int width, int height) {
    return static_cast<long long>(width) * height;
}

} // namespace

std::string formatText(unsigned long code) {
    const char* name = camTap::formatName(code);
    if (*name) {
        return name;
    }
    std::string text;
    // The lowest byte holds the first character, as in a FOURCC: 0x34363248 reads "H264".
    for (int shift = 0; shift < 32; shift += 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        // One byte outside printable ASCII discards the characters gathered so far in favour of
        // the whole number: 0x00000014 reads "0x00000014".
        if (c < 0x20 || c > 0x7E) {
            char number[16];
            std::snprintf(number, sizeof number, "0x%08lX", code);
            return number;
        }
        text += c;
    }
    return text;
}

std::vector<std::string> modeLines(const std::vector<deviceMode>& modes) {
    std::vector<std::string> lines;
    for (const modeGroup& group : camTap::groupModes(modes)) {
        std::string title = formatText(group.format);
        const char* description = camTap::formatDescription(group.format);
        if (*description) {
            title += std::string(" (") + description + ")";
        }
        lines.push_back(title);
        std::vector<std::string> sizes;
        for (const modeSize& size : group.sizes) {
            std::string text = sizeText(size);
            if (!addOnce(sizes, text)) {
                continue;
            }
            std::string rates = ratesText(size);
            lines.push_back("  " + text + (rates.empty() ? "" : ": " + rates));
        }
    }
    return lines;
}

std::string formatList(const std::vector<deviceMode>& modes) {
    std::string text;
    for (const modeGroup& group : camTap::groupModes(modes)) {
        text += (text.empty() ? "" : ", ") + formatText(group.format);
    }
    return text;
}

std::string modesInShort(const std::vector<deviceMode>& modes, size_t sizesListed) {
    std::string text;
    for (const modeGroup& group : camTap::groupModes(modes)) {
        text += (text.empty() ? "" : ", ") + formatText(group.format);
        std::vector<std::string> sizes;
        const modeSize* smallest = nullptr;
        const modeSize* largest = nullptr;
        for (const modeSize& size : group.sizes) {
            // shortSize leaves the steps out, so ranges that differ only there count once.
            addOnce(sizes, shortSize(size));
            // Smallest goes by the lower corner and largest by the upper, so the two may come from
            // different entries; on equal areas the first one stays.
            if (!smallest || area(size.minWidth, size.minHeight) <
                                 area(smallest->minWidth, smallest->minHeight)) {
                smallest = &size;
            }
            if (!largest ||
                area(size.maxWidth, size.maxHeight) > area(largest->maxWidth, largest->maxHeight)) {
                largest = &size;
            }
        }
        if (sizes.size() <= sizesListed) {
            for (const std::string& size : sizes) {
                text += " " + size;
            }
        } else {
            // groupModes gives each group at least one size, so both pointers are set here even
            // when sizesListed is 0.
            text += " " + std::to_string(smallest->minWidth) + "x" +
                    std::to_string(smallest->minHeight) + ".." + std::to_string(largest->maxWidth) +
                    "x" + std::to_string(largest->maxHeight) + " (" + std::to_string(sizes.size()) +
                    " sizes)";
        }
    }
    return text;
}

std::string modeText(const deviceMode& mode) {
    modeSize size{mode.minWidth,
                  mode.minHeight,
                  mode.maxWidth,
                  mode.maxHeight,
                  mode.stepWidth,
                  mode.stepHeight,
                  {}};
    std::string text = sizeText(size) + " " + formatText(mode.format);
    if (mode.maxFps > 0) {
        text += " at " + rateText(mode.minFps);
        if (mode.minFps != mode.maxFps) {
            text += " to " + rateText(mode.maxFps);
        }
        text += " fps";
    }
    return text;
}

std::string rateText(double framesPerSecond) {
    char text[32];
    if (framesPerSecond > 0 && framesPerSecond < 0.005) {
        std::snprintf(text, sizeof text, "%.3g", framesPerSecond);
        return text;
    }
    std::snprintf(text, sizeof text, "%.2f", framesPerSecond);
    std::string out = text;
    // Stripping stops at the decimal point at the latest, so 30.00 becomes "30." and then "30",
    // while 100.00 keeps the zeros of its whole part.
    while (out.back() == '0') {
        out.pop_back();
    }
    if (out.back() == '.') {
        out.pop_back();
    }
    return out;
}

bool rateFraction(double framesPerSecond, long long& numerator, long long& denominator) {
    // Negated so that NaN, which fails the comparison, is turned away along with 0 and negative
    // rates.
    if (!(framesPerSecond > 0) || !std::isfinite(framesPerSecond)) {
        return false;
    }
    const double unitsPerSecond = 10000000.0;
    long long interval = std::llround(unitsPerSecond / framesPerSecond);
    // Rates above 20 million round to an interval of 0, which would end as a denominator of 0 in
    // the fallback below.
    if (interval <= 0) {
        return false;
    }
    // A device states its rate as frames over seconds with a small denominator, or over 1001
    // seconds (NTSC's 30000/1001); the first such fraction that rounds to the same interval is
    // the one it stated, as far as 100 ns can tell.
    const long long likely[] = {1, 2, 1001};
    const long long largestDenominator = 100000;
    // Tries 1, 2 and 1001, then 1 to 100000. 7.5 has the interval 1333333: over 1 it rounds to 8,
    // whose interval is 1250000; over 2 it gives 15, which matches, so the result is 15/2.
    for (long long i = 0; i < largestDenominator + 3; i++) {
        long long q = i < 3 ? likely[i] : i - 2;
        long long p = std::llround(framesPerSecond * static_cast<double>(q));
        // A slow rate rounds to 0 frames over a small denominator, and that 0 must not become a
        // divisor: 0.1 first matches at 1/10.
        if (p > 0 && std::llround(unitsPerSecond * static_cast<double>(q) /
                                  static_cast<double>(p)) == interval) {
            numerator = p;
            denominator = q;
            return true;
        }
    }
    // No denominator tried fits, as for one frame in 300000 seconds; the interval itself then
    // gives the fraction: 10000000 over 3000000000000 reduces to 1/300000.
    long long common = std::gcd(static_cast<long long>(unitsPerSecond), interval);
    numerator = static_cast<long long>(unitsPerSecond) / common;
    denominator = interval / common;
    return true;
}

} // namespace camtap_text
