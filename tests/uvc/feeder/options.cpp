/*
 * Turns the argument list into an Options value, or into a help request or the first error met.
 * Options are read in one pass from left to right, with numbers, modes and control lists checked
 * as they appear; what must be present is checked only after the pass. Nothing is printed here:
 * the caller decides what to do with help and error.
 */
#include "options.h"

#include <charconv>

#include "controls.h"

namespace uvc_feeder {

namespace {

// Reads decimal, or hexadecimal after 0x: "0x10" is 16 and "010" is 10. Both ends of the range are
// allowed. value may have been changed even when the result is false, so use it only after true.
bool parseNumber(const std::string& text, long min, long max, long& value) {
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        // from_chars does not take a 0x prefix even in base 16, so it is cut off first. A bare
        // "0x" leaves no digits and fails.
        digits.remove_prefix(2);
    }
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    return ec == std::errc() && ptr == end && !digits.empty() && value >= min && value <= max;
}

} // namespace

// The defaults named in this text are written out by hand and have to be changed along with those
// in Options.
const char* usageText() {
    return "Plays one USB camera through the kernel's UVC gadget function: creates the gadget in\n"
           "configfs, binds it to a UDC, answers the host's class requests and streams a known\n"
           "pattern with the frame number in it.\n"
           "\n"
           "Usage: uvc_feeder --udc UDC --name NAME --mode FORMAT:WxH@FPS[,FPS...] [options]\n"
           "  --udc UDC               the UDC to bind to (e.g. dummy_udc.0)\n"
           "  --name NAME             the gadget's directory in configfs\n"
           "  --vendor ID --product ID  USB ids (default 0x1d6b 0x0102)\n"
           "  --serial S              serial number string (default none)\n"
           "  --manufacturer S --product-name S  the USB strings\n"
           "  --mode FORMAT:WxH@FPS[,FPS...]  YUYV or MJPG; repeat for more; the first rate\n"
           "                          is the size's default\n"
           "  --controls LIST         comma list of brightness, contrast, saturation, hue, gain,\n"
           "                          power_line_frequency, auto_exposure, exposure_time\n"
           "                          (default brightness,auto_exposure)\n"
           "  --ready FILE            write 'ready NODE' there once serving\n"
           "  --control FIFO          commands, one a line: unplug, plug, fault error-bit N,\n"
           "                          fault short N, fault truncate-jpeg N, fault stall MS,\n"
           "                          fault stall-control NAME, fault clear\n"
           "  --log FILE              events appended, one a line\n"
           "  --log-frames            log every frame, not one a second\n"
           "  --maxpacket BYTES       the streaming endpoint's packet size (default 3072)\n"
           "  --configfs DIR          configfs's usb_gadget folder\n"
           "                          (default /sys/kernel/config/usb_gadget)\n"
           "Runs until SIGTERM or SIGINT, then unbinds, removes the gadget and exits 0.\n";
}

// A repeated option replaces its earlier value, except --mode, which adds to the catalogue each
// time.
ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    Options& o = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            // Returns at once, so help works without the required options and whatever follows it
            // is not looked at. An error earlier on the line still wins, because parsing has
            // stopped there.
            parsed.help = true;
            return parsed;
        }
        if (arg == "--log-frames") {
            o.logFrames = true;
            continue;
        }
        // From here on each option takes a value, so flags without one must be handled above this
        // check.
        if (i + 1 >= args.size()) {
            parsed.error = arg.starts_with("--") ? arg + " needs a value" : "unknown option " + arg;
            return parsed;
        }
        // Takes the next argument whatever it looks like: "--name --udc" sets the name to "--udc".
        const std::string& value = args[++i];
        long number = 0;
        if (arg == "--udc")
            o.udc = value;
        else if (arg == "--name")
            o.name = value;
        else if (arg == "--vendor" || arg == "--product") {
            if (!parseNumber(value, 0, 0xffff, number)) {
                parsed.error = arg + " must be a 16-bit number";
                return parsed;
            }
            (arg == "--vendor" ? o.vendor : o.product) = static_cast<std::uint16_t>(number);
        } else if (arg == "--serial")
            o.serial = value;
        else if (arg == "--manufacturer")
            o.manufacturer = value;
        else if (arg == "--product-name")
            o.productName = value;
        else if (arg == "--mode") {
            // addMode() has already put its reason into parsed.error, and clears it on success.
            if (!addMode(o.catalogue, value, parsed.error))
                return parsed;
        } else if (arg == "--controls") {
            // This bank exists only to test the list and is dropped afterwards; the options keep
            // the text itself.
            ControlBank check;
            if (!check.declare(value, parsed.error)) {
                parsed.error = "--controls: " + parsed.error;
                return parsed;
            }
            o.controls = value;
        } else if (arg == "--ready")
            o.readyFile = value;
        else if (arg == "--control")
            o.controlFifo = value;
        else if (arg == "--log")
            o.logFile = value;
        else if (arg == "--maxpacket") {
            // The limit keeps the value well within int for the cast below.
            if (!parseNumber(value, 1, 3072, number)) {
                parsed.error = "--maxpacket must be 1..3072";
                return parsed;
            }
            o.maxPacket = static_cast<int>(number);
        } else if (arg == "--configfs")
            o.configfs = value;
        else {
            parsed.error = "unknown option " + arg;
            return parsed;
        }
    }
    // Checked after the loop because the options may come in any order. The name becomes one
    // directory under the configfs folder, so "a/b", "." or ".." would point to some other place
    // than a new entry there.
    if (o.udc.empty() || o.name.empty() || o.catalogue.empty())
        parsed.error = "--udc, --name and at least one --mode are needed";
    else if (o.name.find('/') != std::string::npos || o.name == "." || o.name == "..")
        parsed.error = "--name must be a plain directory name";
    return parsed;
}

} // namespace uvc_feeder
