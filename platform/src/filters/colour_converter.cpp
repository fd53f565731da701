// The Color Space Converter, as far as capture needs it: YUY2 in, bottom-up RGB24 out.
#include "core/classes.h"
#include "devices/formats.h"
#include "filters/rgb24_converter.h"

namespace platform {

namespace {

class ColourConverter final : public Rgb24Converter {
  public:
    ColourConverter() : Rgb24Converter("ColourConverter", CLSID_Colour, MEDIASUBTYPE_YUY2) {}

  protected:
    void configureDecoder(int width, int height) override { decoder_.configure(width, height); }
    bool decode(const BYTE* in, long length, BYTE* out) override {
        // A YUY2 frame has one size; a sample of another holds no frame of this format.
        if (length != static_cast<long>(yuy2FrameBytes(width(), height())))
            return false;
        decoder_.decode(in, out);
        return true;
    }

  private:
    // Configured when the input connects, used by the streaming thread while running.
    Yuy2Decoder decoder_;
};

} // namespace

HRESULT createColourConverter(REFIID iid, void** object) {
    return createConverter<ColourConverter>(iid, object);
}

} // namespace platform
