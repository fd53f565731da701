/* A frame id written into the top rows of a YUYV picture and read back from the BGR24 picture
 * a receiver makes of it: 32 cells across the top 16 rows, each all black or all white with
 * neutral chroma, so that any YUV-to-RGB conversion (limited or full range, any matrix) keeps
 * them apart; the 16-bit id then its complement, so that a picture without a stamp (or a torn
 * one) reads as no id. Shared by the preloaded stamper (C) and the receivers (C++). */
#ifndef CAMTAP_FRAME_STAMP_H
#define CAMTAP_FRAME_STAMP_H

#include <stddef.h>
#include <stdint.h>

enum { frameStampCells = 32, frameStampRows = 16 };

/* Cells an even number of pixels wide, so that a cell starts on a YUYV pixel pair; 0 when the
 * picture is too small to hold a stamp. */
static inline int frameStampCellWidth(int width, int height) {
    int cell = (width / frameStampCells) & ~1;
    return height >= frameStampRows && cell >= 4 ? cell : 0;
}

static inline uint32_t frameStampWord(unsigned id) {
    uint32_t low = id & 0xffffu;
    return (((~low) & 0xffffu) << 16) | low;
}

/* Writes id (its low 16 bits) into a YUYV picture of rows `stride` bytes apart; false when the
 * picture is too small. */
static inline int frameStampWrite(uint8_t* yuyv, int width, int height, size_t stride,
                                  unsigned id) {
    int cell = frameStampCellWidth(width, height);
    if (!cell)
        return 0;
    uint32_t word = frameStampWord(id);
    for (int row = 0; row < frameStampRows; ++row) {
        uint8_t* line = yuyv + (size_t)row * stride;
        for (int bit = 0; bit < frameStampCells; ++bit) {
            uint8_t luma = (word >> bit) & 1u ? 235 : 16;
            for (int x = bit * cell; x < (bit + 1) * cell; x += 2) {
                line[2 * x] = luma;
                line[2 * x + 1] = 128;
                line[2 * x + 2] = luma;
                line[2 * x + 3] = 128;
            }
        }
    }
    return 1;
}

/* The id in a BGR24 picture whose top row is at `top` and whose rows are `stride` bytes apart
 * (negative for a bottom-up picture); -1 when it holds none. Each cell is judged by the mean of
 * its middle, away from edges a scaler or chroma filter may blur. */
static inline long frameStampRead(const uint8_t* top, int width, int height, ptrdiff_t stride) {
    int cell = frameStampCellWidth(width, height);
    if (!cell)
        return -1;
    uint32_t word = 0;
    for (int bit = 0; bit < frameStampCells; ++bit) {
        unsigned sum = 0, count = 0;
        for (int row = frameStampRows / 4; row < 3 * frameStampRows / 4; ++row) {
            const uint8_t* line = top + row * stride;
            for (int x = bit * cell + cell / 4; x < bit * cell + 3 * cell / 4; ++x) {
                sum += line[3 * x] + line[3 * x + 1] + line[3 * x + 2];
                count += 3;
            }
        }
        if (sum > 128u * count)
            word |= 1u << bit;
    }
    if ((word >> 16) != ((~word) & 0xffffu))
        return -1;
    return (long)(word & 0xffffu);
}

#endif
