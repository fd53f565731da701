// Runs the capture probe as a child process: the Windows build under Wine's wine64, or the
// Linux build on the platform. Its standard output and error go to files in the job's working
// directory, never to pipes: Wine's service processes inherit them and would hold a pipe open
// long after the probe has ended.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace windows_suite {

enum class System { wine, platform };
const char* systemName(System system);

// The probe of `system` as this run provides it, "" when it has none: the Windows build's
// captureProbe.exe under CAMTAP_WINE_STAGE's Wine (CAMTAP_WINDOWS_PROBE), the Linux build's
// (CAMTAP_PLATFORM_PROBE).
std::string probePath(System system);

// Wine's persistent server for the run, so that each probe does not start its own; stopped
// with the last test.
void startWineServer();
void stopWineServer();

// A probe started in `workDir` (created) with `args`.
class Probe {
  public:
    Probe(System system, const std::string& workDir, const std::vector<std::string>& args);
    ~Probe(); // kills a probe still running
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits for the end; a probe still running after `guardSeconds` is killed and false
    // returned. The guard only keeps a hung probe from hanging the suite.
    bool wait(int guardSeconds = 300);
    // The exit code, -1 when the probe did not exit by itself.
    int exitCode() const { return exitCode_; }
    std::string output() const;
    std::string errors() const;
    // The last lines of the probe's standard error, for a failure message.
    std::string errorTail() const;

  private:
    std::string workDir_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int exitCode_ = -1;
};

std::string readFile(const std::string& path);

} // namespace windows_suite
