/*
 * Expands a frame-number pattern into a file name and looks at a name's extension. One scan serves
 * both pattern questions: outputName takes the built text, while numbersFrames takes only the
 * count of number conversions. A '%' that conversionAt does not accept makes the whole pattern
 * fail, so both then return false. The extension functions work on the text alone and never touch
 * the file system.
 */
#include "outputPattern.h"

#include "camtapTool.h"

#include <cctype>

namespace camtap_tool {

namespace {

// Scans a "%d", "%0Nd" or "%%" at pattern[i] (a '%'); false for any other '%'.
bool conversionAt(const std::string& pattern, size_t i, size_t& length, bool& isNumber,
                  int& width) {
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
        length = 2;
        isNumber = false;
        return true;
    }
    size_t j = i + 1;
    width = 0;
    if (j < pattern.size() && pattern[j] == '0') {
        ++j;
        // Only one width digit from 1 to 9 may follow the zero, so "%04d" gives width 4, while
        // "%0d", "%4d" and "%012d" are refused.
        if (j < pattern.size() && pattern[j] >= '1' && pattern[j] <= '9') {
            width = pattern[j] - '0';
            ++j;
        } else {
            return false;
        }
    }
    if (j < pattern.size() && pattern[j] == 'd') {
        length = j + 1 - i;
        isNumber = true;
        return true;
    }
    return false;
}

// Either result pointer may be null, and both are written only after the whole pattern has passed,
// so a failure leaves the caller's values alone.
bool scanPattern(const std::string& pattern, int number, std::string* name, int* numbers) {
    std::string built;
    int count = 0;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '%') {
            built += pattern[i++];
            continue;
        }
        size_t length = 0;
        bool isNumber = false;
        int width = 0;
        if (!conversionAt(pattern, i, length, isNumber, width)) {
            return false;
        }
        if (isNumber) {
            std::string digits = std::to_string(number);
            // The width is a minimum: with "%03d", 7 becomes "007" and 1234 stays whole.
            if (static_cast<int>(digits.size()) < width) {
                digits.insert(0, width - digits.size(), '0');
            }
            built += digits;
            ++count;
        } else {
            built += '%';
        }
        i += length;
    }
    if (name) {
        *name = built;
    }
    if (numbers) {
        *numbers = count;
    }
    return true;
}

} // namespace

bool outputName(const std::string& pattern, int number, std::string& name) {
    return scanPattern(pattern, number, &name, nullptr);
}

bool numbersFrames(const std::string& pattern) {
    int numbers = 0;
    return scanPattern(pattern, 1, nullptr, &numbers) && numbers > 0;
}

bool extensionOf(const std::string& path, std::string& extension) {
    size_t slash = path.rfind('/');
    // Cutting the folders off first keeps a dot in a folder's name from counting: "a.b/frame" has
    // no extension.
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    extension = name.substr(dot + 1);
    return true;
}

bool namesPng(const std::string& path) {
    std::string extension;
    if (!extensionOf(path, extension)) {
        return true;
    }
    for (char& c : extension) {
        // tolower is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension == "png";
}

} // namespace camtap_tool
