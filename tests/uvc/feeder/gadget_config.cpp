/*
 * Builds, binds and tears down a USB gadget with one UVC function by writing to configfs. create()
 * makes the tree from the options and leaves it unbound; bind() hands it to the UDC, then learns
 * the interface numbers and the /dev node; unbind() lets go of the UDC and keeps the tree for
 * another bind(); remove() takes the tree down. bind() sets bound_ and unbind() relies on it to
 * know whether there is anything to release.
 */
#include "gadget_config.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace uvc_feeder {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to run right after the failed call, before another call can overwrite it.
std::string reason(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

// configfs attributes take one write(2) each; a short or failed write is the kernel's no.
bool writeAttr(const std::string& path, const std::string& value, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error = reason(path);
        return false;
    }
    const ssize_t n = ::write(fd, value.data(), value.size());
    // close() may change errno, so the write's is kept. A short write sets none, and EIO stands in
    // for it.
    const int saved = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(value.size())) {
        errno = n < 0 ? saved : EIO;
        error = reason(path);
        return false;
    }
    return true;
}

// Yields the first line without its newline; a missing or empty attribute gives false.
bool readAttr(const std::string& path, std::string& value) {
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, value));
}

bool makeDir(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    error = reason(path);
    return false;
}

bool makeLink(const std::string& target, const std::string& link, std::string& error) {
    if (::symlink(target.c_str(), link.c_str()) == 0)
        return true;
    error = reason(link);
    return false;
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Entries of dir that are links or directories (configfs lists attributes as files).
template <typename Each> void eachEntry(const std::string& dir, bool links, Each&& each) {
    // With the error code form, a missing dir gives no entries instead of an exception, so cleanup
    // can walk a half-built tree.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        // symlink_status() does not follow links, so a link to a directory counts as a link:
        // remove() must unlink it, not rmdir it.
        const fs::file_status status = entry.symlink_status(ec);
        if (links ? fs::is_symlink(status) : fs::is_directory(status))
            each(entry.path().string());
    }
}

// The group directory is expected to exist already; create() makes only the formatName() directory
// inside it, as in streaming/uncompressed/yuyv.
const char* formatGroup(PixelKind kind) {
    return kind == PixelKind::Yuyv ? "uncompressed" : "mjpeg";
}

const char* formatName(PixelKind kind) {
    return kind == PixelKind::Yuyv ? "yuyv" : "mjpeg";
}

} // namespace

std::string bmControlsText(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t b : bytes)
        text += std::to_string(b) + "\n";
    return text;
}

GadgetConfig::GadgetConfig(const Options& options, const ControlBank& controls)
    : options_(options), controls_(controls), gadget_(options.configfs + "/" + options.name),
      function_(gadget_ + "/functions/uvc.0") {}

bool GadgetConfig::writeControls(std::string& error) {
    struct Unit {
        Entity entity;
        const char* attr;
    };
    const Unit units[] = {
        {Entity::ProcessingUnit, "/control/processing/default/bmControls"},
        {Entity::CameraTerminal, "/control/terminal/camera/default/bmControls"},
    };
    for (const Unit& unit : units) {
        const std::string path = function_ + unit.attr;
        const std::string wanted = bmControlsText(controls_.bmControls(unit.entity));
        std::string all;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            all += line + "\n";
        // Matching bytes are left unwritten, so a module with read-only bmControls still works
        // when its built-in set is the one wanted.
        if (all == wanted)
            continue;
        std::string why;
        if (!writeAttr(path, wanted, why)) {
            // A module whose bmControls are read-only offers only its built-in controls.
            error = why + " (the UVC function offers only brightness and auto_exposure unless "
                          "its bmControls are writable)";
            return false;
        }
    }
    return true;
}

bool GadgetConfig::create(std::string& error) {
    struct stat st {};
    if (::stat(options_.configfs.c_str(), &st) != 0) {
        error = reason(options_.configfs) + " (configfs mounted, libcomposite loaded?)";
        return false;
    }
    // A gadget of this name left in configfs is taken down first, since mkdir would fail with
    // EEXIST.
    if (::stat(gadget_.c_str(), &st) == 0)
        remove();
    const Options& o = options_;
    const std::string g = gadget_;
    const std::string f = function_;
    // The && chain stops at the first failure and keeps its reason. Order matters: a directory
    // comes before its attributes, because configfs fills it with them on mkdir, and a link comes
    // after the item it points at.
    bool ok =
        makeDir(g, error) && writeAttr(g + "/idVendor", hex(o.vendor), error) &&
        writeAttr(g + "/idProduct", hex(o.product), error) &&
        writeAttr(g + "/bcdDevice", "0x0100", error) && writeAttr(g + "/bcdUSB", "0x0200", error) &&
        // Miscellaneous class with interface association: a video function's pair.
        writeAttr(g + "/bDeviceClass", "0xef", error) &&
        writeAttr(g + "/bDeviceSubClass", "0x02", error) &&
        writeAttr(g + "/bDeviceProtocol", "0x01", error) && makeDir(g + "/strings/0x409", error) &&
        writeAttr(g + "/strings/0x409/manufacturer", o.manufacturer, error) &&
        writeAttr(g + "/strings/0x409/product", o.productName, error) &&
        (o.serial.empty() || writeAttr(g + "/strings/0x409/serialnumber", o.serial, error)) &&
        makeDir(g + "/configs/c.1", error) &&
        writeAttr(g + "/configs/c.1/MaxPower", "100", error) &&
        makeDir(g + "/configs/c.1/strings/0x409", error) &&
        writeAttr(g + "/configs/c.1/strings/0x409/configuration", "UVC", error) &&
        makeDir(f, error) &&
        writeAttr(f + "/streaming_maxpacket", std::to_string(o.maxPacket), error) &&
        writeControls(error) && makeDir(f + "/control/header/h", error) &&
        makeLink(f + "/control/header/h", f + "/control/class/fs/h", error) &&
        makeLink(f + "/control/header/h", f + "/control/class/ss/h", error) &&
        makeDir(f + "/streaming/header/h", error);
    for (std::size_t i = 0; ok && i < o.catalogue.size(); ++i) {
        const Format& format = o.catalogue[i];
        const std::string dir =
            f + "/streaming/" + formatGroup(format.kind) + "/" + formatName(format.kind);
        ok = makeDir(dir, error);
        for (std::size_t j = 0; ok && j < format.frames.size(); ++j) {
            const FrameSize& frame = format.frames[j];
            const std::string fr =
                dir + "/" + std::to_string(frame.width) + "x" + std::to_string(frame.height);
            std::string intervals;
            for (std::uint32_t interval : frame.intervals())
                intervals += std::to_string(interval) + "\n";
            // 16 bits per pixel, used for MJPEG too: 640x480 gives 4915200 bits a frame, 147456000
            // a second at 30 fps. The sum needs 64 bits: 3840x2160 at 30 fps makes 3981312000,
            // past a signed 32-bit int.
            const std::uint64_t bits = static_cast<std::uint64_t>(frame.width) *
                                       static_cast<std::uint64_t>(frame.height) * 16;
            const auto rate = [&](int fps) { return std::to_string(bits * fps); };
            const auto [slow, fast] = std::minmax_element(frame.rates.begin(), frame.rates.end());
            ok = makeDir(fr, error) &&
                 writeAttr(fr + "/wWidth", std::to_string(frame.width), error) &&
                 writeAttr(fr + "/wHeight", std::to_string(frame.height), error) &&
                 writeAttr(fr + "/dwMaxVideoFrameBufferSize",
                           std::to_string(frame.maxFrameBytes(format.kind)), error) &&
                 writeAttr(fr + "/dwFrameInterval", intervals, error) &&
                 writeAttr(fr + "/dwDefaultFrameInterval", std::to_string(frame.defaultInterval()),
                           error) &&
                 writeAttr(fr + "/dwMinBitRate", rate(*slow), error) &&
                 writeAttr(fr + "/dwMaxBitRate", rate(*fast), error);
        }
        ok = ok && makeLink(dir, f + "/streaming/header/h/" + formatName(format.kind), error);
    }
    // Linking the function into the configuration is the last step, when its formats and headers
    // are complete.
    ok = ok && makeLink(f + "/streaming/header/h", f + "/streaming/class/fs/h", error) &&
         makeLink(f + "/streaming/header/h", f + "/streaming/class/hs/h", error) &&
         makeLink(f + "/streaming/header/h", f + "/streaming/class/ss/h", error) &&
         makeLink(f, g + "/configs/c.1/uvc.0", error);
    // remove() keeps its own errors to itself, so error still holds the reason for the failure.
    if (!ok)
        remove();
    return ok;
}

// Looks under the UDC's device for a gadget directory with a video4linux entry; an entry video2
// there becomes /dev/video2, accepted once that path exists. 100 tries, 20 ms apart, make about
// two seconds before it gives up.
bool GadgetConfig::findVideoNode(std::string& error) {
    const std::string device = "/sys/class/udc/" + options_.udc + "/device";
    // The function registers its node while binding; devtmpfs may show it a moment later.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string found;
        eachEntry(device, false, [&](const std::string& path) {
            if (fs::path(path).filename().string().starts_with("gadget"))
                eachEntry(path + "/video4linux", false, [&](const std::string& node) {
                    found = "/dev/" + fs::path(node).filename().string();
                });
        });
        struct stat st {};
        if (!found.empty() && ::stat(found.c_str(), &st) == 0) {
            videoNode_ = found;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = device + ": no gadget video4linux node after binding";
    return false;
}

bool GadgetConfig::bind(std::string& error) {
    // The kernel says only EBUSY for a UDC it does not have.
    const std::string udc = "/sys/class/udc/" + options_.udc;
    struct stat st {};
    if (::stat(udc.c_str(), &st) != 0) {
        error = reason(udc) + " (no such UDC)";
        return false;
    }
    if (!writeAttr(gadget_ + "/UDC", options_.udc, error))
        return false;
    // Set as soon as the UDC write succeeds: when a later step here fails, unbind() still sees a
    // bound gadget and releases it.
    bound_ = true;
    std::string control, streaming;
    // The interface numbers are settled by binding, so they are read after it, and again on each
    // bind.
    if (!readAttr(function_ + "/control/bInterfaceNumber", control) ||
        !readAttr(function_ + "/streaming/bInterfaceNumber", streaming)) {
        error = function_ + ": interface numbers unreadable after binding";
        return false;
    }
    controlInterface_ = static_cast<std::uint8_t>(std::stoi(control));
    streamingInterface_ = static_cast<std::uint8_t>(std::stoi(streaming));
    return findVideoNode(error);
}

bool GadgetConfig::unbind(std::string& error) {
    // The node name is dropped even when the write below fails; bound_ stays true then, so
    // unbind() can be called again.
    videoNode_.clear();
    if (!bound_)
        return true;
    // An empty line: writing nothing at all is not a write configfs sees.
    if (!writeAttr(gadget_ + "/UDC", "\n", error))
        return false;
    bound_ = false;
    return true;
}

// Undoes create() from the outside in: links go before the items they point at, and children
// before parents, since configfs refuses to remove an item still linked or filled. Failed steps
// are ignored, which lets it run on a partial tree. Attribute files need no unlink; they go with
// their directory.
void GadgetConfig::remove() {
    std::string ignored;
    // Written without asking bound_, which is false for a gadget left by an earlier process that
    // may still hold the UDC.
    writeAttr(gadget_ + "/UDC", "\n", ignored);
    bound_ = false;
    const std::string f = function_;
    eachEntry(gadget_ + "/configs", false, [&](const std::string& config) {
        eachEntry(config, true, [&](const std::string& link) { ::unlink(link.c_str()); });
        eachEntry(config + "/strings", false,
                  [&](const std::string& lang) { ::rmdir(lang.c_str()); });
        ::rmdir(config.c_str());
    });
    eachEntry(gadget_ + "/functions", false, [&](const std::string& function) {
        // These are the class directories create() links into; a link added there has to be listed
        // here too, or the header stays in use and its rmdir fails.
        for (const char* cls : {"/streaming/class/fs", "/streaming/class/hs", "/streaming/class/ss",
                                "/control/class/fs", "/control/class/ss"})
            eachEntry(function + cls, true, [&](const std::string& l) { ::unlink(l.c_str()); });
        // The header's links to the formats go first, which frees the format directories removed
        // next.
        eachEntry(function + "/streaming/header", false, [&](const std::string& header) {
            eachEntry(header, true, [&](const std::string& l) { ::unlink(l.c_str()); });
            ::rmdir(header.c_str());
        });
        for (const char* group : {"/streaming/uncompressed", "/streaming/mjpeg"})
            eachEntry(function + group, false, [&](const std::string& format) {
                eachEntry(format, false, [&](const std::string& fr) { ::rmdir(fr.c_str()); });
                ::rmdir(format.c_str());
            });
        eachEntry(function + "/control/header", false,
                  [&](const std::string& header) { ::rmdir(header.c_str()); });
        ::rmdir(function.c_str());
    });
    eachEntry(gadget_ + "/strings", false, [&](const std::string& lang) { ::rmdir(lang.c_str()); });
    ::rmdir(gadget_.c_str());
}

} // namespace uvc_feeder
