// The device monitor behind CM_Register_Notification: one thread, running while a registration
// exists, that tells of video input devices arriving and going.
#pragma once

namespace platform {

// The installed virtual cameras changed: the monitor (when running) compares the list again.
void deviceListTouched();

} // namespace platform
