/*
 * Stores the settings of each camera index in one table behind a mutex, with an atomic counter
 * that tells readers when to look again. Writers change the table first and then raise the
 * counter, so a thread that sees a new settingsGeneration finds that change through
 * cameraSettings.
 */
#include "devices/virtual/camera_settings.h"

#include "core/mutex.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace platform {
namespace {

struct SettingsTable {
    Mutex mutex;
    std::map<int, CameraSettings> cameras PLATFORM_GUARDED_BY(mutex); // absent: the defaults
    std::atomic<std::uint64_t> generation{1};
};

SettingsTable& settingsTable() {
    static SettingsTable* table = new SettingsTable; // streaming threads may read it until exit
    return *table;
}

} // namespace

int clampSetting(const SettingRange& range, long value) {
    long clamped = std::clamp<long>(value, range.minimum, range.maximum);
    // Adding half a step rounds to the nearest one: with minimum 0 and step 10, 14 gives 10 and 15
    // gives 20. The last line caps a rounding past the maximum.
    long offset = (clamped - range.minimum + range.step / 2) / range.step * range.step;
    return static_cast<int>(std::min<long>(range.minimum + offset, range.maximum));
}

CameraSettings cameraSettings(int cameraIndex) {
    SettingsTable& table = settingsTable();
    MutexLock lock(table.mutex);
    auto found = table.cameras.find(cameraIndex);
    return found != table.cameras.end() ? found->second : CameraSettings{};
}

void changeCameraSettings(int cameraIndex, const std::function<void(CameraSettings&)>& change) {
    SettingsTable& table = settingsTable();
    MutexLock lock(table.mutex);
    CameraSettings& stored = table.cameras[cameraIndex];
    CameraSettings changed = stored;
    // Runs under the table's mutex, so the callback must not call cameraSettings or
    // changeCameraSettings. It edits a copy, which allows the comparison below.
    change(changed);
    if (changed == stored)
        return;
    stored = changed;
    table.generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t settingsGeneration() {
    return settingsTable().generation.load(std::memory_order_acquire);
}

void resetCameraSettings() {
    SettingsTable& table = settingsTable();
    MutexLock lock(table.mutex);
    table.cameras.clear();
    table.generation.fetch_add(1, std::memory_order_release);
}

} // namespace platform
