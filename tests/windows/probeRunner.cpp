/*
 * Starts the capture probe as a child process, under a staged Wine or directly, and gathers its
 * exit code and text. A Probe empties its directory and spawns the child with its output going to
 * files there; wait then polls through waitFor until the child ends or is killed. The result is
 * stored once, so later calls to wait give the same answer. Paths come from environment variables,
 * and an unset one reads as "" and counts as absent. startWineServer belongs before the first Wine
 * probe, stopWineServer after the last.
 */
#include "probeRunner.h"

#include "processEnvironment.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace windows_suite {

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The staged Wine: its tree (usr/lib/wine, usr/lib/x86_64-linux-gnu/wine, usr/share/wine) and
// its prefix, made on the host.
std::string wineStage() {
    return variable("CAMTAP_WINE_STAGE");
}

std::string wineTool(const char* name) {
    return wineStage() + "/tree/usr/lib/wine/" + name;
}

// This process's environment, with Wine's settings for a Wine child: its prefix; the unix side
// of its DLLs, which the loader finds by their bare names; no Mono or Gecko to install; no
// display.
std::vector<std::string> childEnvironment(System system) {
    std::map<std::string, std::string> merged = test_support::environmentOfThisProcess();
    if (system == System::wine) {
        // Assigning through the map replaces an inherited value, so the child sees one entry per
        // name.
        merged["WINEPREFIX"] = wineStage() + "/prefix";
        merged["LD_LIBRARY_PATH"] = wineStage() + "/tree/usr/lib/x86_64-linux-gnu/wine/x86_64-unix";
        merged["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
        merged["DISPLAY"] = "";
    }
    return test_support::environmentEntries(merged);
}

// Starts `argv` in `workDir` with standard input from /dev/null and standard output and
// error into the directory's files "out" and "err"; the child's pid, -1 when it did not start.
pid_t spawn(System system, const std::string& workDir, std::vector<std::string> argv) {
    std::vector<std::string> environment = childEnvironment(system);
    std::vector<char*> envp;
    // The pointers refer into the strings, so both lists must be complete and stay alive until
    // posix_spawn returns; a null entry marks each list's end.
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argp;
    for (auto& arg : argv) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);

    std::string out = workDir + "/out";
    std::string err = workDir + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in this order. The files are opened before the directory
    // changes, so a relative workDir is still resolved from the parent's directory.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for `pid` up to `guardSeconds`; its exit code, or -1 after killing it.
int waitFor(pid_t pid, int guardSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // A child ended by a signal has no exit code and gives -1, like one killed below; real
            // codes run from 0 to 255, so the two stay distinct.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            // After SIGKILL the child still has to be reaped, or it would stay a zombie; a wait
            // interrupted by a signal is repeated.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int runWineServer(const char* flag) {
    std::string dir = "/tmp/windows-suite/wineserver";
    std::filesystem::create_directories(dir);
    pid_t pid = spawn(System::wine, dir, {wineTool("wineserver"), flag});
    return pid > 0 ? waitFor(pid, 120) : -1;
}

} // namespace

const char* systemName(System system) {
    return system == System::wine ? "Wine" : "Platform";
}

std::string probePath(System system) {
    if (system == System::wine) {
        return wineStage().empty() ? "" : variable("CAMTAP_WINDOWS_PROBE");
    }
    return variable("CAMTAP_PLATFORM_PROBE");
}

void startWineServer() {
    if (!wineStage().empty()) {
        runWineServer("-p");
    }
}

void stopWineServer() {
    if (!wineStage().empty()) {
        runWineServer("-k");
    }
}

Probe::Probe(System system, const std::string& workDir, const std::vector<std::string>& args)
    : workDir_(workDir) {
    // Everything already in workDir is deleted, so it must be the probe's own; this also keeps an
    // earlier run's out and err from being read as this one's.
    std::filesystem::remove_all(workDir);
    std::filesystem::create_directories(workDir);
    std::vector<std::string> argv;
    if (system == System::wine) {
        argv.push_back(wineTool("wine64"));
    }
    argv.push_back(probePath(system));
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(system, workDir, argv);
}

Probe::~Probe() {
    if (pid_ > 0 && !ended_) {
        // With a guard of 0 seconds waitFor polls, and kills a child that has not ended by about
        // then.
        wait(0);
    }
}

bool Probe::wait(int guardSeconds) {
    if (pid_ <= 0) {
        return false;
    }
    if (!ended_) {
        exitCode_ = waitFor(pid_, guardSeconds);
        ended_ = true;
    }
    return exitCode_ >= 0;
}

std::string Probe::output() const {
    // A Windows program's text output ends its lines with CR LF.
    std::string text = readFile(workDir_ + "/out");
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR
        // stays.
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

std::string Probe::errors() const {
    return readFile(workDir_ + "/err");
}

std::string Probe::errorTail() const {
    std::istringstream in(errors());
    std::deque<std::string> tail;
    std::string line;
    while (std::getline(in, line)) {
        tail.push_back(line);
        if (tail.size() > 20) {
            tail.pop_front();
        }
    }
    std::string out = "standard error of the probe (last lines):\n";
    for (const std::string& l : tail) {
        out += "  " + l + "\n";
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace windows_suite
