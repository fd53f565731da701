// A device's controls as the driver lists them: every control its settings window shows, with
// its type, range, flags and the page it appears on. Ours, beside IAMVideoProcAmp and
// IAMCameraControl on a device source filter; on Windows no filter answers it. Self-contained over
// IUnknown, so that the Windows build of the library compiles against it as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// {CA7A0001-5043-4C61-8D50-6C617466726D}
inline constexpr IID IID_IPropertyControls = {
    0xCA7A0001, 0x5043, 0x4C61, {0x8D, 0x50, 0x6C, 0x61, 0x74, 0x66, 0x72, 0x6D}};

enum class ControlType {
    Integer, // a slider from minimum to maximum in steps of step
    Boolean, // a check box: 0 or 1
    Menu,    // a drop-down of menu entries; value is the chosen entry's value
    Button,  // a push button: SetValue(id, 1) presses it; value means nothing
};

// A control that is inactive (an automatic mode governs it), read-only, or grabbed (the device
// is streaming and the control cannot change meanwhile) is shown but cannot be changed.
enum ControlFlag : unsigned {
    ControlInactive = 1u << 0,
    ControlReadOnly = 1u << 1,
    ControlGrabbed = 1u << 2,
};

struct ControlMenuEntry {
    std::int64_t value; // the index (V4L2 menus) or the integer (integer menus) to set
    std::string name;
};

struct Control {
    std::uint32_t id = 0; // the provider's own (a V4L2 provider: the control's V4L2 id)
    std::string name;     // UTF-8, as the device names it
    ControlType type = ControlType::Integer;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t step = 1;
    std::int64_t defaultValue = 0;
    std::int64_t value = 0;
    unsigned flags = 0;                 // ControlFlag bits
    std::vector<ControlMenuEntry> menu; // Menu only: the entries that exist (holes left out)
    GUID page = {};                     // the property page the control appears on
    std::string className;              // that page's title ("Video Proc Amp", "User Controls")
    // On the Video Proc Amp and Camera Control pages: the IAMVideoProcAmp / IAMCameraControl
    // property the control stands behind, whether it is that property's automatic mode rather
    // than its value, and the value's unit where the interface counts in another ("100 us"
    // against log2 seconds). -1 and empty elsewhere.
    long property = -1;
    bool automaticMode = false;
    std::string unit;
};

// Calls may come from any thread; the provider keeps its own locking.
struct IPropertyControls : IUnknown {
    // Every control with its current value and flags, in display order.
    virtual HRESULT GetControls(std::vector<Control>* controls) = 0;
    virtual HRESULT GetValue(std::uint32_t id, std::int64_t* value) = 0;
    // Clamped to the range (and rounded to the step) as the device would; E_ACCESSDENIED for a
    // read-only or grabbed control, E_INVALIDARG for an unknown id.
    virtual HRESULT SetValue(std::uint32_t id, std::int64_t value) = 0;
    // Grows whenever a value, range or flag may have changed: through SetValue, another window,
    // another filter instance of the device or a device event. The frame polls it to refresh
    // what it shows.
    virtual std::uint64_t ChangeCount() = 0;

  protected:
    ~IPropertyControls() = default;
};

} // namespace platform
