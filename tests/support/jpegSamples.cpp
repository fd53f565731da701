#include "jpegSamples.h"

#include <turbojpeg.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace jpegsamples {

namespace {

int tjSampling(Sampling sampling) {
    switch (sampling) {
    case Sampling::s422:
        return TJSAMP_422;
    case Sampling::s420:
        return TJSAMP_420;
    case Sampling::s444:
        return TJSAMP_444;
    case Sampling::grey:
        return TJSAMP_GRAY;
    }
    return TJSAMP_422;
}

// Where the segment starting at `at` (its marker) ends; 0 when it runs past the data.
std::size_t segmentEnd(const std::vector<std::uint8_t>& jpeg, std::size_t at) {
    // The marker takes two bytes and the length field two more; all four must be there before the
    // length is read.
    if (at + 4 > jpeg.size())
        return 0;
    // The length is big-endian and counts its own two bytes but not the marker. FF DB 00 43 at
    // offset 20 has length 67 and ends at 20 + 2 + 67 = 89.
    std::size_t end = at + 2 + (static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    return end <= jpeg.size() ? end : 0;
}

// Calls `visit(marker, position)` for each segment before the scan data; stops after SOS.
template <typename Visit>
void forEachHeaderSegment(const std::vector<std::uint8_t>& jpeg, Visit visit) {
    std::size_t at = 2; // after SOI
    // A byte other than 0xFF where a marker is due ends the walk quietly, with the segments before
    // it already visited.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        std::uint8_t marker = jpeg[at + 1];
        std::size_t end = segmentEnd(jpeg, at);
        if (end == 0)
            return;
        // The visit comes before the SOS check, so visitors also see SOS itself; its `end` is
        // where the entropy-coded data begins.
        visit(marker, at, end);
        if (marker == 0xDA)
            return;
        at = end;
    }
}

} // namespace

const char* samplingName(Sampling sampling) {
    switch (sampling) {
    case Sampling::s422:
        return "422";
    case Sampling::s420:
        return "420";
    case Sampling::s444:
        return "444";
    case Sampling::grey:
        return "grey";
    }
    return "?";
}

std::vector<std::uint8_t> numberedJpeg(int width, int height, Sampling sampling,
                                       std::uint32_t number, int quality) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    // An eighth of the height but at least 8 rows: 30 rows for a height of 240, 8 for a height of
    // 48.
    const int band = std::max(8, height / 8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            if (y < band) {
                // Block 0 to 15 from the left; at width 320 each is 20 pixels wide, so x = 45
                // falls in block 2.
                int bit = x * 16 / width;
                // The highest of the low 16 bits is leftmost: number 5 (binary 101) makes blocks
                // 13 and 15 white. Bits above the low 16 do not show in the band.
                std::uint8_t v = (number >> (15 - bit)) & 1 ? 235 : 16;
                p[0] = p[1] = p[2] = v;
            } else {
                // The gradient reaches 255 at the last column; max keeps a picture one pixel wide
                // from dividing by zero.
                p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
                p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
                // Each step of `number` shifts blue by 37, modulo 256, so the area below the band
                // changes from frame to frame too.
                p[2] = static_cast<std::uint8_t>((x + y + number * 37) & 0xFF);
            }
        }
    }
    tjhandle handle = tjInitCompress();
    // Null with size 0 makes TurboJPEG allocate the output buffer itself, which is why tjFree must
    // release it.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> jpeg;
    if (handle && tjCompress2(handle, rgb.data(), width, width * 3, height, TJPF_RGB, &out, &size,
                              tjSampling(sampling), quality, 0) == 0)
        jpeg.assign(out, out + size);
    // Reached after failure as well as success; the vector holds its own copy by now.
    tjFree(out);
    if (handle)
        tjDestroy(handle);
    return jpeg;
}

std::vector<std::uint8_t> withoutHuffmanTables(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::pair<std::size_t, std::size_t>> tables;
    forEachHeaderSegment(jpeg, [&](std::uint8_t marker, std::size_t at, std::size_t end) {
        if (marker == 0xC4)
            tables.emplace_back(at, end);
    });
    std::vector<std::uint8_t> out = jpeg;
    // Erased from the last range to the first, so the offsets still to be used stay right. With
    // tables at 100 to 130 and 200 to 250, erasing the first one first would move the second to
    // 170.
    for (auto it = tables.rbegin(); it != tables.rend(); ++it)
        out.erase(out.begin() + static_cast<long>(it->first),
                  out.begin() + static_cast<long>(it->second));
    return out;
}

bool hasHuffmanTables(const std::vector<std::uint8_t>& jpeg) {
    bool found = false;
    forEachHeaderSegment(jpeg, [&](std::uint8_t marker, std::size_t, std::size_t) {
        // The walk has no early exit, so an earlier hit must survive the segments that follow it.
        found = found || marker == 0xC4;
    });
    return found;
}

// The tail continues `older` from the offset where `jpeg` ends, wrapping around when it runs out.
// With 1000 bytes of jpeg, 1200 of older and a count of 300, it takes older[1000] to older[1199],
// then older[0] to older[99]. An empty `older` gives zeros.
std::vector<std::uint8_t> withStaleTail(const std::vector<std::uint8_t>& jpeg,
                                        const std::vector<std::uint8_t>& older, std::size_t count) {
    std::vector<std::uint8_t> out = jpeg;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(older.empty() ? 0 : older[(jpeg.size() + i) % older.size()]);
    return out;
}

std::vector<std::uint8_t> truncated(const std::vector<std::uint8_t>& jpeg, double fraction) {
    // Rounds down: half of 1001 bytes keeps 500. `fraction` must lie between 0 and 1, as the
    // result is used as an iterator offset.
    std::size_t keep = static_cast<std::size_t>(static_cast<double>(jpeg.size()) * fraction);
    return std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(keep));
}

std::vector<std::uint8_t> corrupted(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::uint8_t> out = jpeg;
    std::size_t scan = 0;
    forEachHeaderSegment(jpeg, [&](std::uint8_t marker, std::size_t, std::size_t end) {
        if (marker == 0xDA)
            scan = end;
    });
    // Halfway between the end of the SOS header and the end of the data: 5600 for a scan from 600
    // to 10600. The loop overwrites at most 64 bytes from here and stops short of the last two,
    // where the end marker sits.
    std::size_t middle = scan + (out.size() - scan) / 2;
    // A SOF marker inside the entropy-coded data: libjpeg-turbo stops there with a warning.
    for (std::size_t i = middle; i + 1 < out.size() - 2 && i < middle + 64; i += 2) {
        out[i] = 0xFF;
        out[i + 1] = 0xC0;
    }
    return out;
}

const char* damageName(HeaderDamage damage) {
    switch (damage) {
    case HeaderDamage::huffmanTable:
        return "huffmanTable";
    case HeaderDamage::quantTable:
        return "quantTable";
    case HeaderDamage::scanHeader:
        return "scanHeader";
    case HeaderDamage::emptyImage:
        return "emptyImage";
    case HeaderDamage::scanComponents:
        return "scanComponents";
    }
    return "?";
}

std::vector<std::uint8_t> withHeaderDamage(const std::vector<std::uint8_t>& jpeg,
                                           HeaderDamage damage) {
    std::vector<std::uint8_t> out = jpeg;
    bool done = false;
    forEachHeaderSegment(jpeg, [&](std::uint8_t marker, std::size_t at, std::size_t end) {
        if (done)
            return;
        const std::size_t body = at + 4; // after the marker and the length
        switch (damage) {
        case HeaderDamage::huffmanTable:
            if (marker == 0xC4 && body + 17 <= end) {
                for (std::size_t i = body + 1; i < body + 17; ++i)
                    out[i] = 0xFF;
                done = true;
            }
            break;
        case HeaderDamage::quantTable:
            if (marker == 0xDB && body < end) {
                out[body] = static_cast<std::uint8_t>((out[body] & 0xF0) | 7);
                done = true;
            }
            break;
        case HeaderDamage::scanHeader:
            if (marker == 0xDA && body + 1 < end) {
                out[body + 1] = 0x77; // the first component's selector
                done = true;
            }
            break;
        case HeaderDamage::emptyImage:
            if (marker == 0xC0 && body + 3 < end) {
                out[body + 1] = 0;
                out[body + 2] = 0;
                done = true;
            }
            break;
        case HeaderDamage::scanComponents:
            if (marker == 0xDA && body < end) {
                out[body] = 0;
                done = true;
            }
            break;
        }
    });
    return done ? out : std::vector<std::uint8_t>{};
}

std::size_t headerLength(const std::vector<std::uint8_t>& jpeg) {
    std::size_t length = 0;
    forEachHeaderSegment(jpeg, [&](std::uint8_t marker, std::size_t, std::size_t end) {
        if (marker == 0xDA)
            length = end;
    });
    return length;
}

std::vector<std::uint8_t> referenceDecode(const std::vector<std::uint8_t>& jpeg, bool swapRedBlue,
                                          bool flipRows) {
    std::vector<std::uint8_t> pixels;
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return pixels;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                            &colourspace) == 0) {
        pixels.resize(static_cast<std::size_t>(width) * height * 3);
        // TurboJPEG writes the top row first unless told otherwise, so the unflipped order is the
        // one that needs a flag.
        int flags = flipRows ? 0 : TJFLAG_BOTTOMUP;
        // The pitch of width * 3 leaves no padding between rows, matching the buffer's size. Any
        // nonzero result clears the pixels, so a partly decoded picture never serves as a
        // reference.
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), pixels.data(), width, width * 3, height,
                          swapRedBlue ? TJPF_RGB : TJPF_BGR, flags) != 0)
            pixels.clear();
    }
    tjDestroy(handle);
    return pixels;
}

std::string referenceError(const std::vector<std::uint8_t>& jpeg, int width, int height) {
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return "no handle";
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
    std::string text;
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), width, width * 3, height,
                      TJPF_BGR, TJFLAG_BOTTOMUP) != 0)
        text = tjGetErrorStr2(handle);
    tjDestroy(handle);
    return text;
}

std::optional<std::pair<int, int>> jpegSize(const std::vector<std::uint8_t>& jpeg) {
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    int result = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height,
                                     &subsampling, &colourspace);
    tjDestroy(handle);
    if (result != 0)
        return std::nullopt;
    return std::make_pair(width, height);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be
    // opened gives an empty vector, just as an empty file does.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

} // namespace jpegsamples
