#include "camtapTool.h"

#include "camTap.h"
#include "frameWait.h"
#include "modeText.h"
#include "outputFile.h"
#include "pngFile.h"
#include "stopSignals.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#ifndef CAMTAP_VERSION
#define CAMTAP_VERSION "unknown"
#endif

namespace camtap_tool {

const char* const usageText = "usage: camtap [-v] list\n"
                              "       camtap [-v] grab [-d DEVICE] [-n COUNT] [-o FILE]\n"
                              "                   [--size WxH] [--fps N] [--format FOURCC]\n"
                              "       camtap [-v] formats [-d DEVICE]\n"
                              "       camtap [-v] settings [-d DEVICE]\n"
                              "       camtap help | --help | --version\n";

namespace {

const char* const helpText =
    "\n"
    "Commands:\n"
    "  list      the video capture devices: index, name, device node, device path, formats\n"
    "  grab      collect COUNT frames from the device and write the last one as a PNG (RGB,\n"
    "            top row first) to FILE; with %d in FILE every frame is written, numbered\n"
    "            from 1\n"
    "  formats   the device's modes: each format, its sizes, and the rates of each size\n"
    "  settings  open the device's settings window; returns when it is closed\n"
    "  help      this text\n"
    "\n"
    "Options:\n"
    "  -d DEVICE   the device: its index as `camtap list` shows it (default 0), its device\n"
    "              node (/dev/video0) or its device path; the library opens devices 0 to 19\n"
    "              only\n"
    "  -n COUNT    number of frames to collect (default 1)\n"
    "  --size WxH  the frame size to ask the device for (e.g. 1280x720); it gives the\n"
    "              nearest it offers\n"
    "  --fps N     the frame rate to ask for (e.g. 30 or 7.5); it gives the nearest it offers\n"
    "              at that size\n"
    "  --format FOURCC\n"
    "              the pixel format, which the device must offer: YUYV (YUY2), UYVY, MJPG,\n"
    "              NV12, YU12 (I420), GREY (Y800), RGB3 or BGR3 (RGB24); without it the\n"
    "              format that reaches the rate with the least work\n"
    "  -o FILE     output file, PNG only: a name ending in .png or without an extension,\n"
    "              such as /dev/stdout (default frame.png). A file is replaced only by a\n"
    "              complete picture; the 'wrote' line goes to standard error when the\n"
    "              picture goes to standard output\n"
    "  -v          show the library's own messages\n"
    "  -h, --help  this text\n"
    "\n"
    "SIGINT or SIGTERM stops a grab between frames: the device is closed, and files already\n"
    "written stay, the one being written is completed or left as it was.\n"
    "Exit status: 0 done, 1 the device is missing, busy or failed, 2 usage error, 128 + the\n"
    "signal's number after a signal.\n"
    "Without a camera: CAMTAP_VIRTUAL_CAMERAS=2 camtap list\n";

constexpr int maxDeviceIndex = 9999;
constexpr int maxFrameCount = 1000000;
// Each failed collection waits a second (callback mode); this many in a row give up.
constexpr int maxMisses = 3;
// A progress line is worth drawing only for more frames than this.
constexpr int progressAbove = 3;

constexpr int largestSide = 16384;
constexpr double slowestFps = 1.0 / 3600;
constexpr double fastestFps = 1000;

bool parseNumber(const char* text, int low, int high, int& value) {
    if (!text || !*text) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || parsed < low || parsed > high || text[0] == '+' ||
        text[0] == ' ') {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// "WIDTHxHEIGHT", each side from 1 to largestSide.
bool parseSize(const std::string& text, int& width, int& height) {
    size_t x = text.find_first_of("xX");
    return x != std::string::npos &&
           parseNumber(text.substr(0, x).c_str(), 1, largestSide, width) &&
           parseNumber(text.substr(x + 1).c_str(), 1, largestSide, height);
}

// A rate in frames per second, in decimals, from slowestFps to fastestFps.
bool parseRate(const char* text, double& fps) {
    if (!*text || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double parsed = std::strtod(text, &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(parsed) || parsed < slowestFps ||
        parsed > fastestFps) {
        return false;
    }
    fps = parsed;
    return true;
}

bool commandNamed(const std::string& word, command& what) {
    static const struct {
        const char* name;
        command what;
    } commands[] = {{"list", command::list},
                    {"grab", command::grab},
                    {"formats", command::formats},
                    {"settings", command::settings},
                    {"help", command::help}};
    for (const auto& entry : commands) {
        if (word == entry.name) {
            what = entry.what;
            return true;
        }
    }
    return false;
}

const char* commandName(command what) {
    switch (what) {
    case command::list:
        return "list";
    case command::grab:
        return "grab";
    case command::formats:
        return "formats";
    case command::settings:
        return "settings";
    case command::help:
        return "help";
    default:
        return "";
    }
}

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

// The extension of the file `path` names, without its dot; false when it has none (a leading
// dot is part of a hidden file's name, not an extension).
bool extensionOf(const std::string& path, std::string& extension) {
    size_t slash = path.rfind('/');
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
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension == "png";
}

// What a failed COM or DirectShow call means, in words.
std::string reasonOf(HRESULT hr) {
    static const struct {
        HRESULT code;
        const char* words;
    } reasons[] = {
        {E_FAIL, "unspecified error"},
        {E_OUTOFMEMORY, "out of memory"},
        {E_NOTIMPL, "not implemented"},
        {E_NOINTERFACE, "an interface it needs is missing"},
        {E_POINTER, "a null pointer was passed"},
        {E_INVALIDARG, "an argument is invalid"},
        {E_ACCESSDENIED, "access denied"},
        {E_UNEXPECTED, "unexpected failure"},
        {REGDB_E_CLASSNOTREG, "a class it needs is not registered"},
        {CO_E_NOTINITIALIZED, "COM is not initialised"},
    };
    for (const auto& reason : reasons) {
        if (reason.code == hr) {
            return reason.words;
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(hr));
    return text;
}

// The library's `verbose` as the command line asks, restored when the command ends.
class verboseSetting {
  public:
    explicit verboseSetting(bool on) : saved_(verbose) { verbose = on; }
    ~verboseSetting() { verbose = saved_; }
    verboseSetting(const verboseSetting&) = delete;
    verboseSetting& operator=(const verboseSetting&) = delete;

  private:
    bool saved_;
};

std::string devicesInstalled(int count) {
    if (count == 0) {
        return "no devices installed";
    }
    return std::to_string(count) + (count == 1 ? " device installed" : " devices installed");
}

// "device 0 (its name)", or "device 0" for a device without one.
std::string titleOf(int device, const deviceDescription& description) {
    std::string title = "device " + std::to_string(device);
    if (!description.name.empty()) {
        title += " (" + description.name + ")";
    }
    return title;
}

std::string nameOf(int device) {
    deviceDescription description;
    camTap::describeDevice(device, description);
    return titleOf(device, description);
}

std::string canonical(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        return path;
    }
    std::string text = resolved;
    std::free(resolved);
    return text;
}

// The device the command line names: its index, or the one whose device node (a link to it
// counts) or device path was given. Fails with the not-found line when there is none.
bool findDevice(const options& parsed, int& device, std::FILE* err) {
    if (parsed.deviceFile.empty()) {
        device = parsed.device;
        int count = camTap::countDevices();
        if (device < count) {
            return true;
        }
        std::fprintf(err, "camtap: device %d not found: %s\n", device,
                     devicesInstalled(count).c_str());
        return false;
    }
    std::vector<deviceDescription> devices;
    int count = camTap::describeDevices(devices);
    std::string file = canonical(parsed.deviceFile);
    for (int i = 0; i < count; ++i) {
        const deviceDescription& candidate = devices[static_cast<size_t>(i)];
        if (candidate.path == parsed.deviceFile ||
            (!candidate.node.empty() && canonical(candidate.node) == file)) {
            device = i;
            return true;
        }
    }
    std::fprintf(err, "camtap: device %s not found: %s\n", parsed.deviceFile.c_str(),
                 devicesInstalled(count).c_str());
    return false;
}

int listCommand(const options& parsed, std::FILE* out) {
    if (parsed.verbose) {
        camTap::enumerateDevices(false); // the library's own listing
    }
    std::vector<deviceDescription> devices;
    camTap::describeDevices(devices);
    if (devices.empty()) {
        std::fprintf(out, "no video capture devices\n");
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const deviceDescription& device = devices[i];
        std::fprintf(out, "%zu: %s\n", i, device.name.empty() ? "(no name)" : device.name.c_str());
        if (!device.node.empty()) {
            std::fprintf(out, "   node:    %s\n", device.node.c_str());
        }
        if (!device.path.empty()) {
            std::fprintf(out, "   path:    %s\n", device.path.c_str());
        }
        std::string formats = formatList(device.modes);
        std::fprintf(out, "   formats: %s\n", formats.empty() ? "none listed" : formats.c_str());
    }
    return exitOk;
}

int formatsCommand(const options& parsed, std::FILE* out, std::FILE* err) {
    int index = 0;
    if (!findDevice(parsed, index, err)) {
        return exitFailure;
    }
    deviceDescription device;
    camTap::describeDevice(index, device);
    std::string title = titleOf(index, device);
    if (device.modes.empty()) {
        std::fprintf(err, "camtap: %s lists no modes\n", title.c_str());
        return exitFailure;
    }
    std::fprintf(out, "%s\n", title.c_str());
    for (const std::string& line : modeLines(device.modes)) {
        std::fprintf(out, "%s\n", line.c_str());
    }
    return exitOk;
}

// The progress line on a terminal: redrawn in place, erased before anything else is printed.
class progressLine {
  public:
    progressLine(std::FILE* err, int total)
        : err_(err), total_(total), shown_(total > progressAbove && isatty(fileno(err))) {}
    ~progressLine() { erase(); }
    progressLine(const progressLine&) = delete;
    progressLine& operator=(const progressLine&) = delete;

    void update(int done) {
        if (!shown_) {
            return;
        }
        std::fprintf(err_, "\rframe %d of %d", done, total_);
        std::fflush(err_);
        drawn_ = true;
    }
    void erase() {
        if (drawn_) {
            std::fputs("\r\x1b[K", err_);
            std::fflush(err_);
            drawn_ = false;
        }
    }

  private:
    std::FILE* err_;
    int total_;
    bool shown_;
    bool drawn_ = false;
};

// With -v the library prints on standard output; when the picture goes to the same file, the
// library's lines go to standard error for the grab. The C library's `stdout` is what the
// library's printf writes to, and the GNU C library lets a program set it; standard output's
// descriptor stays as it is, so /dev/stdout still names the picture's file.
class libraryLinesAside {
  public:
    libraryLinesAside(bool moved, std::FILE* err) : saved_(moved ? stdout : nullptr) {
        if (moved) {
            std::fflush(stdout);
            stdout = err;
        }
    }
    ~libraryLinesAside() {
        if (saved_) {
            std::fflush(stdout);
            stdout = saved_;
        }
    }
    libraryLinesAside(const libraryLinesAside&) = delete;
    libraryLinesAside& operator=(const libraryLinesAside&) = delete;

  private:
    std::FILE* saved_; // standard output's stream while the library's lines go elsewhere
};

// Writes the frame as a PNG to `path`; `stream` is the descriptor of the tool's results, whose
// file the picture may be. The "wrote" line goes to `out` unless the picture went there.
bool writeFrame(const std::string& path, const std::vector<unsigned char>& frame, int width,
                int height, int stream, std::FILE* out, std::FILE* err) {
    std::vector<unsigned char> png;
    std::string reason;
    bool throughStream = false;
    std::fflush(out);
    if (!encodePng(frame.data(), width, height, png, reason) ||
        !writeOutput(path, png, stream, throughStream, reason)) {
        std::fprintf(err, "camtap: cannot write %s: %s\n", path.c_str(), reason.c_str());
        return false;
    }
    std::FILE* lines = throughStream ? err : out;
    std::fprintf(lines, "wrote %s (%d x %d)\n", path.c_str(), width, height);
    std::fflush(lines);
    return true;
}

// Why the open of `device` failed, in one line.
void openFailure(int device, const options& parsed, std::FILE* err) {
    deviceDescription description;
    camTap::describeDevice(device, description);
    std::string name = titleOf(device, description);
    bool offered = false;
    for (const deviceMode& mode : description.modes) {
        offered = offered || mode.format == parsed.format;
    }
    if (device >= MAX_DEVICES) {
        std::fprintf(err, "camtap: cannot open %s: the library opens devices 0 to %d only\n",
                     name.c_str(), MAX_DEVICES - 1);
    } else if (parsed.format != 0 && !offered) {
        std::string formats = formatList(description.modes);
        std::fprintf(err, "camtap: %s does not offer %s: %s\n", name.c_str(),
                     formatText(parsed.format).c_str(),
                     formats.empty() ? "it lists no modes" : ("it offers " + formats).c_str());
    } else {
        std::fprintf(err, "camtap: cannot open %s: it is busy or failed to start%s\n", name.c_str(),
                     parsed.verbose ? "" : " (-v tells more)");
    }
}

int grabCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err) {
    stopSignals stop;
    int device = 0;
    if (!findDevice(parsed, device, err)) {
        return exitFailure;
    }
    if (parsed.width != 0 || parsed.fps != 0 || parsed.format != 0) {
        library.setMode(device, parsed.width, parsed.height, parsed.fps, parsed.format);
    }
    int stream = fileno(out);
    // Taken before the open: once the device is gone, its place in the list is another's.
    deviceDescription description;
    camTap::describeDevice(device, description);
    std::string title = titleOf(device, description);
    if (!library.openDevice(device)) {
        openFailure(device, parsed, err);
        return exitFailure;
    }
    std::fflush(stdout); // the library's open lines, before a grab that may take long
    int width = library.frameWidth(device);
    int height = library.frameHeight(device);
    std::vector<unsigned char> frame(static_cast<size_t>(library.frameSize(device)));
    bool each = numbersFrames(parsed.output);
    int status = exitOk;
    {
        progressLine progress(err, parsed.count);
        int collected = 0;
        int misses = 0;
        while (collected < parsed.count && !stop.caught()) {
            frameWaitResult got =
                waitForFrame(library, device, description.node, stop, frame.data());
            if (got == frameWaitResult::stopped || stop.caught()) {
                break;
            }
            if (got == frameWaitResult::gone) {
                progress.erase();
                std::fprintf(err, "camtap: %s is gone: %s was removed\n", title.c_str(),
                             description.node.c_str());
                status = exitFailure;
                break;
            }
            if (got != frameWaitResult::frame) {
                if (++misses < maxMisses) {
                    continue;
                }
                progress.erase();
                std::fprintf(err, "camtap: %s sent no frame for %d seconds\n",
                             nameOf(device).c_str(), maxMisses);
                status = exitFailure;
                break;
            }
            misses = 0;
            ++collected;
            progress.update(collected);
            if (each || collected == parsed.count) {
                std::string path;
                outputName(parsed.output, collected, path);
                progress.erase();
                if (!writeFrame(path, frame, width, height, stream, out, err)) {
                    status = exitFailure;
                    break;
                }
            }
        }
    }
    library.closeDevice(device);
    if (int signal = stop.caught()) {
        std::fprintf(err, "camtap: interrupted by %s\n", signalName(signal));
        return statusForSignal(signal);
    }
    return status;
}

int settingsCommand(camTap& library, const options& parsed, std::FILE* err) {
    int device = 0;
    if (!findDevice(parsed, device, err)) {
        return exitFailure;
    }
    // showSettings returns at once and the window's thread is detached; to return when the
    // window closes, the tool binds the device and shows its frame itself, on its own thread.
    IBaseFilter* filter = nullptr;
    WCHAR wideName[255] = {};
    char name[255] = {};
    HRESULT hr = library.bindSourceFilter(&filter, device, wideName, name);
    if (hr != S_OK) {
        if (filter) {
            filter->Release();
        }
        std::fprintf(err, "camtap: cannot open %s: it is busy or failed to start\n",
                     nameOf(device).c_str());
        return exitFailure;
    }
    // The frame is shown here rather than through the library's openPropertyFrame, which
    // cannot tell that no window came up (no display, say).
    ISpecifyPropertyPages* pages = nullptr;
    hr = filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages));
    if (FAILED(hr)) {
        filter->Release();
        std::fprintf(err, "camtap: %s has no settings window\n", nameOf(device).c_str());
        return exitFailure;
    }
    CAUUID pageIds = {};
    hr = pages->GetPages(&pageIds);
    pages->Release();
    if (SUCCEEDED(hr)) {
        IUnknown* object = filter;
        hr = OleCreatePropertyFrame(nullptr, 0, 0, wideName, 1, &object, pageIds.cElems,
                                    pageIds.pElems, 0, 0, nullptr);
        CoTaskMemFree(pageIds.pElems);
    }
    filter->Release();
    if (FAILED(hr)) {
        std::fprintf(err, "camtap: the settings window of %s could not be shown: %s\n",
                     nameOf(device).c_str(), reasonOf(hr).c_str());
        return exitFailure;
    }
    return exitOk;
}

} // namespace

bool outputName(const std::string& pattern, int number, std::string& name) {
    return scanPattern(pattern, number, &name, nullptr);
}

bool numbersFrames(const std::string& pattern) {
    int numbers = 0;
    return scanPattern(pattern, 1, nullptr, &numbers) && numbers > 0;
}

namespace {

// The value of an option given as "-x VALUE", "-xVALUE", "--name VALUE" or "--name=VALUE".
// False, with the error, when it has none.
bool optionValue(int argc, const char* const* argv, int& i, const std::string& option,
                 const char*& value, std::string& error) {
    std::string arg = argv[i];
    if (arg.size() > option.size()) {
        value = argv[i] + option.size() + (arg[option.size()] == '=' ? 1 : 0);
        return true;
    }
    if (i + 1 < argc) {
        value = argv[++i];
        return true;
    }
    error = option + " needs a value";
    return false;
}

// The option `arg` starts with, or "" for none the tool has.
std::string optionOf(const std::string& arg) {
    for (const char* option : {"-d", "-n", "-o"}) {
        if (arg.compare(0, 2, option) == 0) {
            return option;
        }
    }
    for (const char* option : {"--size", "--fps", "--format"}) {
        std::string name = option;
        if (arg == name || arg.compare(0, name.size() + 1, name + "=") == 0) {
            return name;
        }
    }
    return "";
}

bool parseDevice(const char* value, options& parsed, std::string& error) {
    // A number, or what looks like one, is an index; anything else names a device file or path.
    char first = value[0];
    if (std::isdigit(static_cast<unsigned char>(first)) || first == '-' || first == '+' ||
        first == ' ' || first == '\0') {
        if (!parseNumber(value, 0, maxDeviceIndex, parsed.device)) {
            error = std::string("-d needs a device index from 0 to ") +
                    std::to_string(maxDeviceIndex) + ", a device node or a device path, not '" +
                    value + "'";
            return false;
        }
        return true;
    }
    parsed.deviceFile = value;
    return true;
}

bool parseOutput(const char* value, options& parsed, std::string& error) {
    parsed.output = value;
    if (parsed.output.empty()) {
        error = "-o needs a file name";
        return false;
    }
    std::string name;
    if (!outputName(parsed.output, 1, name)) {
        error = "-o FILE may hold %d (the frame number) and %% but no other '%'";
        return false;
    }
    std::string extension;
    if (!namesPng(name) && extensionOf(name, extension)) {
        error = "-o FILE is written as PNG: its extension must be .png, not '." + extension + "'";
        return false;
    }
    return true;
}

bool parseOption(const std::string& option, const char* value, options& parsed,
                 std::string& error) {
    if (option == "-d") {
        return parseDevice(value, parsed, error);
    }
    if (option == "-n") {
        if (!parseNumber(value, 1, maxFrameCount, parsed.count)) {
            error = std::string("-n needs a frame count from 1 to ") +
                    std::to_string(maxFrameCount) + ", not '" + value + "'";
            return false;
        }
        return true;
    }
    if (option == "-o") {
        return parseOutput(value, parsed, error);
    }
    if (option == "--size") {
        if (!parseSize(value, parsed.width, parsed.height)) {
            error = std::string("--size needs WIDTHxHEIGHT, each from 1 to ") +
                    std::to_string(largestSide) + ", not '" + value + "'";
            return false;
        }
        return true;
    }
    if (option == "--fps") {
        if (!parseRate(value, parsed.fps)) {
            error = std::string("--fps needs a rate in frames per second from 1/3600 to ") +
                    rateText(fastestFps) + ", not '" + value + "'";
            return false;
        }
        return true;
    }
    parsed.format = camTap::formatCode(value);
    if (parsed.format == 0) {
        error = std::string("--format needs YUYV, YUY2, UYVY, MJPG, NV12, YU12, I420, GREY, "
                            "Y800, RGB3, BGR3 or RGB24, not '") +
                value + "'";
        return false;
    }
    return true;
}

} // namespace

bool parseArguments(int argc, const char* const* argv, options& parsed, std::string& error) {
    parsed = options();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            parsed.what = command::help;
            return true;
        }
        if (arg == "--version") {
            parsed.what = command::version;
            return true;
        }
    }
    std::vector<std::string> given; // the options, in order
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-v" || arg == "--verbose") {
            parsed.verbose = true;
            continue;
        }
        std::string option = optionOf(arg);
        if (!option.empty()) {
            const char* value = nullptr;
            if (!optionValue(argc, argv, i, option, value, error) ||
                !parseOption(option, value, parsed, error)) {
                return false;
            }
            given.push_back(option);
            continue;
        }
        if (!arg.empty() && arg[0] == '-') {
            error = "unknown option '" + arg + "'";
            return false;
        }
        if (parsed.what != command::none) {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
        if (!commandNamed(arg, parsed.what)) {
            error = "unknown command '" + arg + "'";
            return false;
        }
    }
    if (parsed.what == command::none) {
        error = "no command given";
        return false;
    }
    for (const std::string& option : given) {
        bool applies =
            parsed.what == command::grab ||
            (option == "-d" && parsed.what != command::list && parsed.what != command::help);
        if (!applies) {
            error = option + " does not apply to " + commandName(parsed.what);
            return false;
        }
    }
    return true;
}

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    options parsed;
    std::string error;
    if (!parseArguments(argc, argv, parsed, error)) {
        std::fprintf(err, "camtap: %s\n%s", error.c_str(), usageText);
        return exitUsage;
    }
    if (parsed.what == command::help) {
        std::fprintf(out, "%s%s", usageText, helpText);
        return exitOk;
    }
    if (parsed.what == command::version) {
        std::fprintf(out, "camtap %s\n", CAMTAP_VERSION);
        return exitOk;
    }
    verboseSetting quiet(parsed.verbose);
    std::string firstName;
    outputName(parsed.output, 1, firstName);
    libraryLinesAside aside(
        parsed.what == command::grab && parsed.verbose && namesOpenFile(firstName, 1), err);
    camTap library; // COM for this thread; the banner with -v
    int status = exitFailure;
    switch (parsed.what) {
    case command::list:
        status = listCommand(parsed, out);
        break;
    case command::formats:
        status = formatsCommand(parsed, out, err);
        break;
    case command::grab:
        status = grabCommand(library, parsed, out, err);
        break;
    case command::settings:
        status = settingsCommand(library, parsed, err);
        break;
    default:
        break;
    }
    std::fflush(stdout); // the library's messages, before the caller goes on
    std::fflush(out);
    return status;
}

} // namespace camtap_tool
