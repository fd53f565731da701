// SIGINT and SIGTERM during a grab: noted instead of ending the process, so that the grab can
// stop between frames, close the device and leave no file half written.
#pragma once

namespace camtap_tool {

class stopSignals {
  public:
    // Catches SIGINT and SIGTERM, and ignores SIGXFSZ, until destroyed, when the previous
    // handling comes back. A second SIGINT or SIGTERM ends the process at once, as if none
    // were caught.
    stopSignals();
    ~stopSignals();
    stopSignals(const stopSignals&) = delete;
    stopSignals& operator=(const stopSignals&) = delete;

    // The signal caught, or 0.
    int caught() const;
};

// The exit status of a run that a signal stopped (128 + its number), and back.
int statusForSignal(int signal);
int signalOfStatus(int status); // 0 when the status is not one of those

// "SIGINT", "SIGTERM".
const char* signalName(int signal);

} // namespace camtap_tool
