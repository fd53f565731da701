// Choosing a device's mode: what its stream pin lists, the match rule, and the format set on
// the pin before the graph build reads it back. Also the slot's mode requests and the names
// of the format codes.
#include "modeChoice.h"

#include "captureDevice.h"
#include "modeText.h"
#include "videoFormat.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const unsigned long codeBGR3 = CAMTAP_FOURCC('B', 'G', 'R', '3');
const unsigned long codeYUY2 = CAMTAP_FOURCC('Y', 'U', 'Y', '2');
const unsigned long codeI420 = CAMTAP_FOURCC('I', '4', '2', '0');

// The formats the library names, in the order of the work their conversion into RGB takes.
struct formatEntry {
    // The code is the key for lookups and the name is what formatCode matches. The position in the
    // table matters too: workOf returns it as the rank, so moving a row changes which format
    // chooseMode prefers.
    unsigned long code;
    const char* name;
    const char* description;
};
const formatEntry namedFormats[] = {
    {codeBGR3, "BGR3", "24-bit BGR 8-8-8"},
    {codeYUY2, "YUY2", "YUYV 4:2:2"},
    {CAMTAP_FOURCC('U', 'Y', 'V', 'Y'), "UYVY", "UYVY 4:2:2"},
    {CAMTAP_FOURCC('N', 'V', '1', '2'), "NV12", "Y/UV 4:2:0"},
    {codeI420, "I420", "Planar YUV 4:2:0"},
    {CAMTAP_FOURCC('M', 'J', 'P', 'G'), "MJPG", "Motion-JPEG"},
    // Grey last of all: it would lose a colour camera's colours.
    {CAMTAP_FOURCC('Y', '8', '0', '0'), "Y800", "8-bit Greyscale"},
    {CAMTAP_FOURCC('Y', '1', '0', ' '), "Y10", "10-bit Greyscale"},
    {CAMTAP_FOURCC('Y', '1', '2', ' '), "Y12", "12-bit Greyscale"},
    {CAMTAP_FOURCC('Y', '1', '6', ' '), "Y16", "16-bit Greyscale"},
};
const int namedFormatCount = sizeof(namedFormats) / sizeof(namedFormats[0]);

// Other names users know the formats by.
struct formatAlias {
    const char* name;
    unsigned long code;
};
// These are tried only after the table above, and each leads to a code that has a row there, so
// formatName gives the main name back: "YUYV" becomes YUY2.
const formatAlias formatAliases[] = {
    {"YUYV", codeYUY2},  {"JPEG", CAMTAP_FOURCC('M', 'J', 'P', 'G')}, {"YU12", codeI420},
    {"IYUV", codeI420},  {"GREY", CAMTAP_FOURCC('Y', '8', '0', '0')}, {"RGB3", codeBGR3},
    {"RGB24", codeBGR3},
};

// Only the letters a to z are folded, independent of the locale. The last comparison is true only
// when both strings ended together, so "Y1" does not match "Y10".
bool sameNameIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 'a' + 'A') : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 'a' + 'A') : *b;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

const formatEntry* namedFormat(unsigned long code) {
    for (int i = 0; i < namedFormatCount; i++) {
        if (namedFormats[i].code == code) {
            return &namedFormats[i];
        }
    }
    return nullptr;
}

// Where a format stands in the order of work; formats without a name come last.
int workOf(unsigned long code) {
    for (int i = 0; i < namedFormatCount; i++) {
        if (namedFormats[i].code == code) {
            return i;
        }
    }
    return namedFormatCount;
}

// More capabilities than any device lists; a count beyond it is not believed.
const int maxCapabilities = 4096;
// Bounds both the size a caller may ask for in setMode and the size range a capability may claim
// in readOffered.
const int largestSide = 16384;
// These bounds apply to the rate in setMode. One frame an hour is an interval of 36,000,000,000
// units of 100 ns, beyond 32 bits, which is why intervals are LONGLONG.
const double slowestFps = 1.0 / 3600;
const double fastestFps = 1000.0;

long long absolute(long long value) {
    return value < 0 ? -value : value;
}

// The value of [low, high] on the grid low + k * step nearest to `target`, halfway going up.
int nearestOnStep(int target, int low, int high, int step) {
    if (high <= low || step <= 0 || target <= low) {
        return low;
    }
    long long span = static_cast<long long>(high) - low;
    long long offset = static_cast<long long>(target) - low;
    if (offset > span) {
        offset = span;
    }
    long long steps = (offset * 2 + step) / (2LL * step);
    long long value = low + steps * step;
    // When high is not on the grid itself, rounding up can pass it. With low 100, high 170 and
    // step 40, a target of 170 rounds to 180 and comes back to 140.
    if (value > high) {
        value -= step;
    }
    return static_cast<int>(value);
}

bool onStep(int value, int low, int high, int step) {
    if (value < low || value > high) {
        return false;
    }
    // A fixed size carries step 0, so it is settled here; below, the step is tested before it is
    // used as a divisor.
    if (high == low) {
        return value == low;
    }
    return step > 0 && (static_cast<long long>(value) - low) % step == 0;
}

bool offersSize(const offeredMode& mode, int width, int height) {
    return onStep(width, mode.minWidth, mode.maxWidth, mode.stepWidth) &&
           onStep(height, mode.minHeight, mode.maxHeight, mode.stepHeight);
}

bool wanted(const offeredMode& mode, unsigned long format) {
    return format == 0 || mode.format == format;
}

// Whether size (w, h) matches the request (tw, th) better than (bw, bh), by the rule camTap.h
// states: least area difference, the larger area, least width difference, the larger width.
bool betterSize(int w, int h, int bw, int bh, int tw, int th) {
    long long area = static_cast<long long>(w) * h;
    long long bestArea = static_cast<long long>(bw) * bh;
    long long target = static_cast<long long>(tw) * th;
    long long difference = absolute(area - target);
    long long bestDifference = absolute(bestArea - target);
    if (difference != bestDifference) {
        return difference < bestDifference;
    }
    if (area != bestArea) {
        return area > bestArea;
    }
    long long widthDifference = absolute(static_cast<long long>(w) - tw);
    long long bestWidthDifference = absolute(static_cast<long long>(bw) - tw);
    if (widthDifference != bestWidthDifference) {
        return widthDifference < bestWidthDifference;
    }
    return w > bw;
}

// The interval a mode offers nearest to `target` (0: its fastest); 0 when it names none.
LONGLONG nearestInterval(const offeredMode& mode, LONGLONG target) {
    if (mode.minInterval <= 0) {
        return 0;
    }
    if (target <= 0 || target < mode.minInterval) {
        return mode.minInterval;
    }
    return target > mode.maxInterval ? mode.maxInterval : target;
}

// Rates nearer to each other than this are taken as equally near: a rate in whole 100 ns frame
// intervals is off by up to that much.
const double sameRate = 0.001;

// Whether `interval` is nearer to `target` in frames per second than `best` (ties to the
// faster); an interval of 0 (none named) is the farthest of all.
bool betterInterval(LONGLONG interval, LONGLONG best, LONGLONG target) {
    if (interval <= 0) {
        return false;
    }
    if (best <= 0) {
        return true;
    }
    // The comparison is in rates, not intervals, and the two can disagree. For a target of 333333
    // (30 fps), 500000 is 20 fps and 166667 is 60 fps: nearly the same distance as intervals, but
    // 10 against 30 as rates, so 20 fps wins.
    if (target > 0) {
        double wantedFps = framesPerSecond(target);
        double difference = std::fabs(framesPerSecond(interval) - wantedFps);
        double bestDifference = std::fabs(framesPerSecond(best) - wantedFps);
        if (std::fabs(difference - bestDifference) > sameRate) {
            return difference < bestDifference;
        }
    }
    // Reached with no target, where the fastest is wanted, or on a tie within sameRate; the
    // shorter interval is the faster rate.
    return interval < best;
}

// An interval of 0 means that no candidate named a rate, and then only modes without a rate count
// as reaching it.
bool reaches(const offeredMode& mode, LONGLONG interval) {
    if (interval <= 0) {
        return mode.minInterval <= 0;
    }
    return mode.minInterval <= interval && interval <= mode.maxInterval;
}

// A capability as the rule sees it, from its media type and caps; false when it has no
// size or no format the library can tell.
bool readOffered(int index, const AM_MEDIA_TYPE* type, const VIDEO_STREAM_CONFIG_CAPS& caps,
                 offeredMode& mode) {
    int width = 0;
    int height = 0;
    bool topDown = false;
    if (type->majortype != MEDIATYPE_Video ||
        !readVideoFormatSize(type, &width, &height, &topDown)) {
        return false;
    }
    unsigned long format = formatOfSubtype(type->subtype);
    if (format == 0) {
        return false;
    }
    // A padded type names its picture in the source rectangle.
    const VIDEOINFOHEADER* info = reinterpret_cast<const VIDEOINFOHEADER*>(type->pbFormat);
    // The rectangle is read only after the format type shows that the block is a VIDEOINFOHEADER.
    // It can narrow the width but not widen it: a width of 1952 with a source from 0 to 1920
    // becomes 1920.
    if (type->formattype == FORMAT_VideoInfo && info->rcSource.right > info->rcSource.left &&
        info->rcSource.right - info->rcSource.left < width) {
        width = info->rcSource.right - info->rcSource.left;
    }

    // The device's own index is kept because applyMode fetches the type again by it, and skipped
    // capabilities leave gaps in the list.
    mode.capability = index;
    mode.subtype = type->subtype;
    mode.format = format;
    mode.width = width;
    mode.height = height;
    // Starts as one fixed size, that of the media type. It stays so unless the caps below give a
    // usable size or range.
    mode.minWidth = mode.maxWidth = width;
    mode.minHeight = mode.maxHeight = height;
    mode.stepWidth = mode.stepHeight = 0;
    const SIZE& low = caps.MinOutputSize;
    const SIZE& high = caps.MaxOutputSize;
    // Caps that are zero, reversed or larger than largestSide are ignored, and the size from the
    // media type stands.
    if (low.cx > 0 && low.cy > 0 && high.cx >= low.cx && high.cy >= low.cy &&
        high.cx <= largestSide && high.cy <= largestSide) {
        bool widthRange = high.cx > low.cx;
        bool heightRange = high.cy > low.cy;
        if (!widthRange && !heightRange) {
            mode.minWidth = mode.maxWidth = low.cx;
            // An axis that varies needs a positive granularity; without one its sizes cannot be
            // listed, so the whole range is passed over. An axis that does not vary gets step 0.
            mode.minHeight = mode.maxHeight = low.cy;
        } else if ((!widthRange || caps.OutputGranularityX > 0) &&
                   (!heightRange || caps.OutputGranularityY > 0)) {
            mode.minWidth = low.cx;
            mode.maxWidth = high.cx;
            mode.minHeight = low.cy;
            mode.maxHeight = high.cy;
            mode.stepWidth = widthRange ? caps.OutputGranularityX : 0;
            mode.stepHeight = heightRange ? caps.OutputGranularityY : 0;
        }
    }

    mode.minInterval = mode.maxInterval = 0;
    // An interval range that is missing or reversed is replaced by the single interval in the
    // media type.
    if (caps.MinFrameInterval > 0 && caps.MaxFrameInterval >= caps.MinFrameInterval) {
        mode.minInterval = caps.MinFrameInterval;
        mode.maxInterval = caps.MaxFrameInterval;
    } else {
        mode.minInterval = mode.maxInterval = frameIntervalOf(type);
    }
    return true;
}

// What the modes offer, every size of each format: the line the library has always printed.
std::string offeredText(const std::vector<offeredMode>& offered) {
    std::vector<deviceMode> modes;
    for (const offeredMode& mode : offered) {
        modes.push_back(deviceMode{mode.format, mode.minWidth, mode.minHeight, mode.maxWidth,
                                   mode.maxHeight, mode.stepWidth, mode.stepHeight, 0.0, 0.0});
    }
    return camtap_text::modesInShort(modes, offered.size());
}

} // namespace

// An interval counts units of 100 ns, 10,000,000 to the second: 400000 gives 25 fps. Zero or less
// means no rate is known and gives 0.
double framesPerSecond(LONGLONG interval) {
    return interval > 0 ? 10000000.0 / static_cast<double>(interval) : 0.0;
}

// The first character is in the lowest byte. Bytes that do not print become '?', so the result can
// go straight into a message. The array reference makes the compiler hold callers to a buffer of
// five.
void fourccText(unsigned long code, char (&text)[5]) {
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        text[i] = c >= 0x20 && c <= 0x7E ? c : '?';
    }
    text[4] = 0;
    // 'Y16 ' reads as "Y16".
    for (int i = 3; i > 0 && text[i] == ' '; i--) {
        text[i] = 0;
    }
}

// Appends to the list in the device's order. S_OK does not mean that there are modes: caps of
// another size or unreadable entries leave the list empty, so callers check for that. capsSize is
// written only once the count has been read.
HRESULT listOfferedModes(IAMStreamConfig* config, std::vector<offeredMode>& offered,
                         int* capsSize) {
    int count = 0;
    int size = 0;
    HRESULT hr = config->GetNumberOfCapabilities(&count, &size);
    if (FAILED(hr)) {
        return hr;
    }
    if (capsSize) {
        *capsSize = size;
    }
    // Caps of another kind than video's are not read.
    if (size < static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)) || count <= 0) {
        return S_OK;
    }
    if (count > maxCapabilities) {
        count = maxCapabilities;
    }
    // Sized by what the device reported, which may be more than the video struct, since
    // GetStreamCaps writes that many bytes. Only the leading part is copied out below.
    std::vector<BYTE> caps(static_cast<size_t>(size));
    for (int i = 0; i < count; i++) {
        AM_MEDIA_TYPE* type = nullptr;
        memset(caps.data(), 0, caps.size());
        hr = config->GetStreamCaps(i, &type, caps.data());
        VIDEO_STREAM_CONFIG_CAPS videoCaps;
        memcpy(&videoCaps, caps.data(), sizeof(videoCaps));
        offeredMode mode;
        // Only S_OK counts, because GetStreamCaps can return a success code without giving a
        // capability. An entry that cannot be read is skipped and the listing goes on.
        if (hr == S_OK && type && readOffered(i, type, videoCaps, mode)) {
            offered.push_back(mode);
        }
        deleteMediaType(type);
    }
    return S_OK;
}

// Settles size, then rate, then format, and a later step does not reopen an earlier one. If YUY2
// gives 1280 x 720 at 10 fps and MJPG gives it at 30, a request for that size at 30 fps without a
// format takes MJPG; if both reach 30, YUY2 wins by rank. On false, chosen is left as it was.
bool chooseMode(const std::vector<offeredMode>& offered, int width, int height, LONGLONG interval,
                unsigned long format, chosenMode& chosen) {
    // The size.
    bool found = false;
    int bestWidth = 0;
    int bestHeight = 0;
    for (const offeredMode& mode : offered) {
        if (!wanted(mode, format)) {
            continue;
        }
        // With no size asked for and none known, the first mode that fits the format supplies the
        // target.
        if (!found && width == 0 && height == 0) {
            width = mode.width;
            height = mode.height;
        }
        int w = nearestOnStep(width, mode.minWidth, mode.maxWidth, mode.stepWidth);
        int h = nearestOnStep(height, mode.minHeight, mode.maxHeight, mode.stepHeight);
        if (!found || betterSize(w, h, bestWidth, bestHeight, width, height)) {
            bestWidth = w;
            bestHeight = h;
        }
        found = true;
    }
    if (!found) {
        return false;
    }

    // The rate at that size.
    LONGLONG bestInterval = 0;
    for (const offeredMode& mode : offered) {
        // Only modes offering exactly the chosen size take part; one with a better rate at another
        // size is not considered.
        if (wanted(mode, format) && offersSize(mode, bestWidth, bestHeight)) {
            LONGLONG candidate = nearestInterval(mode, interval);
            if (betterInterval(candidate, bestInterval, interval)) {
                bestInterval = candidate;
            }
        }
    }

    // The format reaching it with the least work; the first listed among equals.
    const offeredMode* best = nullptr;
    for (const offeredMode& mode : offered) {
        if (wanted(mode, format) && offersSize(mode, bestWidth, bestHeight) &&
            reaches(mode, bestInterval) && (!best || workOf(mode.format) < workOf(best->format))) {
            best = &mode;
        }
    }
    // Possible when a mode does not reach its own pick, for example one given to matchMode with
    // maxFps 10 and minFps 30: its interval range is reversed, so reaches is false.
    if (!best) {
        return false;
    }
    chosen.capability = best->capability;
    chosen.width = bestWidth;
    chosen.height = bestHeight;
    chosen.interval = bestInterval;
    chosen.format = best->format;
    return true;
}

// Lists the modes, lets chooseMode pick one and sets it on the pin. Each way of failing returns a
// failure code, and SetFormat is the only call here that changes the device's format.
HRESULT applyMode(IAMStreamConfig* config, int deviceId, const modeRequest& request,
                  bool greyOnly) {
    std::vector<offeredMode> offered;
    int capsSize = 0;
    HRESULT hr = listOfferedModes(config, offered, &capsSize);
    if (FAILED(hr)) {
        if (verbose) {
            printf("ERROR: Couldn't list the modes of device %i - GetNumberOfCapabilities()\n",
                   deviceId);
        }
        return hr;
    }
    if (offered.empty()) {
        if (verbose) {
            printf("ERROR: Device %i lists no modes to choose from\n", deviceId);
        }
        return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    if (greyOnly) {
        std::vector<offeredMode> grey;
        for (const offeredMode& mode : offered) {
            if (greyDepth(mode.format) != 0) {
                grey.push_back(mode);
            }
        }
        // A request for a colour format fails here even when the device has grey modes; the format
        // asked for is not swapped for another.
        if (grey.empty() || (request.format != 0 && greyDepth(request.format) == 0)) {
            if (verbose) {
                char name[5];
                fourccText(request.format, name);
                printf("ERROR: Device %i has no grey output%s%s; it offers %s\n", deviceId,
                       request.format != 0 ? " in " : "", request.format != 0 ? name : "",
                       offeredText(offered).c_str());
            }
            return VFW_E_NO_ACCEPTABLE_TYPES;
        }
        // From here on the list holds grey modes only, so the choice and the later message see
        // nothing else.
        offered.swap(grey);
    }

    // Fields left to the device take its current format's values.
    int width = request.width;
    int height = request.height;
    // Rounded to the nearest whole unit: 30 fps becomes 333333. Zero stands for no rate asked for.
    LONGLONG interval = request.fps > 0 ? llround(10000000.0 / request.fps) : 0;
    // Testing the width alone is enough, since setMode accepts a zero width only together with a
    // zero height. If the current format cannot be read, the zeros stay, and chooseMode takes the
    // first mode's size and the fastest rate.
    if (width == 0 || request.fps == 0) {
        AM_MEDIA_TYPE* current = nullptr;
        if (config->GetFormat(&current) == S_OK) {
            int currentWidth = 0;
            int currentHeight = 0;
            bool topDown = false;
            if (width == 0 &&
                readVideoFormatSize(current, &currentWidth, &currentHeight, &topDown)) {
                width = currentWidth;
                height = currentHeight;
            }
            if (request.fps == 0) {
                interval = frameIntervalOf(current);
            }
        }
        deleteMediaType(current);
    }

    chosenMode chosen;
    if (!chooseMode(offered, width, height, interval, request.format, chosen)) {
        if (verbose && request.format == 0) {
            printf("ERROR: Device %i lists no modes to choose from\n", deviceId);
        } else if (verbose) {
            char name[5];
            fourccText(request.format, name);
            printf("ERROR: Device %i does not offer %s; it offers %s\n", deviceId, name,
                   offeredText(offered).c_str());
        }
        return VFW_E_NO_ACCEPTABLE_TYPES;
    }

    AM_MEDIA_TYPE* type = nullptr;
    std::vector<BYTE> caps(static_cast<size_t>(capsSize));
    // The types read during listing have been freed, so the chosen one is fetched again by its
    // index and then given the chosen size and interval before it is set.
    hr = config->GetStreamCaps(chosen.capability, &type, caps.data());
    if (hr == S_OK && type &&
        writeVideoFormat(type, chosen.width, chosen.height, chosen.interval)) {
        hr = config->SetFormat(type);
    } else if (SUCCEEDED(hr)) {
        hr = VFW_E_INVALIDMEDIATYPE;
    }
    deleteMediaType(type);
    if (FAILED(hr)) {
        if (verbose) {
            char name[5];
            fourccText(chosen.format, name);
            printf("ERROR: Could not set the mode %i x %i %s at %.2f fps - SetFormat()\n",
                   chosen.width, chosen.height, name, framesPerSecond(chosen.interval));
        }
        return hr;
    }
    return S_OK;
}

// ---- The public calls ----

bool camTap::setMode(int deviceId, int width, int height, double fps, unsigned long format) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return false;
    }
    // Width and height are left to the device together or given together: 640 x 0 is refused.
    bool sizeLeft = width == 0 && height == 0;
    bool sizeGiven = width > 0 && height > 0 && width <= largestSide && height <= largestSide;
    // The isfinite test turns away NaN and infinity. A rate of 0 is let through below as one left
    // to the device.
    bool rateGiven = std::isfinite(fps) && fps >= slowestFps && fps <= fastestFps;
    if ((!sizeLeft && !sizeGiven) || (fps != 0 && !rateGiven) ||
        (format != 0 && !namedFormat(format))) {
        return false;
    }
    modeRequest& request = requestedModes[deviceId];
    // Tells a request with all fields left to the device from a cleared slot, which holds the same
    // zeros.
    request.set = true;
    request.width = width;
    request.height = height;
    request.fps = fps;
    request.format = format;
    return true;
}

void camTap::clearMode(int deviceId) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return;
    }
    requestedModes[deviceId] = modeRequest{false, 0, 0, 0.0, 0};
}

// Reports the rate and format from the media type the device holds, not from what was requested.
// On false the outputs are not written.
bool deliveredMode(const captureDevice& device, int& width, int& height, double& fps,
                   unsigned long& format) {
    if (!device.buffersAllocated || !device.pAmMediaType) {
        return false;
    }
    width = device.width;
    height = device.height;
    fps = framesPerSecond(frameIntervalOf(device.pAmMediaType));
    format = formatOfSubtype(device.pAmMediaType->subtype);
    return true;
}

// Returns the bits per pixel of a grey format, and 0 for all others, so applyMode also uses it as
// the test for grey.
int greyDepth(unsigned long format) {
    static const struct {
        unsigned long code;
        int depth;
    } grey[] = {{CAMTAP_FOURCC('Y', '8', '0', '0'), 8},
                {CAMTAP_FOURCC('Y', '1', '0', ' '), 10},
                {CAMTAP_FOURCC('Y', '1', '2', ' '), 12},
                {CAMTAP_FOURCC('Y', '1', '6', ' '), 16}};
    for (const auto& entry : grey) {
        if (entry.code == format) {
            return entry.depth;
        }
    }
    return 0;
}

bool camTap::getMode(int deviceId, int& width, int& height, double& fps, unsigned long& format) {
    // The open test has to come first, as it guards the dereference of the device pointer.
    return isDeviceOpen(deviceId) && deliveredMode(*devices[deviceId], width, height, fps, format);
}

// Returns 0 for a null or unknown name. setMode takes 0 as no format asked for, so a caller that
// must have the format checks for 0 before passing it on.
unsigned long camTap::formatCode(const char* name) {
    if (!name) {
        return 0;
    }
    for (const formatEntry& entry : namedFormats) {
        if (sameNameIgnoringCase(name, entry.name)) {
            return entry.code;
        }
    }
    for (const formatAlias& alias : formatAliases) {
        if (sameNameIgnoringCase(name, alias.name)) {
            return alias.code;
        }
    }
    return 0;
}

// An unknown code gives an empty string rather than null, so the result can be printed without a
// check.
const char* camTap::formatName(unsigned long code) {
    const formatEntry* entry = namedFormat(code);
    return entry ? entry->name : "";
}

const char* camTap::formatDescription(unsigned long code) {
    const formatEntry* entry = namedFormat(code);
    return entry ? entry->description : "";
}

// Runs the rule of chooseMode on a list the caller supplies, without a device. The entries are
// converted to offeredMode first, and chosen is written only on success.
bool camTap::matchMode(const std::vector<deviceMode>& modes, int width, int height, double fps,
                       unsigned long format, deviceMode& chosen) {
    std::vector<offeredMode> offered;
    for (const deviceMode& mode : modes) {
        offeredMode entry = {};
        entry.capability = static_cast<int>(offered.size());
        entry.format = mode.format;
        // The smallest size stands in for the mode's own size, which chooseMode uses when the
        // request is 0 x 0.
        entry.width = mode.minWidth;
        entry.height = mode.minHeight;
        entry.minWidth = mode.minWidth;
        entry.minHeight = mode.minHeight;
        entry.maxWidth = mode.maxWidth;
        entry.maxHeight = mode.maxHeight;
        entry.stepWidth = mode.stepWidth;
        entry.stepHeight = mode.stepHeight;
        // The ends swap over: 15 to 30 fps becomes intervals from 333333 to 666667. Without a
        // minFps the mode has the single interval of its maxFps.
        entry.minInterval = mode.maxFps > 0 ? llround(10000000.0 / mode.maxFps) : 0;
        entry.maxInterval = mode.minFps > 0 ? llround(10000000.0 / mode.minFps) : entry.minInterval;
        offered.push_back(entry);
    }
    LONGLONG interval = fps > 0 ? llround(10000000.0 / fps) : 0;
    chosenMode picked;
    if (!chooseMode(offered, width, height, interval, format, picked)) {
        return false;
    }
    // Computed from the rounded interval, so a match at 30 fps reports about 30.00003. The result
    // is a single size and rate, with both ends equal and steps of 0.
    double rate = framesPerSecond(picked.interval);
    chosen = deviceMode{
        picked.format, picked.width, picked.height, picked.width, picked.height, 0, 0, rate, rate};
    return true;
}
