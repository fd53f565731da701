// Numbered test pictures as JPEGs of every chroma subsampling webcams send, the variants
// devices produce (no Huffman tables, bytes after the end marker, cut short, damaged), and
// libjpeg-turbo's own decode of them as the reference a decoded frame must equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jpegsamples {

enum class Sampling { s422, s420, s444, grey };
const char* samplingName(Sampling sampling);

// A picture that differs from frame to frame: colour gradients over the whole frame and
// `number` in 16 black or white blocks across the top, encoded with the standard Huffman
// tables (as a webcam does).
std::vector<std::uint8_t> numberedJpeg(int width, int height, Sampling sampling,
                                       std::uint32_t number, int quality = 85);

// The same JPEG without its DHT segments: the decoder must use the standard tables.
std::vector<std::uint8_t> withoutHuffmanTables(const std::vector<std::uint8_t>& jpeg);
// Whether the JPEG has a DHT segment before its scan.
bool hasHuffmanTables(const std::vector<std::uint8_t>& jpeg);

// The JPEG followed by `count` bytes of an older, longer frame, as a driver leaves them.
std::vector<std::uint8_t> withStaleTail(const std::vector<std::uint8_t>& jpeg,
                                        const std::vector<std::uint8_t>& older, std::size_t count);
// Cut before its end-of-image marker, at `fraction` of its length.
std::vector<std::uint8_t> truncated(const std::vector<std::uint8_t>& jpeg, double fraction);
// Entropy-coded data overwritten in the middle with a marker that is no restart marker.
std::vector<std::uint8_t> corrupted(const std::vector<std::uint8_t>& jpeg);

// Header damage a camera's broken frame carries while its start and end markers stay.
enum class HeaderDamage {
    huffmanTable,  // a DHT whose code counts add up to more than 256
    quantTable,    // a DQT naming table 7
    scanHeader,    // an SOS naming a component the frame does not have
    emptyImage,    // an SOF of height 0
    scanComponents // an SOS with no component
};
const char* damageName(HeaderDamage damage);
// The JPEG with that damage; empty when it has no such segment.
std::vector<std::uint8_t> withHeaderDamage(const std::vector<std::uint8_t>& jpeg,
                                           HeaderDamage damage);
// The length of everything before the entropy-coded data (SOI to the end of SOS); 0 if none.
std::size_t headerLength(const std::vector<std::uint8_t>& jpeg);

// tjDecompress2 of the JPEG into 24-bit pixels as camTap hands them out: blue-green-red with
// the bottom row first, red-green-blue when `swapRedBlue`, the top row first when `flipRows`.
// Empty when libjpeg-turbo refuses it or warns.
std::vector<std::uint8_t> referenceDecode(const std::vector<std::uint8_t>& jpeg, bool swapRedBlue,
                                          bool flipRows);

// What a fresh libjpeg-turbo handle says when it refuses the JPEG at that size; empty when it
// decodes it.
std::string referenceError(const std::vector<std::uint8_t>& jpeg, int width, int height);

// Width and height from the JPEG's header.
std::optional<std::pair<int, int>> jpegSize(const std::vector<std::uint8_t>& jpeg);

std::vector<std::uint8_t> readFile(const std::string& path);
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

} // namespace jpegsamples
