// The Color Space Converter, as far as capture needs it: the uncompressed layouts of capture
// devices in, bottom-up RGB24 out. RGB24 comes in only when it needs repacking (padded rows),
// and keeps its rows' order.
#include "core/classes.h"
#include "core/object.h"
#include "filters/rgb24_converter.h"
#include "media/formats.h"

namespace platform {

namespace {

bool rawLayout(const GUID& subtype, RawLayout* layout, int* bytesPerPixel) {
    struct Entry {
        const GUID& subtype;
        RawLayout layout;
        int bytesPerPixel; // of the first plane
    };
    static const Entry table[] = {
        {MEDIASUBTYPE_YUY2, RawLayout::YUY2, 2},   {MEDIASUBTYPE_UYVY, RawLayout::UYVY, 2},
        {MEDIASUBTYPE_NV12, RawLayout::NV12, 1},   {MEDIASUBTYPE_I420, RawLayout::I420, 1},
        {MEDIASUBTYPE_Y800, RawLayout::Y800, 1},   {MEDIASUBTYPE_Y10, RawLayout::Y10, 2},
        {MEDIASUBTYPE_Y12, RawLayout::Y12, 2},     {MEDIASUBTYPE_Y16, RawLayout::Y16, 2},
        {MEDIASUBTYPE_RGB24, RawLayout::BGR24, 3},
    };
    for (const Entry& entry : table) {
        if (entry.subtype == subtype) {
            *layout = entry.layout;
            *bytesPerPixel = entry.bytesPerPixel;
            return true;
        }
    }
    return false;
}

class ColourConverter final : public Rgb24Converter {
  public:
    ColourConverter()
        : Rgb24Converter("ColourConverter", CLSID_Colour,
                         {MEDIASUBTYPE_YUY2, MEDIASUBTYPE_UYVY, MEDIASUBTYPE_NV12,
                          MEDIASUBTYPE_I420, MEDIASUBTYPE_Y800, MEDIASUBTYPE_Y10, MEDIASUBTYPE_Y12,
                          MEDIASUBTYPE_Y16, MEDIASUBTYPE_RGB24}) {}

  protected:
    bool configureDecoder(const InputGeometry& input) override {
        RawLayout layout;
        int bytesPerPixel = 0;
        if (!rawLayout(input.subtype, &layout, &bytesPerPixel))
            return false;
        // Only a padded source states its stride; an unpadded one has the layout's own.
        int stride = input.padded ? input.stridePixels * bytesPerPixel : 0;
        // RGB24 keeps its rows' order (the output type says which), so it is copied as if
        // bottom-up; the other layouts are top-down and come out bottom-up.
        return decoder_.configure(layout, input.width, input.height, stride,
                                  layout != RawLayout::BGR24);
    }
    bool decode(const BYTE* in, long length, BYTE* out) override {
        // A raw frame has one size; a sample of another holds no frame of this format.
        if (static_cast<std::size_t>(length) != decoder_.frameBytes())
            return false;
        return decoder_.decode(in, static_cast<std::size_t>(length), out);
    }

  private:
    // Configured when the input connects, used by the streaming thread while running.
    RawDecoder decoder_;
};

} // namespace

HRESULT createColourConverter(REFIID iid, void** object) {
    return createObject<ColourConverter>(iid, object);
}

} // namespace platform
