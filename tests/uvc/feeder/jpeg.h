// JPEGs of the pattern, made with TurboJPEG: the same bytes for the same frame, and JPEGs cut
// short for the truncation fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvc_feeder {

constexpr int kJpegQuality = 90;

class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // A baseline 4:2:2 JPEG of a YUYV picture, its samples taken as they are (no colour
    // conversion); false with TurboJPEG's reason.
    bool encodeYuyv(const std::uint8_t* yuyv, int width, int height, std::vector<std::uint8_t>& out,
                    std::string& error);

  private:
    void* handle_ = nullptr;
    std::vector<std::uint8_t> planes_;
};

// The first half of a JPEG: no end-of-image marker, the scan cut in the middle.
std::size_t truncatedJpegLength(std::size_t length);
bool endsWithEoi(const std::uint8_t* data, std::size_t length);

} // namespace uvc_feeder
