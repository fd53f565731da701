// camTap's own extension of an MJPEG decoder filter: how carefully it decodes. Declared for both
// builds; only camTap's platform implements it (a system's decoder answers E_NOINTERFACE).
#pragma once

// {8D5A3C61-2F4E-4B7A-9C1D-5E6F7A8B9C0D}
inline constexpr IID IID_ICamTapDecodeQuality = {
    0x8D5A3C61, 0x2F4E, 0x4B7A, {0x9C, 0x1D, 0x5E, 0x6F, 0x7A, 0x8B, 0x9C, 0x0D}};

// Decode qualities.
#define CAMTAP_DECODE_ACCURATE 0 // libjpeg-turbo's defaults: its accurate IDCT and upsampling
#define CAMTAP_DECODE_FAST 1     // its fast integer IDCT and fast chroma upsampling

struct ICamTapDecodeQuality : IUnknown {
    // Applies to the frames decoded after the call; E_INVALIDARG for another value.
    virtual HRESULT SetDecodeQuality(long quality) = 0;
    virtual HRESULT GetDecodeQuality(long* quality) = 0;

  protected:
    ~ICamTapDecodeQuality() = default;
};
