#include "camtapTool.h"

#include "camTap.h"
#include "deviceQuery.h"
#include "outputFile.h"
#include "pngFile.h"
#include "stopSignals.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#ifndef CAMTAP_VERSION
#define CAMTAP_VERSION "unknown"
#endif

namespace camtap_tool {

const char* const usageText = "usage: camtap [-v] list\n"
                              "       camtap [-v] grab [-d N] [-n COUNT] [-o FILE]\n"
                              "       camtap [-v] formats [-d N]\n"
                              "       camtap [-v] settings [-d N]\n"
                              "       camtap help | --help | --version\n";

namespace {

const char* const helpText =
    "\n"
    "Commands:\n"
    "  list      the video capture devices: index, name, device path and current format\n"
    "  grab      collect COUNT frames from device N and write the last one as a PNG (RGB, top\n"
    "            row first) to FILE; with %d in FILE every frame is written, numbered from 1\n"
    "  formats   the formats device N offers\n"
    "  settings  open device N's settings window; returns when it is closed\n"
    "  help      this text\n"
    "\n"
    "Options:\n"
    "  -d N        device index as `camtap list` shows it (default 0); the library opens\n"
    "              devices 0 to 19 only\n"
    "  -n COUNT    number of frames to collect (default 1)\n"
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

// The extension of the file `path` names, without its dot ("" when it has none; a leading dot
// is part of a hidden file's name, not an extension).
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

std::string nameOf(int device) {
    std::string name;
    if (!deviceName(device, name) || name.empty()) {
        return "device " + std::to_string(device);
    }
    return "device " + std::to_string(device) + " (" + name + ")";
}

// Fails with the not-found line unless `device` is below the library's device count.
bool deviceExists(int device, std::FILE* err) {
    int count = camTap::countDevices();
    if (device < count) {
        return true;
    }
    std::fprintf(err, "camtap: device %d not found: %s\n", device, devicesInstalled(count).c_str());
    return false;
}

int listCommand(const options& parsed, std::FILE* out, std::FILE* err) {
    if (parsed.verbose) {
        camTap::enumerateDevices(false); // the library's own listing
    }
    std::vector<deviceInfo> devices;
    if (!listDevices(devices)) {
        std::fprintf(err, "camtap: cannot list devices: no system device enumerator\n");
        return exitFailure;
    }
    if (devices.empty()) {
        std::fprintf(out, "no video capture devices\n");
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const deviceInfo& device = devices[i];
        if (!device.propertiesReadable) {
            std::fprintf(out, "%zu: (properties cannot be read)\n", i);
        } else {
            std::fprintf(out, "%zu: %s\n", i,
                         device.name.empty() ? "(no name)" : device.name.c_str());
        }
        if (!device.path.empty()) {
            std::fprintf(out, "   path:   %s\n", device.path.c_str());
        }
        std::fprintf(out, "   format: %s\n",
                     device.hasFormat ? describe(device.format).c_str() : "unknown");
    }
    return exitOk;
}

int formatsCommand(const options& parsed, std::FILE* out, std::FILE* err) {
    deviceInfo device;
    std::vector<formatCapability> capabilities;
    formatsResult result = deviceFormats(parsed.device, device, capabilities);
    if (result == formatsResult::notFound) {
        deviceExists(parsed.device, err);
        return exitFailure;
    }
    std::string title = "device " + std::to_string(parsed.device);
    if (!device.name.empty()) {
        title += " (" + device.name + ")";
    }
    if (result == formatsResult::noStreamConfig) {
        std::fprintf(err, "camtap: %s offers no stream configuration\n", title.c_str());
        return exitFailure;
    }
    std::fprintf(out, "%s\n", title.c_str());
    std::fprintf(out, "current: %s\n",
                 device.hasFormat ? describe(device.format).c_str() : "unknown");
    for (size_t i = 0; i < capabilities.size(); ++i) {
        std::string line = std::to_string(i) + ": " + describe(capabilities[i]);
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

int grabCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err) {
    stopSignals stop;
    if (!deviceExists(parsed.device, err)) {
        return exitFailure;
    }
    int stream = fileno(out);
    if (!library.openDevice(parsed.device)) {
        if (parsed.device >= MAX_DEVICES) {
            std::fprintf(err, "camtap: cannot open %s: the library opens devices 0 to %d only\n",
                         nameOf(parsed.device).c_str(), MAX_DEVICES - 1);
        } else {
            std::fprintf(err, "camtap: cannot open %s: it is busy or failed to start%s\n",
                         nameOf(parsed.device).c_str(), parsed.verbose ? "" : " (-v tells more)");
        }
        return exitFailure;
    }
    std::fflush(stdout); // the library's open lines, before a grab that may take long
    int width = library.frameWidth(parsed.device);
    int height = library.frameHeight(parsed.device);
    std::vector<unsigned char> frame(static_cast<size_t>(library.frameSize(parsed.device)));
    bool each = numbersFrames(parsed.output);
    int status = exitOk;
    {
        progressLine progress(err, parsed.count);
        int collected = 0;
        int misses = 0;
        while (collected < parsed.count && !stop.caught()) {
            bool got = library.GetPixels(parsed.device, frame.data(), true, true);
            if (stop.caught()) {
                break;
            }
            if (!got) {
                if (++misses < maxMisses) {
                    continue;
                }
                progress.erase();
                std::fprintf(err, "camtap: %s sent no frame for %d seconds\n",
                             nameOf(parsed.device).c_str(), maxMisses);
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
    library.closeDevice(parsed.device);
    if (int signal = stop.caught()) {
        std::fprintf(err, "camtap: interrupted by %s\n", signalName(signal));
        return statusForSignal(signal);
    }
    return status;
}

int settingsCommand(camTap& library, const options& parsed, std::FILE* err) {
    if (!deviceExists(parsed.device, err)) {
        return exitFailure;
    }
    // showSettings returns at once and the window's thread is detached; to return when the
    // window closes, the tool binds the device and shows its frame itself, on its own thread.
    IBaseFilter* filter = nullptr;
    WCHAR wideName[255] = {};
    char name[255] = {};
    HRESULT hr = library.bindSourceFilter(&filter, parsed.device, wideName, name);
    if (hr != S_OK) {
        if (filter) {
            filter->Release();
        }
        std::fprintf(err, "camtap: cannot open %s: it is busy or failed to start\n",
                     nameOf(parsed.device).c_str());
        return exitFailure;
    }
    // The frame is shown here rather than through the library's openPropertyFrame, which
    // cannot tell that no window came up (no display, say).
    ISpecifyPropertyPages* pages = nullptr;
    hr = filter->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages));
    if (FAILED(hr)) {
        filter->Release();
        std::fprintf(err, "camtap: %s has no settings window\n", nameOf(parsed.device).c_str());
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
                     nameOf(parsed.device).c_str(), reasonOf(hr).c_str());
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

bool parseArguments(int argc, const char* const* argv, options& parsed, std::string& error) {
    parsed = options();
    bool deviceGiven = false;
    bool countGiven = false;
    bool outputGiven = false;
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
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-v" || arg == "--verbose") {
            parsed.verbose = true;
            continue;
        }
        if (arg.size() >= 2 && arg[0] == '-' && (arg[1] == 'd' || arg[1] == 'n' || arg[1] == 'o')) {
            char option = arg[1];
            const char* value = nullptr;
            if (arg.size() > 2) {
                value = argv[i] + 2;
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = std::string("-") + option + " needs a value";
                return false;
            }
            if (option == 'd') {
                if (!parseNumber(value, 0, maxDeviceIndex, parsed.device)) {
                    error = std::string("-d needs a device index from 0 to ") +
                            std::to_string(maxDeviceIndex) + ", not '" + value + "'";
                    return false;
                }
                deviceGiven = true;
            } else if (option == 'n') {
                if (!parseNumber(value, 1, maxFrameCount, parsed.count)) {
                    error = std::string("-n needs a frame count from 1 to ") +
                            std::to_string(maxFrameCount) + ", not '" + value + "'";
                    return false;
                }
                countGiven = true;
            } else {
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
                    error = "-o FILE is written as PNG: its extension must be .png, not '." +
                            extension + "'";
                    return false;
                }
                outputGiven = true;
            }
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
    const char* name = commandName(parsed.what);
    if (deviceGiven && parsed.what == command::list) {
        error = std::string("-d does not apply to ") + name;
        return false;
    }
    if ((countGiven || outputGiven) && parsed.what != command::grab) {
        error = std::string(countGiven ? "-n" : "-o") + " does not apply to " + name;
        return false;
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
    libraryLinesAside aside(parsed.what == command::grab && parsed.verbose &&
                                namesOpenFile(firstName, 1),
                            err);
    camTap library; // COM for this thread; the banner with -v
    int status = exitFailure;
    switch (parsed.what) {
    case command::list:
        status = listCommand(parsed, out, err);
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
