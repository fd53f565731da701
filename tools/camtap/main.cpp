// camtap: lists capture devices, grabs frames as PNG, shows formats and settings windows.
#include "camtapTool.h"
#include "stopSignals.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    int status = camtap_tool::run(argc, argv, stdout, stderr);
    // A run stopped by a signal ends by that signal, once it has cleaned up, so that a shell
    // or a script running it sees it stopped and stops too.
    if (int signal = camtap_tool::signalOfStatus(status)) {
        std::fflush(nullptr);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return status;
}
