// A slot's output settings and the layout of frames passed through as the device sends them.
#include "frameOutput.h"

#include "captureDevice.h"
#include "modeChoice.h"
#include "videoFormat.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// A compressed frame of a device that names no size for it: more room than any JPEG of the
// picture takes at a camera's quality.
long compressedRoom(long long width, long long height) {
    // The product is taken in 64 bits and capped, since long has 32 bits on Windows. A 1920 by
    // 1080 picture gets 6220800 + 65536 = 6286336 bytes.
    long long room = width * height * 3 + 65536;
    return room > INT_MAX ? INT_MAX : static_cast<long>(room);
}

} // namespace

// Works out every size in locals first; each return of false stands before the first write to
// layout, so a refused type leaves the caller's values alone.
bool passThroughLayout(const AM_MEDIA_TYPE* mediaType, frameLayout& layout, long* shortest) {
    int codedWidth = 0;
    int rows = 0;
    bool topDown = false;
    if (!mediaType || !readVideoFormatSize(mediaType, &codedWidth, &rows, &topDown) ||
        codedWidth <= 0 || rows <= 0) {
        return false;
    }
    unsigned long format = formatOfSubtype(mediaType->subtype);
    if (format == 0) {
        return false;
    }
    const VIDEOINFOHEADER* info = nullptr;
    if (mediaType->formattype == FORMAT_VideoInfo) {
        info = reinterpret_cast<const VIDEOINFOHEADER*>(mediaType->pbFormat);
    }
    // Anything but FORMAT_VideoInfo is read as a VIDEOINFOHEADER2 here, which relies on
    // readVideoFormatSize having turned other format blocks away.
    const BITMAPINFOHEADER& header =
        mediaType->formattype == FORMAT_VideoInfo
            ? info->bmiHeader
            : reinterpret_cast<const VIDEOINFOHEADER2*>(mediaType->pbFormat)->bmiHeader;
    const RECT& visible =
        mediaType->formattype == FORMAT_VideoInfo
            ? info->rcSource
            : reinterpret_cast<const VIDEOINFOHEADER2*>(mediaType->pbFormat)->rcSource;
    // Padded rows: biWidth is the stride in pixels, rcSource the picture.
    int width = codedWidth;
    int height = rows;
    // An empty rcSource, or one wider than the coded rows, leaves the coded size standing. With
    // 1936 coded pixels and a right edge of 1920, the width becomes 1920 while the stride still
    // covers 1936.
    if (visible.right > visible.left && visible.right <= codedWidth && visible.left == 0) {
        width = visible.right;
        if (visible.bottom > 0 && visible.bottom <= rows) {
            height = visible.bottom;
        }
    }

    long long w = codedWidth;
    long long h = height;
    long long stride = 0;
    long long whole = 0;
    int depth = greyDepth(format);
    if (format == CAMTAP_FOURCC('Y', 'U', 'Y', '2') ||
        format == CAMTAP_FOURCC('U', 'Y', 'V', 'Y')) {
        // Two pixels share four bytes, so an odd width rounds up to a whole pair: 5 pixels take 12
        // bytes.
        stride = (w + 1) / 2 * 4;
        whole = stride * h;
    } else if (format == CAMTAP_FOURCC('N', 'V', '1', '2')) {
        // The interleaved chroma plane has rows as long as the luma rows and half as many, rounded
        // up. 640 by 480 gives 307200 + 153600 = 460800 bytes.
        stride = w + (w & 1);
        whole = stride * h + stride * ((h + 1) / 2);
    } else if (format == CAMTAP_FOURCC('I', '4', '2', '0')) {
        // The stride is that of the luma plane; each of the two chroma planes has rows of half
        // that, rounded up.
        stride = w;
        whole = stride * h + 2 * ((stride + 1) / 2) * ((h + 1) / 2);
    } else if (format == CAMTAP_FOURCC('B', 'G', 'R', '3')) {
        stride = w * 3;
        whole = stride * h;
    } else if (depth == 8) {
        stride = w;
        whole = stride * h;
    } else if (depth > 8) {
        // Grey deeper than 8 bits takes two bytes a pixel, whatever the exact depth.
        stride = w * 2;
        whole = stride * h;
    }
    long long most = whole;
    if (header.biSizeImage > most) {
        most = header.biSizeImage;
    }
    // Both are zero only for a format without a computed size whose header names none either; a
    // size in the header is taken before the estimate.
    if (whole == 0 && most == 0) {
        most = compressedRoom(w, h);
    }
    if (most > INT_MAX) {
        return false;
    }
    layout.format = format;
    layout.width = width;
    layout.height = height;
    // The cast can't lose anything: whole is at least one stride, and most, which is no less than
    // whole, was held to INT_MAX above.
    layout.stride = static_cast<int>(stride);
    layout.bitDepth = depth;
    layout.maxBytes = static_cast<long>(most);
    // Stays 0 until a frame is collected. Below, a format without a computed size gets a shortest
    // length of 1, as its frames vary in length.
    layout.bytes = 0;
    *shortest = whole > 0 ? static_cast<long>(whole) : 1;
    return true;
}

bool camTap::setOutput(int deviceId, int output) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES ||
        (output != CAMTAP_OUTPUT_RGB24 && output != CAMTAP_OUTPUT_RAW &&
         output != CAMTAP_OUTPUT_GREY)) {
        return false;
    }
    // Only recorded here: buildGraph reads it when the device is set up, so a graph already
    // running keeps its output.
    requestedOutputs[deviceId].output = output;
    return true;
}

bool camTap::setNewestFrame(int deviceId, bool newest) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return false;
    }
    // Becomes the receiver's keepNewest in buildGraph, so it too takes effect when the graph is
    // next built.
    requestedOutputs[deviceId].newest = newest;
    return true;
}

bool applyDecodeQuality(IGraphBuilder* graph, int deviceId, int quality) {
    IEnumFilters* filters = nullptr;
    bool applied = false;
    if (SUCCEEDED(graph->EnumFilters(&filters)) && filters) {
        IBaseFilter* filter = nullptr;
        while (filters->Next(1, &filter, nullptr) == S_OK) {
            ICamTapDecodeQuality* decoder = nullptr;
            if (SUCCEEDED(filter->QueryInterface(IID_ICamTapDecodeQuality,
                                                 reinterpret_cast<void**>(&decoder))) &&
                decoder) {
                // The call stands left of the || so that each decoder is asked, even after an
                // earlier one has accepted. Only S_OK counts as accepted.
                applied = decoder->SetDecodeQuality(quality) == S_OK || applied;
                decoder->Release();
                decoder = nullptr;
            }
            filter->Release();
            filter = nullptr;
        }
        filters->Release();
        filters = nullptr;
    }
    if (!applied && verbose) {
        printf("SETUP: Device %i: no decoder offers the decode asked for; it decodes as it does\n",
               deviceId);
    }
    return applied;
}

bool camTap::setDecodeQuality(int deviceId, int quality) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES ||
        (quality != CAMTAP_DECODE_ACCURATE && quality != CAMTAP_DECODE_FAST)) {
        return false;
    }
    // buildGraph passes this on only for RGB24 output from an MJPEG source, and only when it isn't
    // CAMTAP_DECODE_ACCURATE.
    requestedOutputs[deviceId].decode = quality;
    return true;
}

bool camTap::getFrameLayout(int deviceId, frameLayout& layout) {
    if (!isDeviceOpen(deviceId)) {
        return false;
    }
    // A copy, so later frames don't change the caller's layout; its bytes field is the length of
    // the frame last collected.
    layout = devices[deviceId]->layout;
    return true;
}
