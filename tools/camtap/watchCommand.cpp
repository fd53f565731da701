// camtap watch: devices arriving and going, a line each as they do, until SIGINT or SIGTERM.
#include "commands.h"
#include "stopSignals.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace camtap_tool {

namespace {

// "NAME (id ID, node NODE)".
std::string identity(const deviceDescription& device) {
    std::string text = device.name.empty() ? "(no name)" : device.name;
    text += " (id " + device.id;
    if (!device.node.empty()) {
        text += ", node " + device.node;
    }
    return text + ")";
}

// Lines from the watch's callback (the notification thread) to the command's thread.
struct lineQueue {
    std::mutex mutex;
    std::condition_variable added;
    std::deque<std::string> lines; // mutex; filled by the notification thread, emptied by ours
};

void announce(const deviceChange& change, void* context) {
    auto* queue = static_cast<lineQueue*>(context);
    std::string line = (change.arrived ? "arrived: " : "removed: ") + identity(change.device);
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->lines.push_back(line);
    queue->added.notify_one();
}

} // namespace

int watchCommand(camTap&, const options&, std::FILE* out, std::FILE* err) {
    stopSignals stop;
    lineQueue queue;
    deviceWatch watch;
    if (!watch.start(announce, &queue)) {
        std::fprintf(err, "camtap: %s\n", watch.failure.c_str());
        return exitFailure;
    }
    for (const deviceDescription& device : watch.present()) {
        std::fprintf(out, "present: %s\n", identity(device).c_str());
    }
    std::fprintf(out, "watching for devices to arrive or go (SIGINT or SIGTERM ends)\n");
    std::fflush(out);
    std::unique_lock<std::mutex> lock(queue.mutex);
    while (!stop.caught()) {
        // The signal handler only notes the signal, so it is looked at between short waits.
        queue.added.wait_for(lock, std::chrono::milliseconds(100));
        while (!queue.lines.empty()) {
            std::fprintf(out, "%s\n", queue.lines.front().c_str());
            queue.lines.pop_front();
        }
        std::fflush(out);
    }
    lock.unlock();
    watch.stop();
    return exitOk;
}

} // namespace camtap_tool
