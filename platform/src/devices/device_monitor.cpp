/*
 * Tells registered callbacks when a capture device appears or goes away. One background thread,
 * started for the first registration and stopped after the last is removed, sleeps until /dev
 * changes or deviceListTouched wakes it. It then reads the device list afresh and compares it with
 * the paths it saw last, so events only prompt a look and the comparison decides what is reported.
 * Callbacks run on that thread with no lock of the monitor's held by it, and removing a
 * registration from another thread waits for its running callback to return.
 */
#include "devices/device_monitor.h"

#include "core/mutex.h"
#include "core/tracing.h"
#include "devices/video_input_category.h"
#include "win32/platform.h"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The interface class every entry of the video input category registers (KSCATEGORY_CAPTURE).
constexpr GUID captureInterfaces = {
    0x65e8773d, 0x8f56, 0x11d0, {0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};

// A node appearing is looked at again after this long too: devtmpfs may make the file before
// the driver answers on it.
constexpr int settleMs = 250;

// What one CM_Register_Notification call asked for. `classGuid` counts only when `allClasses` is
// false, and `context` is handed back to the callback untouched.
struct Registration {
    HCMNOTIFICATION handle;
    bool allClasses;
    GUID classGuid;
    PCM_NOTIFY_CALLBACK callback;
    void* context;
};

class Monitor {
  public:
    // Without the eventfd the thread could not be woken, so add refuses every registration in that
    // case.
    Monitor() {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0)
            std::fprintf(stderr, "device monitor: no eventfd: %s\n", std::strerror(errno));
    }

    // Stores the registration and, if no thread is wanted yet, starts one. `*handle` is written
    // before the registration becomes visible to the monitor thread, so it is set before the
    // callback can first run.
    CONFIGRET add(const Registration& wanted, HCMNOTIFICATION* handle) {
        MutexLock life(lifeMutex_);
        if (wake_ < 0)
            return CR_FAILURE;
        bool start = false;
        {
            MutexLock lock(mutex_);
            Registration registration = wanted;
            // Handles are a counter in a pointer's clothing: 1, 2, 3 and so on, so they are not
            // null and must not be dereferenced.
            registration.handle = reinterpret_cast<HCMNOTIFICATION>(++lastHandle_);
            *handle = registration.handle;
            registrations_.push_back(registration);
            start = !running_;
            running_ = true;
        }
        if (start) {
            // A thread told to stop from within its own callback ends once that returns.
            if (thread_.joinable())
                thread_.join();
            // The devices present now are the starting point and are not announced as arrivals.
            // This must follow the join, since a thread still ending may be using `known_`.
            known_ = currentPaths();
            {
                MutexLock lock(mutex_);
                // Cleared only after the old thread has been joined; earlier, that thread could
                // miss its order to stop.
                stopping_ = false;
            }
            thread_ = std::thread([this] { run(); });
        }
        return CR_SUCCESS;
    }

    // Called from another thread, it returns only when the callback is no longer running and will
    // not run again, so the caller may then free the context. Called from within a callback it
    // cannot wait for itself, so it skips both the wait and the join and leaves the join to the
    // next add. An unknown handle gives CR_INVALID_DATA.
    CONFIGRET remove(HCMNOTIFICATION handle) {
        bool onMonitor = std::this_thread::get_id() == monitorThread_.load();
        MutexLock life(lifeMutex_);
        bool stop = false;
        {
            MutexLock lock(mutex_);
            auto found = std::find_if(registrations_.begin(), registrations_.end(),
                                      [&](const Registration& r) { return r.handle == handle; });
            if (found == registrations_.end())
                return CR_INVALID_DATA;
            // Erased before the wait: tell looks the handle up again before each callback, so no
            // new call can begin while this one finishes.
            registrations_.erase(found);
            // The wait lets go of `mutex_`, which tell needs in order to clear `calling_`.
            while (!onMonitor && calling_ == handle)
                idle_.wait(lock.native());
            if (registrations_.empty()) {
                stopping_ = true;
                running_ = false;
                stop = true;
            }
        }
        if (stop) {
            poke();
            if (!onMonitor && thread_.joinable())
                thread_.join();
        }
        return CR_SUCCESS;
    }

    // Any thread. Adds 1 to the eventfd's counter, so several pokes before the thread reads it
    // become one look. EAGAIN means the counter is full; it is then readable anyway and the
    // wake-up is not lost.
    void poke() {
        std::uint64_t one = 1;
        if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0 && errno != EAGAIN)
            std::fprintf(stderr, "device monitor: cannot wake: %s\n", std::strerror(errno));
    }

  private:
    // The paths are the devices' identities here: a device whose path changes counts as one
    // removal and one arrival.
    static std::vector<std::u16string> currentPaths() {
        std::vector<std::u16string> paths;
        for (const Device& device : captureDevices())
            paths.push_back(device.devicePath);
        return paths;
    }

    // The monitor thread.
    void run() {
        // Set before any callback can run, so that remove recognises a call made from inside one.
        monitorThread_ = std::this_thread::get_id();
        int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // IN_ATTRIB is included because a node's owner or mode may change after it was created,
        // and with it whether the device can be opened. If the watch fails, the thread goes on
        // with the eventfd alone.
        if (watch >= 0 && inotify_add_watch(watch, "/dev",
                                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                IN_ATTRIB) < 0) {
            std::fprintf(stderr, "device monitor: cannot watch /dev: %s\n", std::strerror(errno));
            close(watch);
            watch = -1;
        }
        bool settling = false;
        for (;;) {
            pollfd fds[2] = {{wake_, POLLIN, 0}, {watch, POLLIN, 0}};
            // Waits without limit unless a video node was just touched. For example, video0 is
            // created: the list is compared at once, and if 250 ms then pass quietly, poll returns
            // 0 and it is compared once more.
            int ready = poll(fds, watch >= 0 ? 2 : 1, settling ? settleMs : -1);
            if (ready < 0 && errno == EINTR)
                continue;
            {
                MutexLock lock(mutex_);
                if (stopping_)
                    break;
            }
            bool changed = ready == 0; // the settling look
            settling = false;
            std::uint64_t count = 0;
            if (fds[0].revents & POLLIN)
                changed = read(wake_, &count, sizeof count) > 0 || changed;
            if (watch >= 0 && (fds[1].revents & POLLIN) && videoNodeTouched(watch))
                changed = settling = true;
            if (changed)
                tellChanges();
        }
        if (watch >= 0)
            close(watch);
        // An id of no thread, so that a later thread given the same id is not taken for the
        // monitor.
        monitorThread_ = std::thread::id();
    }

    // Reads every waiting event; true when one names a video node.
    static bool videoNodeTouched(int watch) {
        // Aligned because the bytes are read in place as inotify_event structures.
        alignas(inotify_event) char buffer[4096];
        bool touched = false;
        for (;;) {
            ssize_t got = read(watch, buffer, sizeof buffer);
            // The descriptor is non-blocking, so the read fails once the queue is empty, and that
            // ends the loop.
            if (got <= 0)
                return touched;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event about /dev itself carries no name, hence the check of `len`. The test
                // is only a prefix, so other names starting with "video" match too; that costs a
                // comparison of the lists and reports nothing by itself.
                if (event->len > 0 && std::strncmp(event->name, "video", 5) == 0)
                    touched = true;
                // Events vary in size: `len` counts the name with its padding, so this lands on
                // the next header.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    // The monitor thread: compares the list with the last one and tells each difference.
    void tellChanges() {
        // With A and B known and B and C found now, A is told as removed and then C as arrived; B
        // is passed over.
        std::vector<std::u16string> now = currentPaths();
        for (const std::u16string& path : known_)
            if (std::find(now.begin(), now.end(), path) == now.end())
                tell(CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL, path);
        for (const std::u16string& path : now)
            if (std::find(known_.begin(), known_.end(), path) == known_.end())
                tell(CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, path);
        // Replaced only after the callbacks, from the list read at the start; a change made
        // meanwhile shows up at the next look.
        known_ = std::move(now);
    }

    // Builds one event and passes it to each registration that wants this class. The buffer lives
    // only until this returns, so a callback that needs the path later must copy it.
    void tell(CM_NOTIFY_ACTION action, const std::u16string& path) {
        // The structure ends in the path, whose first element is already part of its size. A path
        // of 10 characters adds 10 and the copy below writes 11, with the terminator.
        std::vector<std::uint8_t> data(sizeof(CM_NOTIFY_EVENT_DATA) + path.size() * sizeof(WCHAR));
        auto* event = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(data.data());
        event->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
        event->u.DeviceInterface.ClassGuid = captureInterfaces;
        std::memcpy(event->u.DeviceInterface.SymbolicLink, path.c_str(),
                    (path.size() + 1) * sizeof(WCHAR));
        std::vector<Registration> registrations;
        {
            MutexLock lock(mutex_);
            // A copy, so that callbacks may add or remove registrations without disturbing the
            // loop and without meeting a held `mutex_`, which is not recursive.
            registrations = registrations_;
        }
        for (const Registration& registration : registrations) {
            if (!registration.allClasses && !(registration.classGuid == captureInterfaces))
                continue;
            {
                MutexLock lock(mutex_);
                bool still = std::any_of(
                    registrations_.begin(), registrations_.end(),
                    [&](const Registration& r) { return r.handle == registration.handle; });
                if (!still || stopping_)
                    continue;
                // Set under the same lock as the check above. A remove on another thread therefore
                // either erased the handle first, and the callback is skipped, or finds it here
                // and waits.
                calling_ = registration.handle;
            }
            registration.callback(registration.handle, registration.context, action, event,
                                  static_cast<DWORD>(data.size()));
            MutexLock lock(mutex_);
            calling_ = nullptr;
            // Wakes a remove that waits for this callback.
            idle_.notify_all();
        }
    }

    // Serialises starting and stopping the thread; taken by the registering threads only.
    Mutex lifeMutex_;
    // Where both locks are needed, `lifeMutex_` is taken first and `mutex_` inside it; keep that
    // order.
    std::thread thread_ PLATFORM_GUARDED_BY(lifeMutex_);
    // Guards what both the registering threads and the monitor thread touch.
    Mutex mutex_;
    std::vector<Registration> registrations_ PLATFORM_GUARDED_BY(mutex_);
    // Only grows, so a handle kept after its removal does not come to mean a newer registration.
    std::uintptr_t lastHandle_ PLATFORM_GUARDED_BY(mutex_) = 0;
    HCMNOTIFICATION calling_ PLATFORM_GUARDED_BY(mutex_) = nullptr; // whose callback runs now
    bool running_ PLATFORM_GUARDED_BY(mutex_) = false;              // a thread is wanted
    bool stopping_ PLATFORM_GUARDED_BY(mutex_) = false;             // the thread is to end
    std::condition_variable idle_;                                  // calling_ went back to null
    std::atomic<std::thread::id> monitorThread_{};
    // The device paths last seen: written by the registering thread before it starts the
    // thread, then by the monitor thread only.
    std::vector<std::u16string> known_;
    int wake_ = -1; // eventfd, open for the process's life: stop, or the virtual cameras changed
};

// Never destroyed: a thread an application left running must not outlive its object at exit.
Monitor& monitor() {
    static Monitor* instance = new Monitor();
    return *instance;
}

} // namespace

// For changes that /dev does not show, such as the virtual cameras. With no thread running the
// wake-up stays in the eventfd, and the next thread compares the lists as soon as it starts.
void deviceListTouched() {
    monitor().poke();
}

} // namespace platform

// Accepts device-interface filters only, with no flag but the one for all classes. The arguments
// are checked before the injected fault is asked for, so a malformed call does not count towards
// it.
CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER filter, void* context,
                                   PCM_NOTIFY_CALLBACK callback, PHCMNOTIFICATION notify) {
    if (!filter || !callback || !notify)
        return CR_INVALID_POINTER;
    if (filter->cbSize != sizeof(CM_NOTIFY_FILTER) ||
        filter->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE ||
        (filter->Flags & ~CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0)
        return CR_INVALID_DATA;
    // An injected failure is the configuration manager's general one.
    std::optional<HRESULT> fault = platform::injectedFault("CM_Register_Notification");
    // Only failures, which are negative HRESULTs, are imposed; an injected success changes nothing
    // here.
    if (fault && *fault < 0)
        return CR_FAILURE;
    platform::Registration registration{};
    registration.allClasses = (filter->Flags & CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES) != 0;
    registration.classGuid = filter->u.DeviceInterface.ClassGuid;
    registration.callback = callback;
    registration.context = context;
    return platform::monitor().add(registration, notify);
}

// May be called from inside a callback, even for that callback's own handle; from elsewhere it can
// block until the callback returns.
CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION notify) {
    return platform::monitor().remove(notify);
}
