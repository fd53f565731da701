// camtap grab: collects frames and writes them as PNG pictures, as the bytes the device sent
// (--raw), or as a 16-bit grey PNG of its values (--output-format GREY16).
#include "commands.h"
#include "deviceChoice.h"
#include "frameWait.h"
#include "modeText.h"
#include "outputFile.h"
#include "pngFile.h"
#include "stopSignals.h"
#include "toolText.h"

#include <unistd.h>
#include <vector>

namespace camtap_tool {

namespace {

// Each failed collection waits a second (callback mode); this many in a row give up.
constexpr int maxMisses = 3;
// A progress line is worth drawing only for more frames than this.
constexpr int progressAbove = 3;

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

// Writes `bytes` to `path`; `stream` is the descriptor of the tool's results, whose file the
// output may be (then `throughStream` is set). A FIFO nobody reads is waited for until `stop`
// catches a signal: then nothing is said but an output cut short.
bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes, int stream,
                const stopSignals& stop, bool& throughStream, std::FILE* err) {
    std::string reason;
    outputWait wait;
    wait.waiting = [&] {
        std::fprintf(err, "camtap: waiting for a reader of %s\n", path.c_str());
        std::fflush(err);
    };
    wait.stopped = [&] { return stop.caught() != 0; };
    if (!writeOutput(path, bytes, stream, throughStream, reason, wait)) {
        if (!stop.caught() || wait.cut) {
            std::fprintf(err, "camtap: cannot write %s: %s\n", path.c_str(), reason.c_str());
        }
        return false;
    }
    return true;
}

// Writes the frame as a PNG to `path`. The "wrote" line goes to `out` unless the picture went
// there.
bool writeFrame(const std::string& path, const std::vector<unsigned char>& frame, int width,
                int height, int stream, const stopSignals& stop, std::FILE* out, std::FILE* err) {
    std::vector<unsigned char> png;
    std::string reason;
    bool throughStream = false;
    std::fflush(out);
    if (!encodePng(frame.data(), width, height, png, reason)) {
        std::fprintf(err, "camtap: cannot write %s: %s\n", path.c_str(), reason.c_str());
        return false;
    }
    if (!writeBytes(path, png, stream, stop, throughStream, err)) {
        return false;
    }
    std::FILE* lines = throughStream ? err : out;
    std::fprintf(lines, "wrote %s (%d x %d)\n", path.c_str(), width, height);
    std::fflush(lines);
    return true;
}

// Writes the frame's own bytes to `path`, and its layout in a line to `err`.
bool writeRawFrame(const std::string& path, const std::vector<unsigned char>& frame, long bytes,
                   const frameLayout& layout, int stream, const stopSignals& stop, std::FILE* out,
                   std::FILE* err) {
    bool throughStream = false;
    std::fflush(out);
    std::vector<unsigned char> data(frame.begin(), frame.begin() + bytes);
    if (!writeBytes(path, data, stream, stop, throughStream, err)) {
        return false;
    }
    std::fprintf(err, "camtap: %s: %s %d x %d, stride %d, %ld bytes\n", path.c_str(),
                 camtap_text::formatText(layout.format).c_str(), layout.width, layout.height,
                 layout.stride, bytes);
    std::FILE* lines = throughStream ? err : out;
    std::fprintf(lines, "wrote %s (%ld bytes)\n", path.c_str(), bytes);
    std::fflush(lines);
    return true;
}

// A grey frame's values, 8-bit or 16-bit little-endian rows `layout.stride` bytes apart, as a
// 16-bit grey PNG of the values as they are.
bool writeGreyFrame(const std::string& path, const std::vector<unsigned char>& frame,
                    const frameLayout& layout, int stream, const stopSignals& stop, std::FILE* out,
                    std::FILE* err) {
    std::vector<unsigned short> values(static_cast<size_t>(layout.width) * layout.height);
    for (int y = 0; y < layout.height; ++y) {
        const unsigned char* row = frame.data() + static_cast<size_t>(layout.stride) * y;
        unsigned short* to = values.data() + static_cast<size_t>(layout.width) * y;
        for (int x = 0; x < layout.width; ++x) {
            to[x] = layout.bitDepth == 8
                        ? row[x]
                        : static_cast<unsigned short>(row[2 * x] | row[2 * x + 1] << 8);
        }
    }
    std::vector<unsigned char> png;
    std::string reason;
    bool throughStream = false;
    std::fflush(out);
    if (!encodeGrey16Png(values.data(), layout.width, layout.height, png, reason)) {
        std::fprintf(err, "camtap: cannot write %s: %s\n", path.c_str(), reason.c_str());
        return false;
    }
    if (!writeBytes(path, png, stream, stop, throughStream, err)) {
        return false;
    }
    std::FILE* lines = throughStream ? err : out;
    std::fprintf(lines, "wrote %s (%d x %d, %d-bit grey)\n", path.c_str(), layout.width,
                 layout.height, layout.bitDepth);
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
    bool grey = false;
    for (const deviceMode& mode : description.modes) {
        grey = grey || mode.format == camTap::formatCode("Y800") ||
               mode.format == camTap::formatCode("Y10") ||
               mode.format == camTap::formatCode("Y12") || mode.format == camTap::formatCode("Y16");
    }
    if (device >= MAX_DEVICES) {
        std::fprintf(err, "camtap: cannot open %s: the library opens devices 0 to %d only\n",
                     name.c_str(), MAX_DEVICES - 1);
    } else if (parsed.format != 0 && !offered) {
        std::string formats = camtap_text::formatList(description.modes);
        std::fprintf(err, "camtap: %s does not offer %s: %s\n", name.c_str(),
                     camtap_text::formatText(parsed.format).c_str(),
                     formats.empty() ? "it lists no modes" : ("it offers " + formats).c_str());
    } else if (parsed.grey16 && !grey) {
        std::string formats = camtap_text::formatList(description.modes);
        std::fprintf(err, "camtap: %s has no grey format for GREY16: %s\n", name.c_str(),
                     formats.empty() ? "it lists no modes" : ("it offers " + formats).c_str());
    } else {
        std::fprintf(err, "camtap: cannot open %s: it is busy or failed to start%s\n", name.c_str(),
                     parsed.verbose ? "" : " (-v tells more)");
    }
}

} // namespace

int grabCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err) {
    stopSignals stop;
    int device = 0;
    if (!findDevice(parsed, device, err)) {
        return exitFailure;
    }
    if (parsed.width != 0 || parsed.fps != 0 || parsed.format != 0) {
        library.setMode(device, parsed.width, parsed.height, parsed.fps, parsed.format);
    }
    if (parsed.raw || parsed.grey16) {
        library.setOutput(device, parsed.raw ? CAMTAP_OUTPUT_RAW : CAMTAP_OUTPUT_GREY);
    }
    if (parsed.decode >= 0) {
        library.setDecodeQuality(device, parsed.decode);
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
    frameLayout layout{};
    library.getFrameLayout(device, layout);
    bool passThrough = parsed.raw || parsed.grey16;
    std::string pattern = parsed.output;
    if (parsed.raw && !parsed.outputGiven) {
        pattern = layout.format == camTap::formatCode("MJPG") ? "frame.jpg" : "frame.raw";
    }
    bool each = numbersFrames(pattern);
    int status = exitOk;
    {
        progressLine progress(err, parsed.count);
        int collected = 0;
        int misses = 0;
        while (collected < parsed.count && !stop.caught()) {
            frameWaitResult waited = waitForFrame(library, device, description.node, stop);
            if (waited == frameWaitResult::stopped || stop.caught()) {
                break;
            }
            if (waited == frameWaitResult::gone) {
                progress.erase();
                std::fprintf(err, "camtap: %s is gone: %s was removed\n", title.c_str(),
                             description.node.c_str());
                status = exitFailure;
                break;
            }
            long bytes = 0;
            bool got = waited == frameWaitResult::frame &&
                       (passThrough ? library.copyFrame(device, frame.data(),
                                                        static_cast<long>(frame.size()), bytes)
                                    : library.GetPixels(device, frame.data(), true, true));
            if (!got && library.isDeviceLost(device)) {
                progress.erase();
                std::fprintf(err, "camtap: %s is lost: it was unplugged or its driver went\n",
                             title.c_str());
                status = exitFailure;
                break;
            }
            if (!got) {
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
                outputName(pattern, collected, path);
                progress.erase();
                bool written =
                    parsed.raw ? writeRawFrame(path, frame, bytes, layout, stream, stop, out, err)
                    : parsed.grey16
                        ? writeGreyFrame(path, frame, layout, stream, stop, out, err)
                        : writeFrame(path, frame, width, height, stream, stop, out, err);
                if (!written) {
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

} // namespace camtap_tool
