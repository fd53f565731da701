// The camera at work: plugged in, answering the host, streaming, taking commands, until told
// to stop. One thread does all of it (serve()'s select loop), so no field needs a lock.
#pragma once

#include <cstdint>
#include <linux/videodev2.h>
#include <string>
#include <vector>

#include "control_fifo.h"
#include "controls.h"
#include "event_log.h"
#include "faults.h"
#include "frames.h"
#include "gadget_config.h"
#include "options.h"
#include "probe_commit.h"
#include "requests.h"
#include "video_node.h"

namespace uvc_feeder {

class Feeder {
  public:
    explicit Feeder(const Options& options);
    ~Feeder();
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // The exit status: 0 after SIGTERM or SIGINT, non-zero when setting up failed.
    int run();

  private:
    bool setUp();
    bool plug();
    void unplug();
    void serve();
    void onEvent(const v4l2_event& event);
    void onCommand(const std::string& line);
    void startStream();
    void stopStream(bool hostAsked);
    void onTick();
    void complain(const std::string& what) const;
    void note(const std::string& line);

    const Options& options_;
    ControlBank controls_;
    ProbeCommit probeCommit_;
    RequestHandler requests_;
    GadgetConfig gadget_;
    VideoNode node_;
    EventLog log_;
    ControlFifo fifo_;
    FaultState faults_;
    FrameMaker maker_;
    int timerFd_ = -1;
    int signalFd_ = -1;
    StreamChoice mode_;
    std::uint32_t frameNumber_ = 0;
    std::vector<std::uint8_t> frame_;
};

} // namespace uvc_feeder
