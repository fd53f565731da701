#include "com/property_controls.h"
#include "com/property_window.h"
#include "core/tracing.h"
#include "win32/testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

struct OpenFrame {
    platform_testing::PropertyFrame info;
    bool invisible = false;
    bool shown = false;    // listed by openPropertyFrames: invisible at once, else once mapped
    bool closed = false;   // set by a closer, or when the window went
    bool finished = false; // the window is gone: the frame's call may let go of its objects
};

// Frames are shown by OleCreatePropertyFrame on the caller's thread (their windows on the UI
// thread) and closed from any other.
struct FrameTable {
    std::mutex mutex;
    std::condition_variable changed; // notified under mutex on every open, show, close, finish
    std::list<OpenFrame> frames;     // guarded by mutex: frames whose call has not returned yet
    int lastId = 0;                  // guarded by mutex
};

FrameTable& frameTable() {
    static FrameTable* table = new FrameTable; // frame threads may run until exit
    return *table;
}

std::atomic<bool> invisibleFrames{false}; // set by tests, read by each frame call

size_t openCount(const FrameTable& table) {
    return static_cast<size_t>(
        std::count_if(table.frames.begin(), table.frames.end(),
                      [](const OpenFrame& f) { return f.shown && !f.closed; }));
}

// Closes the matching frames and waits until their calls have released what they held.
bool closeFrames(std::optional<int> id) {
    FrameTable& table = frameTable();
    std::unique_lock lock(table.mutex);
    std::vector<int> closing, windows;
    for (OpenFrame& frame : table.frames) {
        if (!frame.closed && (!id || frame.info.id == *id)) {
            frame.closed = true;
            if (frame.invisible)
                frame.finished = true;
            else
                windows.push_back(frame.info.id);
            closing.push_back(frame.info.id);
        }
    }
    if (closing.empty())
        return false;
    table.changed.notify_all();
    // Posted without the table's lock: the UI thread takes it when the window has gone.
    lock.unlock();
    for (int window : windows)
        closePropertyWindow(window);
    lock.lock();
    table.changed.wait(lock, [&] {
        return std::none_of(table.frames.begin(), table.frames.end(), [&](const OpenFrame& f) {
            return std::find(closing.begin(), closing.end(), f.info.id) != closing.end();
        });
    });
    return true;
}

std::string utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD; // a lone surrogate
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The first object that has controls to show; null when none has.
IPropertyControls* controlsOf(ULONG objectCount, LPUNKNOWN* objects) {
    for (ULONG i = 0; i < objectCount; ++i) {
        void* controls = nullptr;
        if (objects[i] && SUCCEEDED(objects[i]->QueryInterface(IID_IPropertyControls, &controls)))
            return static_cast<IPropertyControls*>(controls);
    }
    return nullptr;
}

HRESULT showFrame(std::u16string caption, int x, int y, ULONG objectCount, LPUNKNOWN* objects,
                  ULONG pageCount, LPCLSID pageClassIds) {
    const bool invisible = invisibleFrames.load();
    std::string title = caption.empty() ? "Properties" : utf8(caption) + " Properties";
    for (ULONG i = 0; i < objectCount; ++i)
        if (objects[i])
            objects[i]->AddRef();
    IPropertyControls* controls = invisible ? nullptr : controlsOf(objectCount, objects);
    const auto releaseAll = [&] {
        if (controls)
            controls->Release();
        for (ULONG i = 0; i < objectCount; ++i)
            if (objects[i])
                objects[i]->Release();
    };

    FrameTable& table = frameTable();
    std::list<OpenFrame>::iterator frame;
    PropertyWindowRequest request;
    {
        std::lock_guard lock(table.mutex);
        platform_testing::PropertyFrame info{++table.lastId, std::move(caption),
                                             static_cast<unsigned>(pageCount)};
        frame = table.frames.insert(table.frames.end(), OpenFrame{info});
        frame->invisible = invisible;
        frame->shown = invisible;
        table.changed.notify_all();
        request.id = info.id;
    }
    if (!invisible) {
        request.title = title;
        request.x = x;
        request.y = y;
        request.pages.assign(pageClassIds, pageClassIds + pageCount);
        request.controls = controls;
        request.shown = [&table, frame](unsigned long window) {
            std::lock_guard lock(table.mutex);
            frame->info.window = window;
            frame->shown = true;
            table.changed.notify_all();
        };
        request.finished = [&table, frame] {
            std::lock_guard lock(table.mutex);
            frame->closed = frame->finished = true;
            table.changed.notify_all();
        };
        std::string why;
        if (!openPropertyWindow(&request, &why)) {
            std::fprintf(stderr,
                         "camTap platform: OleCreatePropertyFrame: cannot show \"%s\": %s\n",
                         title.c_str(), why.c_str());
            {
                std::lock_guard lock(table.mutex);
                table.frames.erase(frame);
                table.changed.notify_all();
            }
            releaseAll();
            return E_FAIL;
        }
    }
    {
        std::unique_lock lock(table.mutex);
        table.changed.wait(lock, [&] { return frame->finished; });
    }

    // Released before the closer learns that the frame is gone.
    releaseAll();
    std::lock_guard lock(table.mutex);
    table.frames.erase(frame);
    table.changed.notify_all();
    return S_OK;
}

} // namespace
} // namespace platform

HRESULT OleCreatePropertyFrame(HWND, UINT x, UINT y, LPCOLESTR caption, ULONG objectCount,
                               LPUNKNOWN* objects, ULONG pageCount, LPCLSID pageClassIds, LCID,
                               DWORD, LPVOID) {
    if ((objectCount > 0 && !objects) || (pageCount > 0 && !pageClassIds))
        return E_POINTER;
    char detail[32];
    std::snprintf(detail, sizeof detail, "%u,%u", static_cast<unsigned>(objectCount),
                  static_cast<unsigned>(pageCount));
    return platform::traced("OleCreatePropertyFrame", detail, [&]() -> HRESULT {
        return platform::showFrame(caption ? caption : u"", static_cast<int>(x),
                                   static_cast<int>(y), objectCount, objects, pageCount,
                                   pageClassIds);
    });
}

namespace platform_testing {

std::vector<PropertyFrame> openPropertyFrames() {
    platform::FrameTable& table = platform::frameTable();
    std::lock_guard lock(table.mutex);
    std::vector<PropertyFrame> result;
    for (const platform::OpenFrame& frame : table.frames)
        if (frame.shown && !frame.closed)
            result.push_back(frame.info);
    return result;
}

bool waitForPropertyFrames(size_t count, unsigned timeoutMs) {
    platform::FrameTable& table = platform::frameTable();
    std::unique_lock lock(table.mutex);
    return table.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return platform::openCount(table) >= count; });
}

bool closePropertyFrame(int id) {
    return platform::closeFrames(id);
}

void closeAllPropertyFrames() {
    platform::closeFrames(std::nullopt);
}

void setInvisiblePropertyFrames(bool invisible) {
    platform::invisibleFrames.store(invisible);
}

} // namespace platform_testing
