// The Win32 text conversion the platform and its users need: UTF-16 to UTF-8.
#include "win32/platform.h"

#include <climits>
#include <cstddef>

// Measures and writes with the same loop: when bytes is 0 nothing is stored and the return value
// is the size needed. A return of 0 means failure, which covers unsupported arguments, empty input
// and a buffer that is too small.
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideLength, LPSTR out,
                        int bytes, LPCSTR defaultChar, BOOL* usedDefaultChar) {
    if (codePage != CP_UTF8 || flags != 0 || defaultChar || usedDefaultChar || !wide ||
        wideLength < -1 || wideLength == 0 || bytes < 0 || (bytes > 0 && !out))
        return 0;
    std::size_t length = 0;
    if (wideLength == -1) {
        while (wide[length])
            ++length;
        // With -1 the terminator is converted and counted like any character; with an explicit
        // length none is added to the output.
        ++length; // the zero too
    } else {
        length = static_cast<std::size_t>(wideLength);
    }
    std::size_t written = 0;
    auto put = [&](char32_t c) {
        char encoded[4];
        int n = 0;
        if (c < 0x80) {
            encoded[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            encoded[n++] = static_cast<char>(0xC0 | (c >> 6));
            encoded[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC takes this branch and becomes E2 82 AC.
            encoded[n++] = static_cast<char>(0xE0 | (c >> 12));
            encoded[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            encoded[n++] = static_cast<char>(0xF0 | (c >> 18));
            encoded[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
        if (bytes > 0) {
            // A character is stored whole or not at all, but those before it are already in out
            // when the call fails.
            if (written + static_cast<std::size_t>(n) > static_cast<std::size_t>(bytes))
                return false;
            for (int i = 0; i < n; ++i)
                out[written + static_cast<std::size_t>(i)] = encoded[i];
        }
        written += static_cast<std::size_t>(n);
        return true;
    };
    for (std::size_t i = 0; i < length; ++i) {
        char32_t c = wide[i];
        // A high surrogate counts as a pair only if a low one follows within the length. D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++i steps over the second half.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD; // a lone surrogate
        if (!put(c))
            return 0;
    }
    return written > static_cast<std::size_t>(INT_MAX) ? 0 : static_cast<int>(written);
}
