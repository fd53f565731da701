/*
 * Turns a device's modes into the text the tool prints, either as grouped lines or as one list of
 * formats. Both start from the distinct format codes in order of first appearance, which are then
 * worded one by one. For the grouped lines, each new size in a format triggers a second pass over
 * the modes to collect its rates. Sizes and rates count as equal when their text is equal, so
 * changing the wording also changes the grouping. Nothing is kept between calls.
 */
#include "modeText.h"

#include <cstdio>

namespace camtap_tool {
namespace {

std::string sizeText(const deviceMode& mode) {
    std::string text = std::to_string(mode.minWidth) + " x " + std::to_string(mode.minHeight);
    if (mode.minWidth == mode.maxWidth && mode.minHeight == mode.maxHeight) {
        return text;
    }
    text += " to " + std::to_string(mode.maxWidth) + " x " + std::to_string(mode.maxHeight);
    if (mode.stepWidth > 1 || mode.stepHeight > 1) {
        text += " in steps of " + std::to_string(mode.stepWidth) + " x " +
                std::to_string(mode.stepHeight);
    }
    return text;
}

// Scans the full list, so modes that share a format and size are found even when they are not
// adjacent. The result is empty when none of them has a positive maximum rate.
std::string ratesText(const std::vector<deviceMode>& modes, const deviceMode& ofSize) {
    std::vector<std::string> rates;
    for (const deviceMode& mode : modes) {
        if (mode.format != ofSize.format || sizeText(mode) != sizeText(ofSize) ||
            mode.maxFps <= 0) {
            continue;
        }
        std::string rate = rateText(mode.maxFps);
        if (mode.minFps > 0 && mode.minFps != mode.maxFps) {
            rate = rateText(mode.minFps) + " to " + rate;
        }
        bool listed = false;
        // Comparing the rounded text merges rates such as 29.97 and 29.97003, which would print
        // alike.
        for (const std::string& other : rates) {
            listed = listed || other == rate;
        }
        if (!listed) {
            rates.push_back(rate);
        }
    }
    std::string text;
    for (const std::string& rate : rates) {
        text += (text.empty() ? "" : ", ") + rate;
    }
    return text.empty() ? text : text + " fps";
}

std::vector<unsigned long> formatsOf(const std::vector<deviceMode>& modes) {
    std::vector<unsigned long> formats;
    for (const deviceMode& mode : modes) {
        bool listed = false;
        for (unsigned long format : formats) {
            listed = listed || format == mode.format;
        }
        if (!listed) {
            formats.push_back(mode.format);
        }
    }
    return formats;
}

} // namespace

std::string formatText(unsigned long code) {
    const char* name = camTap::formatName(code);
    if (*name) {
        return name;
    }
    std::string text;
    // The lowest byte is the first character: 0x34363248 gives 48, 32, 36, 34 in hex, which reads
    // "H264". One unprintable byte discards the text so far and yields the number, so 20 becomes
    // "0x00000014".
    for (int shift = 0; shift < 32; shift += 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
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
    for (unsigned long format : formatsOf(modes)) {
        std::string title = formatText(format);
        const char* description = camTap::formatDescription(format);
        if (*description) {
            title += std::string(" (") + description + ")";
        }
        lines.push_back(title);
        std::vector<std::string> sizes;
        for (const deviceMode& mode : modes) {
            if (mode.format != format) {
                continue;
            }
            std::string size = sizeText(mode);
            bool listed = false;
            for (const std::string& other : sizes) {
                listed = listed || other == size;
            }
            // The first mode of this size has already gathered the rates of the later ones.
            if (listed) {
                continue;
            }
            sizes.push_back(size);
            std::string rates = ratesText(modes, mode);
            lines.push_back("  " + size + (rates.empty() ? "" : ": " + rates));
        }
    }
    return lines;
}

std::string formatList(const std::vector<deviceMode>& modes) {
    std::string text;
    for (unsigned long format : formatsOf(modes)) {
        text += (text.empty() ? "" : ", ") + formatText(format);
    }
    return text;
}

std::string rateText(double framesPerSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", framesPerSecond);
    std::string out = text;
    // The two fixed decimals guarantee a point that stops this loop, so "100.00" shrinks to "100."
    // and keeps its whole zeros.
    while (out.back() == '0') {
        out.pop_back();
    }
    if (out.back() == '.') {
        out.pop_back();
    }
    return out;
}

} // namespace camtap_tool
