// A camtap process that a suite on real drivers runs: its output file read back, waited for by
// lines, its end waited for (bounded), and the line `camtap watch` prints for a device.
#pragma once

#include "camTap.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace toolprocess {

inline std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits (at most 10 s) until the file has `count` lines; its lines then.
inline std::vector<std::string> waitFileLines(const std::string& path, std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500 && (lines = fileLines(path)).size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return lines;
}

// Waits up to `seconds` for the process to end, with its status; false when it did not (it is
// then killed and reaped).
inline bool endsWithin(pid_t pid, int seconds, int& status) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// `camtap watch`'s line for a device: "WHAT: NAME (id ID, node NODE)".
inline std::string watchLine(const std::string& what, const deviceDescription& device) {
    std::string line = what + ": " + device.name + " (id " + device.id;
    if (!device.node.empty())
        line += ", node " + device.node;
    return line + ")";
}

} // namespace toolprocess
