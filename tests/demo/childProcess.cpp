/*
 * Starts a program with its standard output on a pipe and lets a test wait for text in that output
 * or for the program's end. A reader thread drains the pipe into a string under a mutex and
 * signals each change, and the waiting calls sleep on that signal. The process id, exit flag and
 * status are used without the mutex, so waiting and killing belong on one thread.
 */
#include "childProcess.h"

#include "processEnvironment.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace demo_test {

childProcess::childProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& stderrPath) {
    std::map<std::string, std::string> merged = test_support::environmentOfThisProcess();
    for (const auto& [name, value] : env) {
        if (value.empty()) {
            merged.erase(name);
        } else {
            merged[name] = value;
        }
    }
    std::vector<std::string> envStrings = test_support::environmentEntries(merged);
    // The pointers lead into envStrings, as argp's do into args, so neither vector may change or
    // go away before the spawn call returns.
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) {
        argp.push_back(s.data());
    }
    argp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of spawned programs; the dup2 copy on descriptor 1
    // lacks the flag and survives.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2,
                                     stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, the reader would never see end of file.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return;
    }
    pid_ = pid;
    reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
}

childProcess::~childProcess() {
    // Killing comes before joining, since the reader returns only once the pipe's write side is
    // closed.
    if (pid_ > 0 && !exited_) {
        kill();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void childProcess::readOutput(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard lock(mutex_);
        if (n <= 0) {
            outputClosed_ = true;
            change_.notify_all();
            break;
        }
        output_.append(buffer, size_t(n));
        change_.notify_all();
    }
    close(fd);
}

std::string childProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

bool childProcess::waitForOutput(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must not call output(), which would deadlock. It is
    // asked again because a closed pipe also ends the wait, possibly before the timeout.
    return change_.wait_for(lock, timeout, [&] { return done(output_) || outputClosed_; }) &&
           done(output_);
}

bool childProcess::waitForText(const std::string& text, std::chrono::milliseconds timeout,
                               int count) {
    return waitForOutput([&](const std::string& out) { return countOf(out, text) >= count; },
                         timeout);
}

bool childProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int status = 0;
        // A child can be reaped only once; exited_ keeps later calls from waiting for it again.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = status;
            break;
        }
        if (r < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The child can be gone while its last output is still in the pipe, so the rest of the same
    // deadline goes to the reader.
    std::unique_lock lock(mutex_);
    return change_.wait_until(lock, deadline, [&] { return outputClosed_; });
}

void childProcess::kill() {
    if (pid_ <= 0 || exited_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    status_ = status;
}

bool runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::string* out, std::chrono::milliseconds timeout) {
    childProcess child(argv, env);
    // On a timeout the destructor kills the child, and `out` stays untouched.
    if (!child.started() || !child.waitForExit(timeout)) {
        return false;
    }
    if (out != nullptr) {
        *out = child.output();
    }
    return WIFEXITED(child.exitStatus()) && WEXITSTATUS(child.exitStatus()) == 0;
}

int countOf(const std::string& text, const std::string& part) {
    if (part.empty()) {
        return 0;
    }
    int count = 0;
    // Stepping by one counts overlapping matches: "aa" is found in "aaa" at 0 and 1, giving 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

} // namespace demo_test
