/*
 * Runs one camtap command from its command line to its exit status. A bad command line, help and
 * version are answered from the texts here, before the library is touched. For the other commands
 * run sets the library's verbose, moves the C library's stdout aside if its lines would mix with
 * the picture, creates the camTap object and calls the function in the command's entry. Both
 * settings are global to the process and are put back by destructors, so calls of run must not
 * overlap.
 */
#include "camtapTool.h"

#include "camTap.h"
#include "commands.h"
#include "outputFile.h"

#include <cstdio>

#ifndef CAMTAP_VERSION
// Used when the build does not define the version; --version then prints "camtap unknown".
#define CAMTAP_VERSION "unknown"
#endif

namespace camtap_tool {

// run prints this after a parse error and ahead of helpText. It is text only: what is accepted is
// decided by parseArguments and the command entries, so a new option has to be added there as
// well.
const char* const usageText =
    "usage: camtap [-v] list\n"
    "       camtap [-v] grab [-d DEVICE] [-n COUNT] [-o FILE]\n"
    "                   [--size WxH] [--fps N] [--format FOURCC] [--raw]\n"
    "                   [--output-format RGB|GREY16] [--decode accurate|fast]\n"
    "       camtap [-v] formats [-d DEVICE]\n"
    "       camtap [-v] settings [-d DEVICE]\n"
    "       camtap [-v] controls [-d DEVICE]\n"
    "       camtap [-v] set [-d DEVICE] NAME=VALUE|NAME=auto ...\n"
    "       camtap [-v] watch\n"
    "       camtap help | --help | --version\n";

namespace {

// Starts with an empty line because it follows usageText directly. It contains %d, so it has to be
// printed through %s and not used as a format.
const char* const helpText =
    "\n"
    "Commands:\n"
    "  list      the video capture devices: index, name, device node, device path, id (with\n"
    "            a USB device's vendor:product and serial), formats\n"
    "  grab      collect COUNT frames from the device and write the last one as a PNG (RGB,\n"
    "            top row first) to FILE; with %d in FILE every frame is written, numbered\n"
    "            from 1\n"
    "  formats   the device's modes: each format, its sizes, and the rates of each size\n"
    "  settings  open the device's settings window; returns when it is closed\n"
    "  controls  the device's controls: name, kind, range, step, default, value, automatic\n"
    "            setting and flags; exposure in log2 seconds (the driver's unit beside it)\n"
    "  set       set controls in the order given: NAME=VALUE for a manual value (automatic\n"
    "            is switched off first), NAME=auto for the automatic setting; prints what\n"
    "            the device then reports. Unknown names change nothing; a value outside the\n"
    "            range is refused, one off the step rounded by the device\n"
    "  watch     devices as they arrive and go, a line each (arrived: or removed:, then the\n"
    "            name, id and device node), after a line for each device present; ends at\n"
    "            SIGINT or SIGTERM with status 0\n"
    "  help      this text\n"
    "\n"
    "Options:\n"
    "  -d DEVICE   the device: its index as `camtap list` shows it (default 0), its id, its\n"
    "              device node (/dev/video0), its device path or its name (the first of\n"
    "              that name); the library opens devices 0 to 19 only\n"
    "  -n COUNT    number of frames to collect (default 1)\n"
    "  --size WxH  the frame size to ask the device for (e.g. 1280x720); it gives the\n"
    "              nearest it offers\n"
    "  --fps N     the frame rate to ask for (e.g. 30 or 7.5); it gives the nearest it offers\n"
    "              at that size\n"
    "  --format FOURCC\n"
    "              the pixel format, which the device must offer: YUYV (YUY2), UYVY, MJPG,\n"
    "              NV12, YU12 (I420), GREY (Y800), Y10, Y12, Y16, RGB3 or BGR3 (RGB24);\n"
    "              without it the format that reaches the rate with the least work\n"
    "  --raw       write each frame as the device sent it, exactly its bytes (a JPEG for\n"
    "              MJPG) to FILE of any name (default frame.jpg for MJPG, else frame.raw);\n"
    "              its format, size and stride go in a line to standard error\n"
    "  --output-format GREY16\n"
    "              a grey device's values as they come, in a 16-bit grey PNG\n"
    "  --decode accurate|fast\n"
    "              MJPEG decode: libjpeg-turbo's defaults (accurate, the default) or its\n"
    "              fast IDCT and upsampling\n"
    "  -o FILE     output file, PNG only: a name ending in .png or without an extension,\n"
    "              such as /dev/stdout (default frame.png). A file is replaced only by a\n"
    "              complete picture; the 'wrote' line goes to standard error when the\n"
    "              picture goes to standard output\n"
    "  -v          show the library's own messages\n"
    "  -h, --help  this text\n"
    "\n"
    "SIGINT or SIGTERM stops a grab between frames: the device is closed, and files already\n"
    "written stay, the one being written is completed or left as it was.\n"
    "Exit status: 0 done, 1 the device is missing, busy or failed, or a control is unknown or\n"
    "refused its value, 2 usage error, 128 + the signal's number after a signal.\n"
    "Without a camera: CAMTAP_VIRTUAL_CAMERAS=2 camtap list\n";

// The library's `verbose` as the command line asks, restored when the command ends.
class verboseSetting {
  public:
    // The old value is saved in the initializer, before the body overwrites it.
    explicit verboseSetting(bool on) : saved_(verbose) { verbose = on; }
    ~verboseSetting() { verbose = saved_; }
    verboseSetting(const verboseSetting&) = delete;
    verboseSetting& operator=(const verboseSetting&) = delete;

  private:
    bool saved_;
};

// With -v the library prints on standard output; when the picture goes to the same file, the
// library's lines go to standard error for the grab. The C library's `stdout` is what the
// library's printf writes to, and the GNU C library lets a program set it; standard output's
// descriptor stays as it is, so /dev/stdout still names the picture's file.
class libraryLinesAside {
  public:
    // saved_ is null when nothing is moved, which tells the destructor to leave stdout alone.
    libraryLinesAside(bool moved, std::FILE* err) : saved_(moved ? stdout : nullptr) {
        if (moved) {
            // Flushes the old stream while stdout still names it, so that earlier text goes out
            // ahead of the picture.
            std::fflush(stdout);
            stdout = err;
        }
    }
    ~libraryLinesAside() {
        if (saved_) {
            // Here stdout is still err: the library's last lines are flushed there before the
            // stream is put back.
            std::fflush(stdout);
            stdout = saved_;
        }
    }
    libraryLinesAside(const libraryLinesAside&) = delete;
    libraryLinesAside& operator=(const libraryLinesAside&) = delete;

  private:
    std::FILE* saved_; // standard output's stream while the library's lines go elsewhere
};

} // namespace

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
    // The order of quiet, aside and library matters. They are destroyed in reverse, so library
    // goes first, while verbose and the moved stdout still hold for anything it prints; and the
    // banner from its constructor already goes to the right stream.
    verboseSetting quiet(parsed.verbose);
    std::string firstName;
    // The result can be ignored, as parseOutput has already refused a bad pattern given with -o.
    // The 1 here is the frame number; in namesOpenFile below it is standard output's descriptor.
    outputName(parsed.output, 1, firstName);
    libraryLinesAside aside(
        parsed.what == command::grab && parsed.verbose && namesOpenFile(firstName, 1), err);
    camTap library; // COM for this thread; the banner with -v
    const commandEntry* entry = commandEntryOf(parsed.what);
    // A command without an entry or without a function counts as a failure.
    int status = entry && entry->run ? entry->run(library, parsed, out, err) : exitFailure;
    // If the lines were moved, stdout is err at this point. out is flushed by itself, as the
    // caller may pass another stream.
    std::fflush(stdout); // the library's messages, before the caller goes on
    std::fflush(out);
    return status;
}

} // namespace camtap_tool
