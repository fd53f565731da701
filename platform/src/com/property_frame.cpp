#include "core/tracing.h"
#include "win32/testing.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
namespace {

struct OpenFrame {
    platform_testing::PropertyFrame info;
    bool closed = false; // set by the closer; the frame's own thread then lets go of its objects
};

// Frames are shown by OleCreatePropertyFrame on the caller's thread and closed from any other.
struct FrameTable {
    std::mutex mutex;
    std::condition_variable changed; // notified under mutex on every open, close and finish
    std::list<OpenFrame> frames;     // guarded by mutex: frames whose call has not returned yet
    int lastId = 0;                  // guarded by mutex
};

FrameTable& frameTable() {
    static FrameTable* table = new FrameTable; // frame threads may run until exit
    return *table;
}

size_t openCount(const FrameTable& table) {
    return static_cast<size_t>(std::count_if(table.frames.begin(), table.frames.end(),
                                             [](const OpenFrame& f) { return !f.closed; }));
}

// Closes the matching frames and waits until their calls have released what they held.
bool closeFrames(std::optional<int> id) {
    FrameTable& table = frameTable();
    std::unique_lock lock(table.mutex);
    std::vector<int> closing;
    for (OpenFrame& frame : table.frames) {
        if (!frame.closed && (!id || frame.info.id == *id)) {
            frame.closed = true;
            closing.push_back(frame.info.id);
        }
    }
    if (closing.empty())
        return false;
    table.changed.notify_all();
    table.changed.wait(lock, [&] {
        return std::none_of(table.frames.begin(), table.frames.end(), [&](const OpenFrame& f) {
            return std::find(closing.begin(), closing.end(), f.info.id) != closing.end();
        });
    });
    return true;
}

} // namespace
} // namespace platform

HRESULT OleCreatePropertyFrame(HWND, UINT, UINT, LPCOLESTR caption, ULONG objectCount,
                               LPUNKNOWN* objects, ULONG pageCount, LPCLSID pageClassIds, LCID,
                               DWORD, LPVOID) {
    if ((objectCount > 0 && !objects) || (pageCount > 0 && !pageClassIds))
        return E_POINTER;
    char detail[32];
    std::snprintf(detail, sizeof detail, "%u,%u", static_cast<unsigned>(objectCount),
                  static_cast<unsigned>(pageCount));
    return platform::traced("OleCreatePropertyFrame", detail, [&]() -> HRESULT {
        for (ULONG i = 0; i < objectCount; ++i)
            if (objects[i])
                objects[i]->AddRef();

        platform::FrameTable& table = platform::frameTable();
        std::list<platform::OpenFrame>::iterator frame;
        {
            std::unique_lock lock(table.mutex);
            platform_testing::PropertyFrame info{++table.lastId, caption ? caption : u"",
                                                 static_cast<unsigned>(pageCount)};
            frame = table.frames.insert(table.frames.end(), platform::OpenFrame{info});
            table.changed.notify_all();
            table.changed.wait(lock, [&] { return frame->closed; });
        }

        // Released before the closer learns that the frame is gone.
        for (ULONG i = 0; i < objectCount; ++i)
            if (objects[i])
                objects[i]->Release();

        std::lock_guard lock(table.mutex);
        table.frames.erase(frame);
        table.changed.notify_all();
        return S_OK;
    });
}

namespace platform_testing {

std::vector<PropertyFrame> openPropertyFrames() {
    platform::FrameTable& table = platform::frameTable();
    std::lock_guard lock(table.mutex);
    std::vector<PropertyFrame> result;
    for (const platform::OpenFrame& frame : table.frames)
        if (!frame.closed)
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

} // namespace platform_testing
