// DirectShow: filters, pins, the filter graph manager, the capture graph builder, the system
// device enumerator, the sample grabber, the null renderer, crossbars and stream configuration.
#pragma once

#include "win32/com.h"

using REFERENCE_TIME = LONGLONG; // 100-nanosecond units
using OAFilterState = LONG;

// ---- Identifiers (published values) ----

// Classes
inline constexpr CLSID CLSID_SystemDeviceEnum = {
    0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// Goes in the category argument of CreateClassEnumerator, where it selects the video capture
// devices. It names a category there, not an object to create.
inline constexpr CLSID CLSID_CVidCapClassManager = {
    0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr CLSID CLSID_FilterGraph = {
    0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr CLSID CLSID_CaptureGraphBuilder2 = {
    0xBF87B6E1, 0x8C27, 0x11D0, {0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
inline constexpr CLSID CLSID_SampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
// Discards what it receives. It ends a chain that has no display, for example behind a sample
// grabber whose samples are taken through its callback.
inline constexpr CLSID CLSID_NullRenderer = {
    0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
inline constexpr CLSID CLSID_SmartTee = {
    0xCC58E280, 0x8AA1, 0x11D1, {0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
inline constexpr CLSID CLSID_Colour = { // the Color Space Converter
    0x1643E180,
    0x90F5,
    0x11CE,
    {0x97, 0xD5, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr CLSID CLSID_MjpegDec = {
    0x301056D0, 0x6DFF, 0x11D2, {0x9E, 0xEB, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
inline constexpr CLSID CLSID_CrossbarFilter = { // the analog crossbar (ksproxy "CrossbarFilter")
    0x71F96460,
    0x78F3,
    0x11D0,
    {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

// Interfaces
inline constexpr IID IID_ICreateDevEnum = {
    0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr IID IID_IBaseFilter = {
    0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaFilter = {
    0x56A86899, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IPin = {
    0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumPins = {
    0x56A86892, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumFilters = {
    0x56A86893, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IEnumMediaTypes = {
    0x89C31040, 0x846B, 0x11CE, {0x97, 0xD3, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr IID IID_IFilterGraph = {
    0x56A8689F, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IGraphBuilder = {
    0x56A868A9, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaControl = {
    0x56A868B1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaEvent = {
    0x56A868B6, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaEventEx = {
    0x56A868C0, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaEventSink = {
    0x56A868A2, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaSample = {
    0x56A8689A, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMemAllocator = {
    0x56A8692C, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMemInputPin = {
    0x56A8689D, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IReferenceClock = {
    0x56A86897, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_ICaptureGraphBuilder2 = {
    0x93E5A4E0, 0x2D50, 0x11D2, {0xAB, 0xFA, 0x00, 0xA0, 0xC9, 0xC6, 0xE3, 0x8D}};
inline constexpr IID IID_IAMStreamConfig = {
    0xC6E13340, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr IID IID_IAMCrossbar = {
    0xC6E13380, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr IID IID_IAMVideoProcAmp = {
    0xC6E13360, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr IID IID_IAMCameraControl = {
    0xC6E13370, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr IID IID_ISampleGrabber = {
    0x6B652FFF, 0x11FE, 0x4FCE, {0x92, 0xAD, 0x02, 0x66, 0xB5, 0xD7, 0xC7, 0x8F}};
inline constexpr IID IID_ISampleGrabberCB = {
    0x0579154A, 0x2B53, 0x4994, {0xB0, 0xD0, 0xE7, 0x73, 0x14, 0x8E, 0xFF, 0x85}};

// Property pages of the kernel-streaming proxy
inline constexpr CLSID CLSID_VideoProcAmpPropertyPage = {
    0x71F96464, 0x78F3, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
inline constexpr CLSID CLSID_CameraControlPropertyPage = {
    0x71F96465, 0x78F3, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

// Pin categories and search directions of ICaptureGraphBuilder2
inline constexpr GUID PIN_CATEGORY_CAPTURE = {
    0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr GUID PIN_CATEGORY_PREVIEW = {
    0xFB6C4282, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr GUID PIN_CATEGORY_ANALOGVIDEOIN = {
    0xFB6C4283, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
// Travels in the same category argument as the PIN_CATEGORY values but names a search direction,
// so code that reads that argument has to tell the two kinds apart.
inline constexpr GUID LOOK_UPSTREAM_ONLY = {
    0xAC798BE0, 0x98E3, 0x11D1, {0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
inline constexpr GUID LOOK_DOWNSTREAM_ONLY = {
    0xAC798BE1, 0x98E3, 0x11D1, {0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};

// Media types
inline constexpr GUID MEDIATYPE_Video = {
    0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIATYPE_Audio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Audio and video in one stream, as DV devices deliver them. A pin offering this type does not
// match a search for MEDIATYPE_Video.
inline constexpr GUID MEDIATYPE_Interleaved = {
    0x73766169, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIATYPE_AnalogVideo = {
    0x0482DDE1, 0x7817, 0x11CF, {0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65}};
inline constexpr GUID MEDIASUBTYPE_RGB24 = {
    0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// The first field is the FourCC read as a little-endian number: the bytes 59 55 59 32 spell YUY2
// and give 0x32595559. The rest is the common tail that the FourCC subtypes here share, so a new
// one needs just its first field worked out. MEDIASUBTYPE_RGB24 is not built this way.
inline constexpr GUID MEDIASUBTYPE_YUY2 = {
    0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_MJPG = {
    0x47504A4D, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// As large as YUY2, 16 bits a pixel, but the bytes run U Y V Y instead of Y U Y V. Reading one as
// the other swaps brightness with colour.
inline constexpr GUID MEDIASUBTYPE_UYVY = {
    0x59565955, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_NV12 = {
    0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Takes 12 bits a pixel like NV12, so 640x480 needs 460800 bytes in both. Here U and V are
// separate planes, where NV12 interleaves them in one.
inline constexpr GUID MEDIASUBTYPE_I420 = {
    0x30323449, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_Y800 = {
    0x30303859, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Grey of more than 8 bits, one little-endian 16-bit value a pixel: 'Y10 ', 'Y12 ', 'Y16 '.
inline constexpr GUID MEDIASUBTYPE_Y10 = {
    0x20303159, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_Y12 = {
    0x20323159, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MEDIASUBTYPE_Y16 = {
    0x20363159, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Differs from MEDIATYPE_AnalogVideo in the last digit of the first field alone (2 against 1). One
// is a subtype and the other a major type, so they are not interchangeable.
inline constexpr GUID MEDIASUBTYPE_AnalogVideo_NTSC_M = {
    0x0482DDE2, 0x7817, 0x11CF, {0x8A, 0x03, 0x00, 0xAA, 0x00, 0x6E, 0xCB, 0x65}};
// Says that pbFormat holds a VIDEOINFOHEADER. Before casting, check this GUID, that cbFormat
// covers the structure and that pbFormat is not null.
inline constexpr GUID FORMAT_VideoInfo = {
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID FORMAT_VideoInfo2 = {
    0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr GUID FORMAT_None = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// ---- Results ----

constexpr HRESULT VFW_E_INVALIDMEDIATYPE = MAKE_HRESULT_FROM_BITS(0x80040200u);
constexpr HRESULT VFW_E_NOT_CONNECTED = MAKE_HRESULT_FROM_BITS(0x80040209u);
constexpr HRESULT VFW_E_ALREADY_CONNECTED = MAKE_HRESULT_FROM_BITS(0x80040204u);
constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = MAKE_HRESULT_FROM_BITS(0x80040207u);
constexpr HRESULT VFW_E_INVALID_DIRECTION = MAKE_HRESULT_FROM_BITS(0x80040208u);
constexpr HRESULT VFW_E_NO_ALLOCATOR = MAKE_HRESULT_FROM_BITS(0x8004020Au);
// The answer to GetBuffer while the allocator is not committed. A streaming thread meets it after
// Decommit during a stop, so there it means finish, not a broken stream.
constexpr HRESULT VFW_E_NOT_COMMITTED = MAKE_HRESULT_FROM_BITS(0x80040211u);
constexpr HRESULT VFW_E_NOT_FOUND = MAKE_HRESULT_FROM_BITS(0x80040216u);
constexpr HRESULT VFW_E_CANNOT_CONNECT = MAKE_HRESULT_FROM_BITS(0x80040217u);
constexpr HRESULT VFW_E_CANNOT_RENDER = MAKE_HRESULT_FROM_BITS(0x80040218u);
constexpr HRESULT VFW_E_NOT_STOPPED = MAKE_HRESULT_FROM_BITS(0x80040224u);
constexpr HRESULT VFW_E_WRONG_STATE = MAKE_HRESULT_FROM_BITS(0x80040227u);
constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = MAKE_HRESULT_FROM_BITS(0x8004022Au);
constexpr HRESULT VFW_E_DUPLICATE_NAME = MAKE_HRESULT_FROM_BITS(0x8004022Du);
constexpr HRESULT VFW_E_NOT_IN_GRAPH = MAKE_HRESULT_FROM_BITS(0x8004025Fu);
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): a property the device does not have.
constexpr HRESULT E_PROP_ID_UNSUPPORTED = MAKE_HRESULT_FROM_BITS(0x80070490u);
// Same low 16 bits as VFW_E_DUPLICATE_NAME (0x022D), but the top bit is clear, so SUCCEEDED
// accepts it: the filter was added, under a changed name. A comparison with S_OK would wrongly
// treat it as failure.
constexpr HRESULT VFW_S_DUPLICATE_NAME = 0x0004022D;
// A success code: the state change had not finished when the wait in GetState ran out. Code that
// needs the final state must compare with this value, since SUCCEEDED alone does not show it.
constexpr HRESULT VFW_S_STATE_INTERMEDIATE = 0x00040237;
constexpr HRESULT VFW_S_NOPREVIEWPIN = 0x0004027E; // preview rendered through the Smart Tee

// ---- Structures ----

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    // When true, samples have the constant size in lSampleSize. Compressed frames such as MJPEG
    // vary in length, so their size has to come from the sample's actual data length.
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    ULONG lSampleSize;
    GUID formattype;
    // Normally null. If set, it counts as a reference that whoever frees the media type must
    // release.
    IUnknown* pUnk;
    // Length in bytes of the block at pbFormat. Plain assignment of the structure copies the
    // pointer and not the block, so two copies would free the same memory; a real copy allocates
    // its own block and adds a reference to pUnk.
    ULONG cbFormat;
    BYTE* pbFormat; // task memory
};

// Part of a binary format: the order and width of the fields must stay as they are. With 32-bit
// LONG and DWORD the structure takes 40 bytes, the value biSize carries.
struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight; // positive: bottom-up rows; negative: top-down
    WORD biPlanes;
    // Uncompressed RGB rows are padded to a multiple of 4 bytes. At 24 bits, a width of 322 needs
    // 966 bytes of pixels and occupies 968, so stepping by width times 3 would skew the picture.
    WORD biBitCount;
    // BI_RGB for uncompressed RGB, otherwise usually the FourCC, which for MJPG is the number in
    // the first field of MEDIASUBTYPE_MJPG.
    DWORD biCompression;
    // May be 0 for BI_RGB, and the size then follows from row length times the absolute height:
    // 640x480 at 24 bits gives 1920 * 480 = 921600 bytes.
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
constexpr DWORD BI_RGB = 0;

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // Duration of one frame in 100 ns units, the inverse of the rate: 10000000 / 333333 is about
    // 30 frames a second. It can be 0 when the rate is unknown, so test it before dividing.
    REFERENCE_TIME AvgTimePerFrame;
    // Stands last because colour masks or a palette may follow it in the format block. cbFormat
    // can therefore exceed the size of this structure, and a copy has to take cbFormat bytes.
    BITMAPINFOHEADER bmiHeader;
};

// Starts like VIDEOINFOHEADER, but six more DWORD fields come before bmiHeader, which moves it 24
// bytes further. The format type must decide which structure to cast to, or width and height are
// read from the wrong place.
struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    DWORD dwControlFlags;
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};

struct SIZE {
    LONG cx;
    LONG cy;
};

// GetStreamCaps writes this structure through a plain BYTE pointer. Compare sizeof with the size
// GetNumberOfCapabilities reports before passing a buffer, as a mismatch would overrun it.
struct VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard;
    SIZE InputSize;
    SIZE MinCroppingSize;
    SIZE MaxCroppingSize;
    int CropGranularityX;
    int CropGranularityY;
    int CropAlignX;
    int CropAlignY;
    SIZE MinOutputSize;
    SIZE MaxOutputSize;
    // Step between the output widths on offer. From 160 to 640 in steps of 16 there are 480 / 16 +
    // 1 = 31 widths. A fixed size may come with step 0, which a loop must not advance by.
    int OutputGranularityX;
    int OutputGranularityY;
    int StretchTapsX;
    int StretchTapsY;
    int ShrinkTapsX;
    int ShrinkTapsY;
    // The shortest interval is the highest frame rate: 333333 here and 2000000 in MaxFrameInterval
    // mean 30 down to 5 frames a second.
    LONGLONG MinFrameInterval;
    LONGLONG MaxFrameInterval;
    LONG MinBitsPerSecond;
    LONG MaxBitsPerSecond;
};

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
// Numbered in the order a graph passes through them: from stopped to running it goes by way of
// paused, and back the same way.
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// Counts the terminating null, which leaves 127 characters for a name.
constexpr int MAX_FILTER_NAME = 128;
constexpr int MAX_PIN_NAME = 128;

struct IBaseFilter;
struct IFilterGraph;

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph; // one reference, or null when the filter is in no graph
};

// What QueryPinInfo fills in. The caller must release pFilter even if it wanted just the name or
// direction; a forgotten release keeps the filter alive after its graph is gone.
struct PIN_INFO {
    IBaseFilter* pFilter; // one reference
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

// Used both for a request and for what was granted. The result may differ from the request, so a
// filter has to check the actual values before relying on them. cbBuffer leaves out the cbPrefix
// bytes that precede each buffer.
struct ALLOCATOR_PROPERTIES {
    long cBuffers;
    long cbBuffer;
    long cbAlign;
    long cbPrefix;
};

// Video connectors end at 15 and audio ones begin at 0x1000, so a comparison with
// PhysConn_Audio_Tuner separates the two groups.
enum PhysicalConnectorType {
    PhysConn_Video_Tuner = 1,
    PhysConn_Video_Composite = 2,
    PhysConn_Video_SVideo = 3,
    PhysConn_Video_RGB = 4,
    PhysConn_Video_YRYBY = 5,
    PhysConn_Video_SerialDigital = 6,
    PhysConn_Video_ParallelDigital = 7,
    PhysConn_Video_SCSI = 8,
    PhysConn_Video_AUX = 9,
    PhysConn_Video_1394 = 10,
    PhysConn_Video_USB = 11,
    PhysConn_Video_VideoDecoder = 12,
    PhysConn_Video_VideoEncoder = 13,
    PhysConn_Video_SCART = 14,
    PhysConn_Video_Black = 15,
    PhysConn_Audio_Tuner = 0x1000,
    PhysConn_Audio_Line = 0x1001,
    PhysConn_Audio_Mic = 0x1002,
    PhysConn_Audio_AESDigital = 0x1003,
    PhysConn_Audio_SPDIFDigital = 0x1004,
    PhysConn_Audio_SCSI = 0x1005,
    PhysConn_Audio_AUX = 0x1006,
    PhysConn_Audio_1394 = 0x1007,
    PhysConn_Audio_USB = 0x1008,
    PhysConn_Audio_AudioDecoder = 0x1009,
};

enum VideoProcAmpProperty {
    VideoProcAmp_Brightness = 0,
    VideoProcAmp_Contrast = 1,
    VideoProcAmp_Hue = 2,
    VideoProcAmp_Saturation = 3,
    VideoProcAmp_Sharpness = 4,
    VideoProcAmp_Gamma = 5,
    VideoProcAmp_ColorEnable = 6,
    VideoProcAmp_WhiteBalance = 7,
    VideoProcAmp_BacklightCompensation = 8,
    VideoProcAmp_Gain = 9,
};
// Bits, so a capsFlags of 3 means that both modes are supported. Set and Get deal with one of them
// at a time.
enum VideoProcAmpFlags { VideoProcAmp_Flags_Auto = 0x0001, VideoProcAmp_Flags_Manual = 0x0002 };

enum CameraControlProperty {
    CameraControl_Pan = 0,
    CameraControl_Tilt = 1,
    CameraControl_Roll = 2,
    CameraControl_Zoom = 3,
    // Each step doubles or halves the time: -5 is 1/32 s, or 31.25 ms, and -6 is half that. Values
    // between powers of two cannot be expressed.
    CameraControl_Exposure = 4, // log2 of seconds
    CameraControl_Iris = 5,
    CameraControl_Focus = 6,
};
enum CameraControlFlags { CameraControl_Flags_Auto = 0x0001, CameraControl_Flags_Manual = 0x0002 };

// ---- Interfaces ----

struct IPin;
struct IEnumPins;
struct IEnumFilters;
struct IEnumMediaTypes;
struct IMediaSample;
struct IMemAllocator;
struct IFileSinkFilter;
struct IAMCopyCaptureFileProgress;

struct IReferenceClock : IUnknown {
    virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
    // Signals the event once, when the clock reaches baseTime + streamTime. The cookie cancels the
    // request through Unadvise.
    virtual HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HANDLE event,
                               DWORD_PTR* cookie) = 0;
    // Takes a semaphore rather than an event because it fires repeatedly: periods that pass while
    // the waiter is busy are counted instead of lost. It goes on until Unadvise.
    virtual HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                   HANDLE semaphore, DWORD_PTR* cookie) = 0;
    virtual HRESULT Unadvise(DWORD_PTR cookie) = 0;

  protected:
    ~IReferenceClock() = default;
};

struct IMediaFilter : IPersist {
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    // start is the clock time at which stream time 0 falls. A sample stamped 400000 is due at
    // start + 400000, 40 ms into the run.
    virtual HRESULT Run(REFERENCE_TIME start) = 0;
    virtual HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) = 0;
    virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
    virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;

  protected:
    ~IMediaFilter() = default;
};

struct IBaseFilter : IMediaFilter {
    virtual HRESULT EnumPins(IEnumPins** pins) = 0;
    // Looks up the identifier that QueryId gives, which need not be the display name in PIN_INFO.
    virtual HRESULT FindPin(LPCWSTR id, IPin** pin) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
    // The filter keeps `graph` without a reference (the graph holds the filter).
    virtual HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
    virtual HRESULT QueryVendorInfo(LPWSTR* vendorInfo) = 0;

  protected:
    ~IBaseFilter() = default;
};

struct IPin : IUnknown {
    // Called on the output pin, which agrees on a type and then calls ReceiveConnection on the
    // input pin. A null or partial type leaves the choice of the rest to the pins.
    virtual HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) = 0;
    // Breaks one side of the connection. The peer needs its own call, or it goes on believing it
    // is connected.
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT ConnectedTo(IPin** pin) = 0;
    // Fills a structure the caller provides, with a format block allocated for the caller, who
    // must free that block but not the structure.
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION* direction) = 0;
    virtual HRESULT QueryId(LPWSTR* id) = 0;
    // Refusal is S_FALSE, which SUCCEEDED lets through, so compare the result with S_OK.
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT EnumMediaTypes(IEnumMediaTypes** types) = 0;
    virtual HRESULT QueryInternalConnections(IPin** pins, ULONG* count) = 0;
    virtual HRESULT EndOfStream() = 0;
    // From here until EndFlush the pin rejects samples and blocked calls give up. The two calls
    // must be paired, or the stream stays shut.
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    virtual HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;

  protected:
    ~IPin() = default;
};

struct IEnumPins : IUnknown {
    // S_FALSE means that fewer pins than count were returned, so a loop runs while the result is
    // S_OK. Each pin handed out carries a reference to release. fetched may be null just when
    // count is 1.
    virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumPins** clone) = 0;

  protected:
    ~IEnumPins() = default;
};

struct IEnumMediaTypes : IUnknown {
    // Each type handed out is task memory (structure and format block), owned by the caller.
    virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMediaTypes** clone) = 0;

  protected:
    ~IEnumMediaTypes() = default;
};

struct IEnumFilters : IUnknown {
    virtual HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFilters** clone) = 0;

  protected:
    ~IEnumFilters() = default;
};

struct IFilterGraph : IUnknown {
    virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT EnumFilters(IEnumFilters** filters) = 0;
    virtual HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
    // Tries the two pins alone and inserts no converter, unlike IGraphBuilder::Connect. Use it
    // where the chain of filters must stay exactly as built.
    virtual HRESULT ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT Reconnect(IPin* pin) = 0;
    virtual HRESULT Disconnect(IPin* pin) = 0;
    virtual HRESULT SetDefaultSyncSource() = 0;

  protected:
    ~IFilterGraph() = default;
};

struct IGraphBuilder : IFilterGraph {
    // Intelligent connect: directly, else through a format converter.
    virtual HRESULT Connect(IPin* output, IPin* input) = 0;
    virtual HRESULT Render(IPin* output) = 0;
    virtual HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) = 0;
    virtual HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) = 0;
    virtual HRESULT SetLogFile(DWORD_PTR file) = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT ShouldOperationContinue() = 0;

  protected:
    ~IGraphBuilder() = default;
};

// A second interface of the graph object, obtained by QueryInterface from IGraphBuilder. It
// switches the state of the whole graph rather than of one filter.
struct IMediaControl : IDispatch {
    // Run may return S_FALSE: the graph is still on its way to running.
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    // state takes FILTER_STATE values. The wait is limited by milliseconds, and a result of
    // VFW_S_STATE_INTERMEDIATE means the change is still under way.
    virtual HRESULT GetState(LONG milliseconds, OAFilterState* state) = 0;
    virtual HRESULT RenderFile(BSTR file) = 0;
    virtual HRESULT AddSourceFilter(BSTR file, IDispatch** filter) = 0;
    virtual HRESULT get_FilterCollection(IDispatch** collection) = 0;
    virtual HRESULT get_RegFilterCollection(IDispatch** collection) = 0;
    virtual HRESULT StopWhenReady() = 0;

  protected:
    ~IMediaControl() = default;
};

using OAEVENT = LONG_PTR;
using OAHWND = LONG_PTR;

// A capture device was removed (parameter 2 is 0) or is back (1); parameter 1 is the IUnknown of
// its source filter.
constexpr long EC_DEVICE_LOST = 0x1F;

// The graph's event queue as an application reads it. GetEvent waits up to msTimeout
// milliseconds (INFINITE: no limit) and returns E_ABORT when no event came.
struct IMediaEvent : IDispatch {
    // The event stays signalled while the queue holds events. The graph owns the handle, so the
    // caller must not close it.
    virtual HRESULT GetEventHandle(OAEVENT* event) = 0;
    virtual HRESULT GetEvent(long* eventCode, LONG_PTR* param1, LONG_PTR* param2,
                             long msTimeout) = 0;
    virtual HRESULT WaitForCompletion(long msTimeout, long* eventCode) = 0;
    virtual HRESULT CancelDefaultHandling(long eventCode) = 0;
    virtual HRESULT RestoreDefaultHandling(long eventCode) = 0;
    // Goes with each successful GetEvent, with the same code and parameters, because some events
    // carry references or strings that would otherwise leak.
    virtual HRESULT FreeEventParams(long eventCode, LONG_PTR param1, LONG_PTR param2) = 0;

  protected:
    ~IMediaEvent() = default;
};

struct IMediaEventEx : IMediaEvent {
    // One message can stand for several events, so its handler should call GetEvent with timeout 0
    // until it fails. Pass a null window before the real one is destroyed, to stop the messages.
    virtual HRESULT SetNotifyWindow(OAHWND window, long message, LONG_PTR instanceData) = 0;
    virtual HRESULT SetNotifyFlags(long noNotifyFlags) = 0;
    virtual HRESULT GetNotifyFlags(long* noNotifyFlags) = 0;

  protected:
    ~IMediaEventEx() = default;
};

// What a filter posts its events through.
struct IMediaEventSink : IUnknown {
    virtual HRESULT Notify(long eventCode, LONG_PTR param1, LONG_PTR param2) = 0;

  protected:
    ~IMediaEventSink() = default;
};

struct ICaptureGraphBuilder2 : IUnknown {
    // Comes before the calls that search or render, since those work on the graph set here.
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
    virtual HRESULT SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** multiplexer,
                                      IFileSinkFilter** sink) = 0;
    // category: null, LOOK_UPSTREAM_ONLY, LOOK_DOWNSTREAM_ONLY or a pin category.
    virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter,
                                  REFIID iid, void** object) = 0;
    // Builds the chain from source through intermediate to sink, and adds converters where the
    // types require them. intermediate may be null; a null sink asks for a default renderer.
    virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                                 IBaseFilter* intermediate, IBaseFilter* sink) = 0;
    virtual HRESULT ControlStream(const GUID* category, const GUID* type, IBaseFilter* filter,
                                  REFERENCE_TIME* start, REFERENCE_TIME* stop, WORD startCookie,
                                  WORD stopCookie) = 0;
    virtual HRESULT AllocCapFile(LPCOLESTR file, DWORDLONG size) = 0;
    virtual HRESULT CopyCaptureFile(LPOLESTR oldFile, LPOLESTR newFile, int allowEscAbort,
                                    IAMCopyCaptureFileProgress* callback) = 0;
    // index counts from 0 among the pins that meet the other conditions. With unconnected true,
    // pins already in use do not match, so the same index can give another pin after a connection
    // is made.
    virtual HRESULT FindPin(IUnknown* source, PIN_DIRECTION direction, const GUID* category,
                            const GUID* type, BOOL unconnected, int index, IPin** pin) = 0;

  protected:
    ~ICaptureGraphBuilder2() = default;
};

struct ICreateDevEnum : IUnknown {
    // S_OK with an enumerator, or S_FALSE (and a null enumerator) when the category is empty.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator,
                                          DWORD flags) = 0;

  protected:
    ~ICreateDevEnum() = default;
};

struct IMediaSample : IUnknown {
    // The pointer is good for as long as the sample is referenced. Once released, the buffer
    // returns to its allocator and may be filled with another frame.
    virtual HRESULT GetPointer(BYTE** buffer) = 0;
    // Returns the capacity in bytes, not an HRESULT. The valid data can be shorter;
    // GetActualDataLength gives its length.
    virtual long GetSize() = 0;
    virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    virtual HRESULT IsSyncPoint() = 0;
    virtual HRESULT SetSyncPoint(BOOL isSyncPoint) = 0;
    virtual HRESULT IsPreroll() = 0;
    virtual HRESULT SetPreroll(BOOL isPreroll) = 0;
    virtual long GetActualDataLength() = 0;
    virtual HRESULT SetActualDataLength(long length) = 0;
    // S_FALSE with a null type is the usual answer and means the format is unchanged. A type is
    // attached when the format changes in mid-stream; the caller then frees it.
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT SetMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
    virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
    virtual HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) = 0;

  protected:
    ~IMediaSample() = default;
};

struct IMemAllocator : IUnknown {
    virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
    virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* properties) = 0;
    virtual HRESULT Commit() = 0;
    virtual HRESULT Decommit() = 0;
    // Blocks while the buffers are all in use, until one is released or the allocator is
    // decommitted. A consumer that keeps samples can therefore stall the source.
    virtual HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                              DWORD flags) = 0;
    // Called by the sample itself when its last reference goes. Other code calls Release on the
    // sample instead.
    virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;

  protected:
    ~IMemAllocator() = default;
};

struct IMemInputPin : IUnknown {
    virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
    virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
    virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) = 0;
    // Runs on the streaming thread of the upstream filter, so slow work here delays the stream. To
    // keep the sample after returning, add a reference.
    virtual HRESULT Receive(IMediaSample* sample) = 0;
    virtual HRESULT ReceiveMultiple(IMediaSample** samples, long count, long* processed) = 0;
    virtual HRESULT ReceiveCanBlock() = 0;

  protected:
    ~IMemInputPin() = default;
};

struct IAMStreamConfig : IUnknown {
    virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;
    // Hands out a task-memory AM_MEDIA_TYPE with a VIDEOINFOHEADER format block.
    virtual HRESULT GetFormat(AM_MEDIA_TYPE** type) = 0;
    // size is the number of bytes GetStreamCaps writes to caps, not the size of the media type.
    virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
    virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) = 0;

  protected:
    ~IAMStreamConfig() = default;
};

struct IAMCrossbar : IUnknown {
    // Outputs come first here, in the counts as in the routing calls. Both are long, so the
    // compiler does not notice swapped arguments.
    virtual HRESULT get_PinCounts(long* outputPinCount, long* inputPinCount) = 0;
    // S_FALSE means the route is impossible, so test for S_OK and not with SUCCEEDED.
    virtual HRESULT CanRoute(long outputPinIndex, long inputPinIndex) = 0;
    virtual HRESULT Route(long outputPinIndex, long inputPinIndex) = 0;
    virtual HRESULT get_IsRoutedTo(long outputPinIndex, long* inputPinIndex) = 0;
    // pinIndexRelated links a video pin with the audio pin that belongs to it, on the same side of
    // the crossbar. Switching the video does not by itself route that audio.
    virtual HRESULT get_CrossbarPinInfo(BOOL isInputPin, long pinIndex, long* pinIndexRelated,
                                        long* physicalType) = 0;

  protected:
    ~IAMCrossbar() = default;
};

struct ISampleGrabberCB : IUnknown {
    // sampleTime is in seconds, unlike the 100 ns units elsewhere: a start time of 400000 arrives
    // as 0.04.
    virtual HRESULT SampleCB(double sampleTime, IMediaSample* sample) = 0;
    virtual HRESULT BufferCB(double sampleTime, BYTE* buffer, long length) = 0;

  protected:
    ~ISampleGrabberCB() = default;
};

struct ISampleGrabber : IUnknown {
    virtual HRESULT SetOneShot(BOOL oneShot) = 0;
    // A partial type: GUID_NULL members match anything.
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
    // Valid once the grabber is connected. It fills the caller's structure and allocates the
    // format block, which the caller has to free.
    virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT SetBufferSamples(BOOL bufferThem) = 0;
    // buffer null: *size gets the needed size. E_INVALIDARG unless buffering,
    // VFW_E_WRONG_STATE before the first sample, E_OUTOFMEMORY when *size is too small.
    virtual HRESULT GetCurrentBuffer(long* size, long* buffer) = 0;
    virtual HRESULT GetCurrentSample(IMediaSample** sample) = 0;
    // method 0: SampleCB, 1: BufferCB. Does not return while a call into the old callback runs.
    virtual HRESULT SetCallback(ISampleGrabberCB* callback, long method) = 0;

  protected:
    ~ISampleGrabber() = default;
};

// Both: E_PROP_ID_UNSUPPORTED for a property the device lacks. GetRange's capsFlags says which of
// the Auto and Manual flags Set accepts; Get's flags say which one is in effect.
struct IAMVideoProcAmp : IUnknown {
    virtual HRESULT GetRange(long property, long* minimum, long* maximum, long* steppingDelta,
                             long* defaultValue, long* capsFlags) = 0;
    virtual HRESULT Set(long property, long value, long flags) = 0;
    // flags tells whether value was set by hand or by the automatic mode. To change one and keep
    // the other, read both here and pass both to Set.
    virtual HRESULT Get(long property, long* value, long* flags) = 0;

  protected:
    ~IAMVideoProcAmp() = default;
};

// Has the same methods as IAMVideoProcAmp but its own property numbers: 4 means exposure here and
// sharpness there. Both take a plain long, so the compiler cannot catch a mix-up.
struct IAMCameraControl : IUnknown {
    virtual HRESULT GetRange(long property, long* minimum, long* maximum, long* steppingDelta,
                             long* defaultValue, long* capsFlags) = 0;
    virtual HRESULT Set(long property, long value, long flags) = 0;
    virtual HRESULT Get(long property, long* value, long* flags) = 0;

  protected:
    ~IAMCameraControl() = default;
};
