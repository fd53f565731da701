/*
 * Builds the one-line messages that tell a user why a V4L2 device failed and what to try.
 * faultLine is the general entry: for EBUSY it looks up the holders through programsUsing and
 * hands them to busyLine, and for other errors it appends the system's text. bandwidthLine and
 * glitchLine word two USB faults from the values passed in. The message functions return text
 * ending in a newline and print nothing themselves, and no state is kept between calls.
 */
#include "devices/v4l2/fault_lines.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace platform {

namespace {

// The name an application knows the format by, as camTap's lists give it.
std::string formatText(std::uint32_t fourcc) {
    // V4L2 spells these four codes differently (YUYV, YU12, GREY, JPEG), so they are translated;
    // other codes are spelled from their own bytes below.
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
        return "YUY2";
    case V4L2_PIX_FMT_YUV420:
        return "I420";
    case V4L2_PIX_FMT_GREY:
        return "Y800";
    case V4L2_PIX_FMT_JPEG:
        return "MJPG";
    default:
        break;
    }
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i) {
        // The first letter sits in the lowest byte. A big-endian code has its top bit set, so the
        // last byte of Y16_BE is unprintable and the text becomes "Y16?".
        char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        text[static_cast<size_t>(i)] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

std::string rateText(double fps) {
    char text[32];
    // Two decimals keep fractional rates readable: 30000/1001 prints as 29.97, while %g leaves a
    // plain 30 without trailing zeros.
    std::snprintf(text, sizeof text, "%g", std::round(fps * 100) / 100);
    return text;
}

} // namespace

std::string bandwidthLine(const std::string& device, const std::string& node,
                          const FrameFormat& format) {
    const bool compressed =
        format.pixelformat == V4L2_PIX_FMT_MJPEG || format.pixelformat == V4L2_PIX_FMT_JPEG;
    std::string mode = std::to_string(format.width) + " x " + std::to_string(format.height) + " " +
                       formatText(format.pixelformat);
    std::string figure;
    // A zero on either side means the interval is unknown: nothing is divided, and the line
    // carries neither rate nor figure.
    if (format.intervalNumerator && format.intervalDenominator) {
        double fps = static_cast<double>(format.intervalDenominator) / format.intervalNumerator;
        // The whole frame, every plane and padding included.
        std::uint64_t bytes = format.sizeimage != 0
                                  ? format.sizeimage
                                  : std::uint64_t(format.bytesperline) * format.height;
        // For YUYV at 1280 x 720 and 30 fps, 1843200 bytes * 8 * 30 gives about 442 Mbit/s.
        double mbits = static_cast<double>(bytes) * 8 * fps / 1e6;
        mode += " at " + rateText(fps) + " fps";
        figure =
            ", about " + std::to_string(static_cast<long long>(std::llround(mbits))) + " Mbit/s";
    }
    std::string advice = compressed ? "choose a lower rate or size, or another USB controller"
                                    : "choose MJPG or a lower rate or size, or another USB "
                                      "controller";
    return "camTap platform: " + device + " (" + node + "): not enough USB bandwidth for " + mode +
           figure + ": " + advice + "\n";
}

std::vector<Holder> programsUsing(const std::string& node, const std::string& procRoot,
                                  pid_t self) {
    std::vector<Holder> holders;
    std::error_code error;
    // The fd links under /proc name the resolved file, so a node given through a symlink must be
    // resolved first or it would match nothing.
    std::filesystem::path wanted = std::filesystem::weakly_canonical(node, error);
    if (error)
        wanted = node;
    for (const auto& entry : std::filesystem::directory_iterator(procRoot, error)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        long pid = std::strtol(name.c_str(), &end, 10);
        // Processes are the entries with wholly numeric names; for one such as "meminfo" the parse
        // stops before the terminator and the entry is skipped.
        if (name.empty() || *end != '\0' || pid <= 0 || pid == self)
            continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fdError)) {
            std::error_code linkError;
            std::filesystem::path target = std::filesystem::read_symlink(fd.path(), linkError);
            if (!linkError && target == wanted) {
                std::string program;
                std::ifstream(entry.path() / "comm") >> program;
                holders.push_back({static_cast<pid_t>(pid), program});
                // One match is enough: a program that has the node open several times is listed
                // once.
                break;
            }
        }
    }
    std::sort(holders.begin(), holders.end(),
              [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return holders;
}

std::string busyLine(const std::string& device, const std::string& node, const char* call,
                     const std::vector<Holder>& holders) {
    std::string who = "another program holds the device, close it";
    if (!holders.empty()) {
        who.clear();
        // Three holders read "a (pid 1), b (pid 2) and c (pid 3)".
        for (size_t i = 0; i < holders.size(); ++i) {
            if (i > 0)
                who += i + 1 == holders.size() ? " and " : ", ";
            who += holders[i].program + " (pid " + std::to_string(holders[i].pid) + ")";
        }
        who += holders.size() > 1 ? " hold the device, close them" : " holds the device, close it";
    }
    // The reason last, as every other line of the platform ends.
    return "camTap platform: " + device + " (" + node + "): " + call + ": " + who +
           " and try again: Device or resource busy\n";
}

std::string glitchLine(const std::string& device, const std::string& node, int times, int error) {
    return "camTap platform: " + device + " (" + node + "): VIDIOC_DQBUF failed " +
           std::to_string(times) + " times in a row (" + std::strerror(error) +
           "): the USB link is failing; try another cable or port, or a powered hub; restarting "
           "the stream\n";
}

std::string faultLine(const std::string& device, const std::string& node, const char* what,
                      int error) {
    // /proc is searched for this error alone. This process is left out because it may have the
    // node open itself, and the advice is to close other programs.
    if (error == EBUSY)
        return busyLine(device, node, what, programsUsing(node, "/proc", ::getpid()));
    return "camTap platform: " + device + " (" + node + "): " + what + ": " + std::strerror(error) +
           "\n";
}

} // namespace platform
