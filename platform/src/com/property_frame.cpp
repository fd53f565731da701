#include "com/property_controls.h"
#include "com/property_window.h"
#include "core/mutex.h"
#include "core/tracing.h"
#include "win32/testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

struct OpenFrame {
    platform_testing::PropertyFrame info;
    PropertyWindow* window = nullptr; // the frame call's; null for an invisible frame
    bool shown = false;    // listed by openPropertyFrames: invisible at once, else once mapped
    bool closed = false;   // set by a closer, or when the window went
    bool finished = false; // the window is gone: the frame's call may let go of its objects
};

// Frames are shown by OleCreatePropertyFrame on the caller's thread, which runs the window's
// program until it has gone, and closed from any other.
struct FrameTable {
    Mutex mutex;
    std::condition_variable changed; // notified under mutex on every open, show, close, finish
    // Frames whose call has not returned yet.
    std::list<OpenFrame> frames PLATFORM_GUARDED_BY(mutex);
    int lastId PLATFORM_GUARDED_BY(mutex) = 0;
};

FrameTable& frameTable() {
    static FrameTable* table = new FrameTable; // frame threads may run until exit
    return *table;
}

std::atomic<bool> invisibleFrames{false}; // set by tests, read by each frame call

// What tests set for the real windows, read by each frame call: the time a window may take to
// appear (0: the window's own default) and the program that shows it ("": the platform's).
std::atomic<unsigned> windowShowLimitMs{0};
struct WindowProgram {
    Mutex mutex;
    std::string path PLATFORM_GUARDED_BY(mutex);
};
WindowProgram& windowProgramOverride() {
    static WindowProgram* program = new WindowProgram; // frame threads may run until exit
    return *program;
}

size_t openCount(const FrameTable& table) PLATFORM_REQUIRES(table.mutex) {
    return static_cast<size_t>(
        std::count_if(table.frames.begin(), table.frames.end(),
                      [](const OpenFrame& f) { return f.shown && !f.closed; }));
}

// Closes the matching frames and waits until their calls have released what they held.
bool closeFrames(std::optional<int> id) {
    FrameTable& table = frameTable();
    MutexLock lock(table.mutex);
    std::vector<int> closing;
    for (OpenFrame& frame : table.frames) {
        if (!frame.closed && (!id || frame.info.id == *id)) {
            frame.closed = true;
            if (frame.window)
                frame.window->close(); // returns at once; the frame's thread ends the window
            else
                frame.finished = true;
            closing.push_back(frame.info.id);
        }
    }
    if (closing.empty())
        return false;
    table.changed.notify_all();
    while (std::any_of(table.frames.begin(), table.frames.end(), [&](const OpenFrame& f) {
        return std::find(closing.begin(), closing.end(), f.info.id) != closing.end();
    }))
        table.changed.wait(lock.native());
    return true;
}

std::string utf8(const std::u16string& text) {
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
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
    PropertyWindow window; // outlives the frame's entry: closers reach it through the table
    std::list<OpenFrame>::iterator frame;
    {
        MutexLock lock(table.mutex);
        platform_testing::PropertyFrame info{++table.lastId, std::move(caption),
                                             static_cast<unsigned>(pageCount)};
        frame = table.frames.insert(table.frames.end(), OpenFrame{info});
        frame->shown = invisible;
        frame->window = invisible ? nullptr : &window;
        table.changed.notify_all();
    }
    HRESULT result = S_OK;
    if (invisible) {
        MutexLock lock(table.mutex);
        while (!frame->finished)
            table.changed.wait(lock.native());
    } else {
        PropertyWindowRequest request;
        request.title = title;
        request.x = x;
        request.y = y;
        request.pages.assign(pageClassIds, pageClassIds + pageCount);
        request.controls = controls;
        if (const unsigned limit = windowShowLimitMs.load(); limit > 0)
            request.showLimit = std::chrono::milliseconds(limit);
        {
            WindowProgram& program = windowProgramOverride();
            MutexLock lock(program.mutex);
            request.program = program.path;
        }
        request.shown = [&table, frame](unsigned long id) {
            MutexLock lock(table.mutex);
            frame->info.window = id;
            frame->shown = true;
            table.changed.notify_all();
        };
        std::string why;
        const WindowEnd end = window.run(request, &why);
        if (end == WindowEnd::NotShown)
            std::fprintf(stderr,
                         "camTap platform: OleCreatePropertyFrame: cannot show \"%s\": %s\n",
                         title.c_str(), why.c_str());
        else if (end == WindowEnd::Lost)
            std::fprintf(stderr, "camTap platform: OleCreatePropertyFrame: \"%s\" went away: %s\n",
                         title.c_str(), why.c_str());
        if (end != WindowEnd::Closed)
            result = E_FAIL;
        MutexLock lock(table.mutex);
        frame->closed = frame->finished = true;
        table.changed.notify_all();
    }

    // Released before the closer learns that the frame is gone.
    releaseAll();
    MutexLock lock(table.mutex);
    table.frames.erase(frame);
    table.changed.notify_all();
    return result;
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
    platform::MutexLock lock(table.mutex);
    std::vector<PropertyFrame> result;
    for (const platform::OpenFrame& frame : table.frames)
        if (frame.shown && !frame.closed)
            result.push_back(frame.info);
    return result;
}

bool waitForPropertyFrames(size_t count, unsigned timeoutMs) {
    platform::FrameTable& table = platform::frameTable();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    platform::MutexLock lock(table.mutex);
    while (platform::openCount(table) < count)
        if (table.changed.wait_until(lock.native(), deadline) == std::cv_status::timeout)
            return platform::openCount(table) >= count;
    return true;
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

void setPropertyWindowShowLimit(unsigned milliseconds) {
    platform::windowShowLimitMs.store(milliseconds);
}

void setPropertyWindowProgram(const std::string& path) {
    platform::WindowProgram& program = platform::windowProgramOverride();
    platform::MutexLock lock(program.mutex);
    program.path = path;
}

} // namespace platform_testing
