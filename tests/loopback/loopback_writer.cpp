// Feeds JPEG files (or numbered pictures it makes) through the output side of a v4l2loopback
// node at a steady rate, one write() per frame, as a virtual camera's producer does.
//
// Usage: loopback_writer -d /dev/videoN [-r FPS] [-n FRAMES] [-p PICTURES] [-s WxH]
//                        [-q QUALITY] [--sampling 422|420|444|grey] [--no-huffman-tables]
//                        [FILE.jpg...]
// The files (or, without files, PICTURES numbered pictures of WxH: default 30 of 1280x720) are
// written in order, again and again, FPS a second (default 15), until FRAMES frames are out
// (default: until stopped by SIGINT or SIGTERM). Then it says on stderr how many it wrote.
#include "jpegSamples.h"
#include "loopback.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopped = 0;

int usage() {
    std::fprintf(stderr, "usage: loopback_writer -d /dev/videoN [-r FPS] [-n FRAMES] [-s WxH] "
                         "[-q QUALITY] [--sampling 422|420|444|grey] [--no-huffman-tables] "
                         "[FILE.jpg...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string device;
    int fps = 15, frames = 0, pictures = 30, width = 1280, height = 720, quality = 85;
    bool tables = true;
    jpegsamples::Sampling sampling = jpegsamples::Sampling::s422;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "-d" && (v = value()))
            device = v;
        else if (arg == "-r" && (v = value()))
            fps = std::atoi(v);
        else if (arg == "-n" && (v = value()))
            frames = std::atoi(v);
        else if (arg == "-p" && (v = value()))
            pictures = std::atoi(v);
        else if (arg == "-q" && (v = value()))
            quality = std::atoi(v);
        else if (arg == "-s" && (v = value())) {
            if (std::sscanf(v, "%dx%d", &width, &height) != 2)
                return usage();
        } else if (arg == "--sampling" && (v = value())) {
            std::string s = v;
            sampling = s == "420"    ? jpegsamples::Sampling::s420
                       : s == "444"  ? jpegsamples::Sampling::s444
                       : s == "grey" ? jpegsamples::Sampling::grey
                                     : jpegsamples::Sampling::s422;
        } else if (arg == "--no-huffman-tables")
            tables = false;
        else if (!arg.empty() && arg[0] != '-')
            files.push_back(arg);
        else
            return usage();
    }
    if (device.empty() || fps <= 0 || width <= 0 || height <= 0 || pictures <= 0 || frames < 0)
        return usage();

    std::vector<std::vector<std::uint8_t>> jpegs;
    for (const std::string& file : files) {
        jpegs.push_back(jpegsamples::readFile(file));
        auto size = jpegsamples::jpegSize(jpegs.back());
        if (!size) {
            std::fprintf(stderr, "loopback_writer: %s is no JPEG\n", file.c_str());
            return 1;
        }
        if (jpegs.size() == 1) {
            width = size->first;
            height = size->second;
        }
    }
    const bool generate = jpegs.empty();
    for (int n = 1; generate && n <= pictures; ++n) {
        std::vector<std::uint8_t> jpeg = jpegsamples::numberedJpeg(
            width, height, sampling, static_cast<std::uint32_t>(n), quality);
        jpegs.push_back(tables ? jpeg : jpegsamples::withoutHuffmanTables(jpeg));
    }
    loopback::Writer writer;
    std::string error;
    if (!writer.open(device, width, height, fps, &error)) {
        std::fprintf(stderr, "loopback_writer: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGINT, [](int) { stopped = 1; });
    std::signal(SIGTERM, [](int) { stopped = 1; });
    loopback::Feeder feeder(writer, std::move(jpegs), fps, -1);
    feeder.start();
    while (!stopped && (frames == 0 || feeder.written() < static_cast<std::size_t>(frames)))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    feeder.stop();
    std::fprintf(stderr, "loopback_writer: wrote %zu frames of %dx%d to %s\n", feeder.written(),
                 width, height, device.c_str());
    return 0;
}
