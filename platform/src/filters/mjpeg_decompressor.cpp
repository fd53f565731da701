// The MJPEG Decompressor: MJPG in, bottom-up RGB24 out.
#include "core/classes.h"
#include "core/object.h"
#include "core/tracing.h"
#include "graph/base_filter.h"
#include "media/formats.h"
#include "filters/rgb24_converter.h"

#include <cstdio>

namespace platform {

namespace {

// Rgb24Converter calls the two protected overrides, one to set up decoder_ for the connected size
// and one per frame. The quality interface acts on the same decoder_, so the filter keeps no copy
// of the setting.
class MjpegDecompressor final : public Rgb24Converter, public ICamTapDecodeQuality {
  public:
    MjpegDecompressor()
        : Rgb24Converter("MjpegDecompressor", CLSID_MjpegDec, {MEDIASUBTYPE_MJPG}) {}

    PLATFORM_FILTER_UNKNOWN
    HRESULT queryInternal(REFIID iid, void** object) override {
        *object = nullptr;
        // Only this interface is answered here; any other iid goes on to the base class.
        if (iid == IID_ICamTapDecodeQuality)
            return handOut(static_cast<ICamTapDecodeQuality*>(this), object);
        return Rgb24Converter::queryInternal(iid, object);
    }

    HRESULT SetDecodeQuality(long quality) override {
        // Holds seven characters and the terminator: 1234567890 is cut to "1234567" for the trace,
        // while the check below still sees the full value.
        char detail[8];
        std::snprintf(detail, sizeof detail, "%ld", quality);
        return traced("ICamTapDecodeQuality::SetDecodeQuality", detail, [&]() -> HRESULT {
            // A refused value returns before setFast, so the earlier setting stays.
            if (quality != CAMTAP_DECODE_ACCURATE && quality != CAMTAP_DECODE_FAST)
                return E_INVALIDARG;
            decoder_.setFast(quality == CAMTAP_DECODE_FAST);
            return S_OK;
        });
    }
    HRESULT GetDecodeQuality(long* quality) override {
        if (!quality)
            return E_POINTER;
        *quality = decoder_.fast() ? CAMTAP_DECODE_FAST : CAMTAP_DECODE_ACCURATE;
        return S_OK;
    }

  protected:
    // Takes any geometry, without looking at padding or stride; data that cannot be decoded shows
    // up per frame in decode().
    bool configureDecoder(const InputGeometry& input) override {
        decoder_.configure(input.width, input.height);
        return true;
    }
    bool decode(const BYTE* in, long length, BYTE* out) override {
        // Stays the reason when length is 0 or less, since the && then skips the decoder.
        const char* reason = "empty";
        if (length > 0 && decoder_.decode(in, static_cast<size_t>(length), out, &reason))
            return true;
        // A camera's broken frame is dropped and the stream goes on; one line says so.
        std::fprintf(stderr,
                     "camTap platform: MJPEG Decompressor: dropped a frame of %ld bytes: %s\n",
                     length, reason);
        return false;
    }

  private:
    // Configured when the input connects, used by the streaming thread while running.
    MjpgDecoder decoder_;
};

} // namespace

HRESULT createMjpegDecompressor(REFIID iid, void** object) {
    return createObject<MjpegDecompressor>(iid, object);
}

} // namespace platform
