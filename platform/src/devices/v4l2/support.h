// What the V4L2 device source decides without a device: which nodes are capture devices and
// what they are called, how a V4L2 format reads as a DirectShow media type, and which of the
// buffers dequeued at one wake-up goes downstream.
#pragma once

#include "graph/media_type.h"
#include "win32/dshow.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// ---- Enumeration ----

// A capture node: video capture (single- or multi-planar) with streaming I/O, and neither a
// touch sensor, an output, a memory-to-memory device nor a metadata-only node.
bool isCaptureNode(std::uint32_t capabilities, std::uint32_t deviceCaps);

struct NodeCapability {
    std::uint32_t capabilities = 0;
    std::uint32_t deviceCaps = 0;
    std::string card;
    std::string busInfo;
};

struct CaptureNode {
    int number = 0;           // N of videoN
    std::string node;         // the device file, e.g. /dev/video3
    std::string sysfsName;    // the node's sysfs "name", e.g. vivid-000-vid-cap
    std::string friendlyName; // the card, with " #2", " #3" for later nodes of the same card
    std::string busInfo;
    std::string stableId; // v4l2:<bus_info>/<sysfs name>; survives renumbering of /dev
};

// QUERYCAP of one device file; nothing when it cannot be opened or asked.
using QueryCapability = std::function<std::optional<NodeCapability>(const std::string& node)>;

// The capture nodes under `sysfsRoot`/class/video4linux, in node-number order, their device
// files under `devRoot`.
std::vector<CaptureNode> scanCaptureNodes(const std::string& sysfsRoot, const std::string& devRoot,
                                          const QueryCapability& query);

// Opens the node non-blocking, asks QUERYCAP and closes it again.
std::optional<NodeCapability> queryNode(const std::string& node);

// ---- Formats ----

// The V4L2 pixel formats the source delivers, with their DirectShow description.
struct PixelLayout {
    std::uint32_t fourcc; // V4L2
    const GUID* subtype;  // DirectShow
    WORD bitCount;        // biBitCount
    DWORD compression;    // biCompression
    int bytesPerPixel;    // of plane 0; 0 for compressed formats
    bool compressed;
};
const PixelLayout* pixelLayout(std::uint32_t fourcc);
// The V4L2 formats a media subtype may stand for, in order of preference (RGB24: BGR24, then
// RGB24, which the source swaps into BGR).
std::vector<std::uint32_t> fourccsFor(const GUID& subtype);

struct FrameFormat {
    std::uint32_t pixelformat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesperline = 0;
    std::uint32_t sizeimage = 0;
    std::uint32_t field = 0; // V4L2_FIELD_*, as the driver reported it
    // Seconds per frame as V4L2 gives it; 0/0 when unknown.
    std::uint32_t intervalNumerator = 0;
    std::uint32_t intervalDenominator = 0;
};

REFERENCE_TIME timePerFrame(std::uint32_t numerator, std::uint32_t denominator);
// FORMAT_VideoInfo. Padded rows widen biWidth to the stride in pixels and set rcSource and
// rcTarget to the visible picture; tight rows leave both rectangles empty. Top-down (negative
// biHeight) for the RGB formats. Empty when the format is not one of pixelLayout's or its stride
// is no whole number of pixels.
MediaType describeFrameFormat(const FrameFormat& format);
// The fewest bytes a whole raw frame of the format occupies (0 for compressed formats).
std::uint32_t wholeFrameBytes(const FrameFormat& format);

// ---- Dequeued buffers ----

struct DequeuedBuffer {
    std::uint32_t index = 0;
    std::uint32_t flags = 0;
    std::uint32_t bytesused = 0;  // including dataOffset (multi-planar)
    std::uint32_t dataOffset = 0; // multi-planar only
    // Bytes mapped for the buffer: a driver that says more were used is not believed.
    std::uint32_t capacity = UINT32_MAX;
    std::uint32_t sequence = 0;
    std::int64_t timestampNs = 0; // CLOCK_MONOTONIC when flags say so
};

struct FrameChoice {
    int deliver = -1; // position in the batch; -1: none (every buffer goes back to the driver)
    bool discontinuity = false;
    std::uint32_t offset = 0; // where the frame starts in the buffer
    long length = 0;          // its bytes
    REFERENCE_TIME start = 0; // relative to the run's start
    REFERENCE_TIME end = 0;
};

// Chooses, among the buffers of one wake-up (in dequeue order), the newest whole frame; the
// others are stale or broken and go back to the driver. One per stream, streaming thread only.
class FrameSelector {
  public:
    // `minimumBytes`: wholeFrameBytes of the format (0: compressed, any non-empty frame will do).
    FrameSelector(std::uint32_t minimumBytes, REFERENCE_TIME frameTime)
        : minimumBytes_(minimumBytes), frameTime_(frameTime) {}

    // A new run from `startNs` (CLOCK_MONOTONIC): its first frame is a discontinuity.
    void restart(std::int64_t startNs);
    // `nowNs` stands in for buffers without a monotonic timestamp.
    FrameChoice choose(const DequeuedBuffer* buffers, std::size_t count, std::int64_t nowNs);
    bool usable(const DequeuedBuffer& buffer) const;

  private:
    const std::uint32_t minimumBytes_;
    const REFERENCE_TIME frameTime_;
    std::int64_t startNs_ = 0;
    std::optional<std::uint32_t> lastDelivered_; // sequence of the last frame sent downstream
};

// ---- Errors ----

// The HRESULT a failed system call with this errno reports.
HRESULT hresultFromErrno(int error);

} // namespace platform
