// AM_MEDIA_TYPE helpers: deep copies with task-memory format blocks, partial-type matching and
// the video types the platform's pins offer.
#pragma once

#include "win32/dshow.h"

namespace platform {

// Deep copy: the format block is fresh task memory and pUnk gets its own reference. On failure
// (no memory) `target` is left empty and E_OUTOFMEMORY returned.
HRESULT copyMediaType(AM_MEDIA_TYPE& target, const AM_MEDIA_TYPE& source);
// Frees the format block and pUnk, and zeroes the structure.
void freeMediaType(AM_MEDIA_TYPE& type);
// A task-memory copy of `source`, as handed to a client (null when out of memory).
AM_MEDIA_TYPE* createMediaType(const AM_MEDIA_TYPE& source);
// Frees a type handed out by createMediaType.
void deleteMediaType(AM_MEDIA_TYPE* type);

// GUID_NULL members of `partial` match anything; a format block, if `partial` has one, must
// match byte for byte.
bool matchesPartial(const AM_MEDIA_TYPE& partial, const AM_MEDIA_TYPE& type);
bool sameMediaType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);
// The VIDEOINFOHEADER of a FORMAT_VideoInfo type, or null.
const VIDEOINFOHEADER* videoInfo(const AM_MEDIA_TYPE& type);
// A video type whose visible part (rcSource) is narrower than its rows (biWidth): a stride.
bool hasPaddedRows(const AM_MEDIA_TYPE& type);
// Bytes one sample of the type needs: lSampleSize, else biSizeImage, else 0.
long sampleSize(const AM_MEDIA_TYPE& type);

// Owns one AM_MEDIA_TYPE (format block in task memory).
class MediaType {
  public:
    MediaType() = default;
    explicit MediaType(const AM_MEDIA_TYPE& type) { copyMediaType(type_, type); }
    MediaType(const MediaType& other) : MediaType(other.type_) {}
    MediaType& operator=(const MediaType& other);
    ~MediaType() { freeMediaType(type_); }

    const AM_MEDIA_TYPE& get() const { return type_; }
    const AM_MEDIA_TYPE* operator->() const { return &type_; }
    bool empty() const { return type_.majortype == GUID_NULL; }
    HRESULT assign(const AM_MEDIA_TYPE& type);
    void reset() { freeMediaType(type_); }

  private:
    AM_MEDIA_TYPE type_ = {};
};

// The picture of a video type: a padded type with biWidth narrowed to its visible width (and
// the rectangles to the whole picture); any other type as it is.
MediaType pictureOf(const AM_MEDIA_TYPE& type);

// A FORMAT_VideoInfo type of the given subtype, size and bits per pixel, with
// `compression` as biCompression and `imageBytes` as biSizeImage.
MediaType videoInfoType(const GUID& subtype, int width, int height, WORD bitCount,
                        DWORD compression, DWORD imageBytes, REFERENCE_TIME timePerFrame,
                        bool fixedSize);

constexpr DWORD fourCC(char a, char b, char c, char d) {
    return static_cast<DWORD>(static_cast<BYTE>(a)) |
           static_cast<DWORD>(static_cast<BYTE>(b)) << 8 |
           static_cast<DWORD>(static_cast<BYTE>(c)) << 16 |
           static_cast<DWORD>(static_cast<BYTE>(d)) << 24;
}

} // namespace platform
