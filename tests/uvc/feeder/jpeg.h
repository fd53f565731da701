// JPEGs of the pattern, made with libjpeg-turbo: the same bytes for the same frame, a restart
// marker after every row of blocks so that the rows that change from frame to frame (the bands
// at the top) can be encoded alone, and JPEGs cut short for the truncation fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uvc_feeder {

constexpr int kJpegQuality = 90;
constexpr int kJpegBlockRows = 8; // picture rows per row of blocks (4:2:2: 16x8 pixels each)

class JpegEncoder {
  public:
    // A baseline 4:2:2 JPEG of a YUYV picture, its samples taken as they are (no colour
    // conversion), standard Huffman tables, a restart marker after each row of blocks; false
    // with libjpeg's reason.
    bool encodeYuyv(const std::uint8_t* yuyv, int width, int height, std::vector<std::uint8_t>& out,
                    std::string& error);

    // The same bytes as encodeYuyv(yuyv), made by encoding only the first `rows` picture rows:
    // `base` is this encoder's JPEG of a picture of the same size that differs from yuyv in
    // those rows alone.
    bool encodeTopRows(const std::uint8_t* yuyv, int width, int height, int rows,
                       const std::vector<std::uint8_t>& base, std::vector<std::uint8_t>& out,
                       std::string& error);

  private:
    std::vector<std::uint8_t> planes_;
    std::vector<std::uint8_t> top_;
};

// Where a JPEG's entropy-coded data starts, its restart markers and its end marker.
struct JpegScan {
    std::size_t start = 0;
    std::vector<std::size_t> restarts; // offsets of the FF Dn markers
    std::size_t end = 0;               // offset of FF D9
};
bool parseJpegScan(const std::vector<std::uint8_t>& jpeg, JpegScan& scan);

// The first half of a JPEG: no end-of-image marker, the scan cut in the middle.
std::size_t truncatedJpegLength(std::size_t length);
bool endsWithEoi(const std::uint8_t* data, std::size_t length);

} // namespace uvc_feeder
