#pragma once

#include <cstddef>

// Frame conversion: a bottom-up blue-green-red frame into the caller's layout,
// optionally with red and blue exchanged and the rows in top-down order.
// src and dst each span width * height * 3 bytes and do not overlap.

// The pixel-by-pixel conversion; the fast paths must match it byte for byte.
void convertFrameReference(const unsigned char* src, unsigned char* dst, int width, int height,
                           bool swapRedBlue, bool flipRows);

// The conversion on the fastest pixel loop this CPU offers, bypassing the
// caches with its stores when the frame is too large to stay in them.
void convertFrameFast(const unsigned char* src, unsigned char* dst, int width, int height,
                      bool swapRedBlue, bool flipRows);

// The pixel loops a conversion can run on, slowest first.
enum conversionPath { portableConversion, ssse3Conversion, avx2Conversion };

// Whether this CPU can run the path.
bool conversionPathAvailable(conversionPath path);

// The path convertFrameFast runs on, chosen once from the CPU's features.
conversionPath preferredConversionPath();

// Frames of more bytes than this are written with cache-bypassing stores by
// convertFrameFast.
std::size_t streamingThresholdBytes();

// The conversion on one given path, with or without cache-bypassing stores;
// the portable path ignores streamingStores. The path must be available.
void convertFrameOnPath(conversionPath path, bool streamingStores, const unsigned char* src,
                        unsigned char* dst, int width, int height, bool swapRedBlue, bool flipRows);
