/*
 * Encodes YUYV pictures as 4:2:2 JPEGs through libjpeg's raw-data path and splices freshly coded
 * top rows into an earlier JPEG. Both encoder methods go through splitYuyv(), which lays the
 * samples out as padded planes in a vector the encoder keeps, and compress(), which codes those
 * planes with one restart marker between rows of blocks. encodeTopRows() then relies on
 * parseJpegScan() to find where the data can be cut and joined. Failures inside libjpeg come back
 * by longjmp and leave compress() as false with a message.
 */
#include "jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

namespace uvc_feeder {

namespace {

// base has to stay the first member: libjpeg only holds a pointer to it, and onError() casts that
// pointer back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's own error_exit, which would end the process. It must not return,
// since libjpeg cannot go on after a fatal error, so it saves the text and jumps back into
// compress().
void onError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

// Planes padded to whole blocks: Y to a multiple of 16 columns, U and V to half that; the
// last column and row repeated into the padding.
struct Planes {
    int yStride = 0;
    int cStride = 0;
    int rows = 0; // padded to whole rows of blocks
    std::uint8_t* y = nullptr;
    std::uint8_t* u = nullptr;
    std::uint8_t* v = nullptr;
};

// The returned pointers lead into store, so they hold only until store is next resized or
// destroyed. Chroma is halved across but not down, so all three planes have the same number of
// rows.
Planes splitYuyv(const std::uint8_t* yuyv, int width, int height,
                 std::vector<std::uint8_t>& store) {
    Planes p;
    // A 4:2:2 block group is 16 pixels wide: width 100 gives yStride 112 and cStride 56.
    p.yStride = (width + 15) / 16 * 16;
    p.cStride = p.yStride / 2;
    p.rows = (height + kJpegBlockRows - 1) / kJpegBlockRows * kJpegBlockRows;
    const std::size_t ySize = static_cast<std::size_t>(p.yStride) * p.rows;
    const std::size_t cSize = static_cast<std::size_t>(p.cStride) * p.rows;
    store.resize(ySize + 2 * cSize);
    p.y = store.data();
    p.u = p.y + ySize;
    p.v = p.u + cSize;
    for (int row = 0; row < p.rows; ++row) {
        // Rows past the picture read its last row again, which keeps the read inside the input.
        const std::uint8_t* in =
            yuyv + static_cast<std::size_t>(std::min(row, height - 1)) * width * 2;
        std::uint8_t* y = p.y + static_cast<std::size_t>(row) * p.yStride;
        std::uint8_t* u = p.u + static_cast<std::size_t>(row) * p.cStride;
        std::uint8_t* v = p.v + static_cast<std::size_t>(row) * p.cStride;
        for (int pair = 0; pair < p.cStride; ++pair) {
            // Each pair is four bytes, Y U Y V. With width 100 the pairs 0..49 are real, and
            // 50..55 read pair 49 again.
            const int x = std::min(pair, width / 2 - 1) * 4;
            y[2 * pair] = in[x];
            y[2 * pair + 1] = in[x + 2];
            u[pair] = in[x + 1];
            v[pair] = in[x + 3];
        }
    }
    return p;
}

bool compress(const Planes& p, int width, int height, std::vector<std::uint8_t>& out,
              std::string& error) {
    jpeg_compress_struct info{};
    ErrorManager manager{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The error handler is in place before jpeg_create_compress(), because creating the object can
    // already fail.
    info.err = jpeg_std_error(&manager.base);
    manager.base.error_exit = onError;
    // Returns 0 on the direct call; a libjpeg error in any call below lands here again with 1. No
    // object with a destructor may be created between here and the last libjpeg call, as longjmp
    // would skip it.
    if (setjmp(manager.jump)) {
        error = manager.message;
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&info);
    // Selecting the colour space also resets the component table, so the sampling factors have to
    // be set after this.
    jpeg_set_colorspace(&info, JCS_YCbCr);
    jpeg_set_quality(&info, kJpegQuality, TRUE);
    info.dct_method = JDCT_ISLOW;
    // Raw input skips libjpeg's colour conversion and downsampling: the planes must already have
    // the sampled sizes and padding.
    info.raw_data_in = TRUE;
    // Counted in rows of blocks, which are 8 picture rows high here because every vertical factor
    // is 1. A marker also resets the DC prediction, which is what lets encodeTopRows() join
    // separately coded rows.
    info.restart_in_rows = 1;
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 1;
    for (int c = 1; c < 3; ++c)
        info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&info, TRUE);
    JSAMPROW yRows[kJpegBlockRows], uRows[kJpegBlockRows], vRows[kJpegBlockRows];
    JSAMPARRAY planes[3] = {yRows, uRows, vRows};
    // Raw data is taken one full row of blocks per call, hence the padding of p.rows to a multiple
    // of 8.
    for (int row = 0; row < p.rows; row += kJpegBlockRows) {
        for (int i = 0; i < kJpegBlockRows; ++i) {
            const std::size_t r = static_cast<std::size_t>(row + i);
            yRows[i] = p.y + r * p.yStride;
            uRows[i] = p.u + r * p.cStride;
            vRows[i] = p.v + r * p.cStride;
        }
        jpeg_write_raw_data(&info, planes, kJpegBlockRows);
    }
    // Writes out what is still pending along with the end marker and settles buffer and size, so
    // neither may be read earlier.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    out.assign(buffer, buffer + size);
    std::free(buffer);
    return true;
}

} // namespace

bool JpegEncoder::encodeYuyv(const std::uint8_t* yuyv, int width, int height,
                             std::vector<std::uint8_t>& out, std::string& error) {
    return compress(splitYuyv(yuyv, width, height, planes_), width, height, out, error);
}

// Walks the header segments by their lengths, then searches the coded data byte by byte. Data
// without an end marker, such as a JPEG cut short, gives false, and scan may then be partly
// filled.
bool parseJpegScan(const std::vector<std::uint8_t>& jpeg, JpegScan& scan) {
    scan = JpegScan{};
    std::size_t pos = 2;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return false;
    // Marker segments up to and including the start of scan.
    while (true) {
        if (pos + 4 > jpeg.size() || jpeg[pos] != 0xFF)
            return false;
        const std::uint8_t marker = jpeg[pos + 1];
        const std::size_t length = static_cast<std::size_t>(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        // The length counts its own two bytes but not the marker's two: a segment at 2 with length
        // 16 puts the next one at 20.
        pos += 2 + length;
        if (marker == 0xDA)
            break;
    }
    scan.start = pos;
    for (; pos + 1 < jpeg.size(); ++pos) {
        // In coded data a real FF byte is followed by a stuffed 00, so that pair is no marker.
        if (jpeg[pos] != 0xFF || jpeg[pos + 1] == 0x00)
            continue;
        if (jpeg[pos + 1] >= 0xD0 && jpeg[pos + 1] <= 0xD7) {
            scan.restarts.push_back(pos);
        } else if (jpeg[pos + 1] == 0xD9) {
            scan.end = pos;
            return true;
        }
        // Together with the loop's own step this passes both bytes of the marker.
        ++pos;
    }
    return false;
}

// rows must be at least 1, and base and out must be different vectors, since out is cleared before
// base is copied.
bool JpegEncoder::encodeTopRows(const std::uint8_t* yuyv, int width, int height, int rows,
                                const std::vector<std::uint8_t>& base,
                                std::vector<std::uint8_t>& out, std::string& error) {
    const int blockRows = (rows + kJpegBlockRows - 1) / kJpegBlockRows;
    const int allBlockRows = (height + kJpegBlockRows - 1) / kJpegBlockRows;
    JpegScan whole;
    // Falls back to a full encode when the top covers the whole picture, or when base lacks
    // exactly one marker between neighbouring rows of blocks: 480 rows make 60 rows of blocks and
    // need 59 markers.
    if (blockRows >= allBlockRows || !parseJpegScan(base, whole) ||
        whole.restarts.size() != static_cast<std::size_t>(allBlockRows - 1))
        return encodeYuyv(yuyv, width, height, out, error);
    // Rows of blocks are coded independently between restart markers, with the same tables
    // and the same marker numbers from the top: the top rows' data of a JPEG of the top
    // rows alone is the data those rows have in the whole picture.
    std::vector<std::uint8_t> top;
    // blockRows is below allBlockRows here, so this height stays inside the picture and no padding
    // row enters the top.
    if (!compress(splitYuyv(yuyv, width, blockRows * kJpegBlockRows, top_), width,
                  blockRows * kJpegBlockRows, top, error))
        return false;
    JpegScan part;
    if (!parseJpegScan(top, part)) {
        error = "top rows' JPEG unreadable";
        return false;
    }
    // The marker that closes the last replaced row. For 96 of 480 rows blockRows is 12 and this is
    // restarts[11]; the top's own scan has only the 11 markers between its rows, so the twelfth
    // comes from base.
    const std::size_t rest = whole.restarts[static_cast<std::size_t>(blockRows) - 1];
    out.clear();
    out.reserve(base.size() + 64);
    // The header has to be base's, as the top's own header states the smaller height.
    out.insert(out.end(), base.begin(), base.begin() + static_cast<std::ptrdiff_t>(whole.start));
    out.insert(out.end(), top.begin() + static_cast<std::ptrdiff_t>(part.start),
               top.begin() + static_cast<std::ptrdiff_t>(part.end));
    out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(rest), base.end());
    return true;
}

std::size_t truncatedJpegLength(std::size_t length) {
    return length / 2;
}

bool endsWithEoi(const std::uint8_t* data, std::size_t length) {
    return length >= 2 && data[length - 2] == 0xFF && data[length - 1] == 0xD9;
}

} // namespace uvc_feeder
