// The system device enumerator (CLSID_SystemDeviceEnum): its class enumerator over the video
// input category, the monikers of the category's entries and their property bags.
#include "core/classes.h"
#include "core/object.h"
#include "core/tracing.h"
#include "devices/video_input_category.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace {

constexpr HRESULT DISP_E_TYPEMISMATCH = MAKE_HRESULT_FROM_BITS(0x80020005u);

using Snapshot = std::shared_ptr<const std::vector<Device>>;

// Registry value names compare without regard to ASCII case.
bool sameName(LPCOLESTR a, const char16_t* b) {
    // Only A to Z are folded, without a locale, so accented letters must match exactly.
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b))
            return false;
    // The loop stops at the end of the shorter name, so this is true only when both have reached
    // their terminator. "Device" against "DeviceNode" ends as 0 against N and is false.
    return *a == *b;
}

// The name as a log detail: low bytes of the code units, cut to fit.
void asciiDetail(LPCOLESTR name, char (&detail)[48]) {
    size_t i = 0;
    // The test on i + 1 keeps the last byte for the terminator: a name of 60 units is cut to 47
    // characters. A unit whose low byte is zero, such as U+0100, ends the logged text early.
    for (; name[i] && i + 1 < sizeof detail; ++i)
        detail[i] = static_cast<char>(name[i] & 0xFF);
    detail[i] = '\0';
}

// An object answering to IUnknown and one interface. queryInternal() is QueryInterface untraced,
// for handing out an object just made.
template <class Interface, const IID& Iid>
class SingleInterface : public Interface, public TrackedObject {
  public:
    explicit SingleInterface(const char* name) : TrackedObject(name) {}

    PLATFORM_TRACKED_REFCOUNT

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        return traced(queryInterfaceName(iid), "", [&] { return queryInternal(iid, object); });
    }

    HRESULT queryInternal(REFIID iid, void** object) {
        // Both ids get the same pointer, which keeps the COM rule that an object has one IUnknown
        // identity.
        if (iid == IID_IUnknown || iid == Iid)
            return handOut(static_cast<Interface*>(this), object);
        return E_NOINTERFACE;
    }
};

class PropertyBag final : public SingleInterface<IPropertyBag, IID_IPropertyBag> {
  public:
    // The device is copied, so the bag stays valid after the moniker that made it is released.
    explicit PropertyBag(const Device& device) : SingleInterface("PropertyBag"), device_(device) {}

    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        // Checked ahead of the trace because asciiDetail walks the name.
        if (!name || !value)
            return E_POINTER;
        char detail[48];
        asciiDetail(name, detail);
        return traced("IPropertyBag::Read", detail, [&]() -> HRESULT {
            const std::u16string* text = nullptr;
            // An entry that has a friendly name returns it even when it is empty, as an empty
            // BSTR. The other fields count as absent when empty.
            if (sameName(name, u"FriendlyName") && device_.hasFriendlyName)
                text = &device_.friendlyName;
            else if (sameName(name, u"Description") && !device_.description.empty())
                text = &device_.description;
            else if (sameName(name, u"DevicePath") && !device_.devicePath.empty())
                text = &device_.devicePath;
            else if (sameName(name, u"DeviceNode") && !device_.deviceNode.empty())
                text = &device_.deviceNode;
            // Consulted only when no field above gave a text, so the fields win over a property of
            // the same name. The first match with a value is taken, and an empty one is passed
            // over.
            for (const auto& [property, propertyValue] : device_.properties)
                if (!text && !propertyValue.empty() && sameName(name, property.c_str()))
                    text = &propertyValue;
            if (!text)
                return HRESULT_ERROR_FILE_NOT_FOUND;
            // No conversion is done: a VARIANT holding, say, VT_I4 is refused and left as it was.
            // The caller must have initialised it, since vt is read here. A missing property is
            // reported before this, whatever the type.
            if (value->vt != VT_EMPTY && value->vt != VT_NULL && value->vt != VT_BSTR)
                return DISP_E_TYPEMISMATCH;
            // Allocated before the old value is cleared, so running out of memory leaves the
            // caller's VARIANT intact. The caller owns the new string.
            BSTR copy = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
            if (!copy)
                return E_OUTOFMEMORY;
            // A string read before into the same VARIANT is freed, not leaked.
            VariantClear(value);
            value->vt = VT_BSTR;
            value->bstrVal = copy;
            return S_OK;
        });
    }

    HRESULT Write(LPCOLESTR, VARIANT*) override {
        return traced("IPropertyBag::Write", "", [] { return E_NOTIMPL; });
    }

  private:
    const Device device_;
};

// Stands for one device and keeps its own copy of it, so it outlives the enumerator that handed it
// out. Of the moniker methods only the two binds do work: one makes the source filter, the other
// the property bag.
class DeviceMoniker final : public IMoniker, public TrackedObject {
  public:
    explicit DeviceMoniker(const Device& device)
        : TrackedObject("DeviceMoniker"), device_(device) {}

    PLATFORM_TRACKED_REFCOUNT

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        return traced(queryInterfaceName(iid), "", [&]() -> HRESULT {
            // These interfaces form a single inheritance chain, so one IMoniker pointer answers
            // for them all.
            if (iid == IID_IUnknown || iid == IID_IPersist || iid == IID_IPersistStream ||
                iid == IID_IMoniker)
                return handOut(static_cast<IMoniker*>(this), object);
            return E_NOINTERFACE;
        });
    }

    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        return traced("IMoniker::BindToObject", guidName(iid),
                      [&] { return device_.createFilter(iid, object); });
    }

    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        return traced("IMoniker::BindToStorage", guidName(iid), [&]() -> HRESULT {
            if (!device_.hasPropertyBag)
                return E_FAIL;
            // The new bag starts with one reference, held here. A successful query adds the
            // caller's, and the Release drops ours; after a failed query the same Release destroys
            // the bag.
            auto* bag = new PropertyBag(device_);
            HRESULT result = bag->queryInternal(iid, object);
            bag->Release();
            return result;
        });
    }

    // What a client of the device list never needs.
    HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
    HRESULT IsDirty() override { return E_NOTIMPL; }
    HRESULT Load(IStream*) override { return E_NOTIMPL; }
    HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
    HRESULT GetSizeMax(ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
    HRESULT ComposeWith(IMoniker*, BOOL, IMoniker**) override { return E_NOTIMPL; }
    HRESULT Enum(BOOL, IEnumMoniker**) override { return E_NOTIMPL; }
    HRESULT IsEqual(IMoniker*) override { return E_NOTIMPL; }
    HRESULT Hash(DWORD*) override { return E_NOTIMPL; }
    HRESULT IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
    HRESULT GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT Inverse(IMoniker**) override { return E_NOTIMPL; }
    HRESULT CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
        return E_NOTIMPL;
    }
    HRESULT IsSystemMoniker(DWORD*) override { return E_NOTIMPL; }

  private:
    const Device device_;
};

// Walks a fixed snapshot of the device list. The position never passes the list's size: it starts
// at 0 or at a clone's source position, Next stops at the end and Skip is clamped to it.
class MonikerEnumerator final : public SingleInterface<IEnumMoniker, IID_IEnumMoniker> {
  public:
    MonikerEnumerator(Snapshot devices, size_t position)
        : SingleInterface("MonikerEnumerator"), devices_(std::move(devices)), position_(position) {}

    // The position is the caller's: an enumerator is used from one thread at a time.
    HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) override {
        if (fetched)
            *fetched = 0;
        if (!monikers)
            return E_POINTER;
        // With one moniker asked for, the result code alone tells whether it came; for more, the
        // caller needs the number.
        if (count > 1 && !fetched)
            return E_INVALIDARG;
        // Slots beyond the last device stay null when fewer are delivered than asked for.
        for (ULONG i = 0; i < count; ++i)
            monikers[i] = nullptr;
        char detail[16];
        std::snprintf(detail, sizeof detail, "%u", static_cast<unsigned>(count));
        return traced("IEnumMoniker::Next", detail, [&]() -> HRESULT {
            ULONG done = 0;
            // With three devices and the position at 2, a request for two fills the first slot,
            // moves the position to 3, reports one fetched and returns S_FALSE. The caller must
            // release each moniker.
            for (; done < count && position_ < devices_->size(); ++done, ++position_)
                monikers[done] = new DeviceMoniker((*devices_)[position_]);
            if (fetched)
                *fetched = done;
            return done == count ? S_OK : S_FALSE;
        });
    }

    HRESULT Skip(ULONG count) override {
        return traced("IEnumMoniker::Skip", "", [&]() -> HRESULT {
            // Cannot wrap below zero, because the position is at most the size. With five devices
            // at position 3, Skip(4) moves to 5 and returns S_FALSE, while Skip(2) also lands on 5
            // but returns S_OK.
            size_t left = devices_->size() - position_;
            position_ += std::min<size_t>(count, left);
            return count <= left ? S_OK : S_FALSE;
        });
    }

    HRESULT Reset() override {
        return traced("IEnumMoniker::Reset", "", [&] {
            // Back to the start of the same snapshot; the devices are not listed again.
            position_ = 0;
            return S_OK;
        });
    }

    // The clone starts at the current position and then moves on its own.
    HRESULT Clone(IEnumMoniker** clone) override {
        if (!clone)
            return E_POINTER;
        *clone = nullptr;
        return traced("IEnumMoniker::Clone", "", [&] {
            *clone = new MonikerEnumerator(devices_, position_);
            return S_OK;
        });
    }

  private:
    const Snapshot devices_; // immutable, shared with clones
    size_t position_;        // the calling thread's
};

class SystemDeviceEnum final : public SingleInterface<ICreateDevEnum, IID_ICreateDevEnum> {
  public:
    SystemDeviceEnum() : SingleInterface("SystemDeviceEnum") {}

    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** enumerator, DWORD) override {
        if (!enumerator)
            return E_POINTER;
        *enumerator = nullptr;
        return traced(
            "ICreateDevEnum::CreateClassEnumerator", guidName(category), [&]() -> HRESULT {
                // S_FALSE is a success code, yet the enumerator stays null, so callers must
                // compare with S_OK instead of using SUCCEEDED. An empty video category answers
                // the same way.
                if (category != CLSID_CVidCapClassManager)
                    return S_FALSE;
                // The list is taken once per call. A device that arrives later shows up only in an
                // enumerator created after it.
                auto devices = std::make_shared<const std::vector<Device>>(captureDevices());
                if (devices->empty())
                    return S_FALSE;
                *enumerator = new MonikerEnumerator(std::move(devices), 0);
                return S_OK;
            });
    }
};

} // namespace

HRESULT createSystemDeviceEnum(REFIID iid, void** object) {
    return createObject<SystemDeviceEnum>(iid, object);
}

} // namespace platform
