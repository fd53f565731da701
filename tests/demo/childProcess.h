// A child process whose standard output is collected through a pipe while it runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace demo_test {

using namespace std::chrono_literals;

class childProcess {
  public:
    // Runs argv[0] (searched in PATH) with the test's environment, changed by `env` (an empty
    // value removes the variable). Standard error goes to `stderrPath` (/dev/null when empty).
    childProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env = {},
                 const std::string& stderrPath = "");
    ~childProcess(); // kills the child if it still runs
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Everything the child has written to standard output so far.
    std::string output() const;
    // Waits until the output satisfies `done`; false on timeout.
    bool waitForOutput(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout);
    // Waits until the output holds `text` at least `count` times.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout, int count = 1);

    // Waits for the child to end and its output to be read to the end; false on timeout.
    bool waitForExit(std::chrono::milliseconds timeout);
    bool exited() const { return exited_; }
    int exitStatus() const { return status_; } // as waitpid reports it

    void kill();

  private:
    void readOutput(int fd);

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;       // guards output_ and outputClosed_
    std::condition_variable change_; // output_ grew or the pipe closed
    std::string output_;             // written by the reader thread, read by the test thread
    bool outputClosed_ = false;
};

// Runs a command to its end and returns its standard output; false when it could not run, did
// not end within the timeout or ended with a non-zero status.
bool runCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::string* out, std::chrono::milliseconds timeout = 60s);

int countOf(const std::string& text, const std::string& part);

} // namespace demo_test
