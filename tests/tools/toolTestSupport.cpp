/*
 * Runs the camtap tool for tests, either as a child process or inside the test process, and hands
 * back what it wrote as strings. Both routes send the output to files, so a long output cannot
 * block the tool on a full pipe. The PNG helpers turn a grabbed picture into plain RGB rows and
 * then into the cameras' own byte order, which lets a test compare it byte for byte with the frame
 * the virtual camera would have delivered.
 */
#include "toolTestSupport.h"

#include "camtapTool.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tooltest {

// Written out rather than taken from the tool, so that a change to the usage shows here.
const std::string usage =
    "usage: camtap [-v] list\n"
    "       camtap [-v] grab [-d DEVICE] [-n COUNT] [-o FILE]\n"
    "                   [--size WxH] [--fps N] [--format FOURCC] [--raw]\n"
    "                   [--output-format RGB|GREY16] [--decode accurate|fast]\n"
    "       camtap [-v] formats [-d DEVICE]\n"
    "       camtap [-v] settings [-d DEVICE]\n"
    "       camtap [-v] controls [-d DEVICE]\n"
    "       camtap [-v] set [-d DEVICE] NAME=VALUE|NAME=auto ...\n"
    "       camtap [-v] watch\n"
    "       camtap help | --help | --version\n";

// A file that cannot be opened reads as empty, the same as an empty file, so polling an output
// file that does not exist yet does no harm.
std::string readFile(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return text;
    }
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    std::fclose(file);
    return text;
}

// Replaces earlier content; if the path cannot be opened, nothing is written and the caller is not
// told.
void writeFile(const std::string& path, const std::string& bytes) {
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
}

scratchDirectory::scratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/camtap-tool-test.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy of the
    // pattern. If it fails, path_ stays empty, which the destructor takes as nothing to remove.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data())) {
        path_ = name.data();
    }
}

std::vector<std::string> scratchDirectory::files() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    // readdir gives names in no fixed order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

scratchDirectory::~scratchDirectory() {
    if (path_.empty()) {
        return;
    }
    // rmdir only removes an empty directory, so the entries go first. files() has closed the
    // directory and returned a finished list before the first removal.
    for (const std::string& name : files()) {
        std::remove(path(name).c_str());
    }
    rmdir(path_.c_str());
}

runResult runProgram(const std::vector<std::string>& args, int cameras, const signalWhen* when) {
    runResult result;
    // Lives until the function returns, so the output files are read into the result before they
    // are deleted.
    scratchDirectory scratch;
    std::string outPath = scratch.path("stdout");
    std::string errPath = scratch.path("stderr");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // 23 is the length of the name with its equals sign. An inherited setting is dropped
        // first, otherwise the child could see two entries for the name, or still see one when
        // `cameras` is negative.
        if (std::strncmp(*e, "CAMTAP_VIRTUAL_CAMERAS=", 23) != 0) {
            env.push_back(*e);
        }
    }
    if (cameras >= 0) {
        env.push_back("CAMTAP_VIRTUAL_CAMERAS=" + std::to_string(cameras));
    }
    // Pointers are taken only once env is complete, because a later push_back could move the
    // strings and leave them dangling. The argument list below is built in the same order for the
    // same reason.
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argvStrings = {CAMTAP_TOOL_PATH};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads as end of file at once, so the program cannot wait for the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Nothing was started, so there is no child to wait for; the defaults (ran false, status -1)
    // report it.
    if (spawned != 0) {
        return result;
    }
    int status = 0;
    bool ended = false;
    if (when) {
        // Polled rather than timed: the signal goes when the output says so, however slow the
        // machine; the minute only stops a program that never gets there.
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            // Checked before the output, so a program that ends early is recorded as it ended and
            // gets no signal. Until waitpid reaps the child its pid cannot be reused, so the kill
            // calls below reach the right process.
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                ended = true;
                break;
            }
            if (when->ready(readFile(when->onError ? errPath : outPath))) {
                kill(pid, when->signal);
                // A program that ignores the signal is ended after a minute, so that the test
                // fails instead of hanging.
                giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                pid_t reaped = 0;
                while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
                       std::chrono::steady_clock::now() < giveUp) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (reaped == pid) {
                    ended = true;
                } else {
                    // `ended` stays false here, so the blocking wait after the loop reaps the
                    // killed child and normally reports SIGKILL as its signal.
                    kill(pid, SIGKILL);
                }
                break;
            }
            if (std::chrono::steady_clock::now() > giveUp) {
                kill(pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Skipped when the loop has already reaped the child, as its status can be collected only
    // once. A wait interrupted by a signal in the test process is retried.
    while (!ended && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ran = WIFEXITED(status);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

inProcessResult runInProcess(const std::vector<std::string>& args, std::FILE* errOverride) {
    inProcessResult result;
    std::vector<const char*> argv = {"camtap"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::FILE* library = std::tmpfile();
    // Text the test has already buffered must reach the real standard output before descriptor 1
    // is redirected, or it would turn up in `library`.
    std::fflush(stdout);
    int saved = dup(1);
    // Redirecting the descriptor rather than the stream also catches output written past stdio.
    dup2(fileno(library), 1);
    result.status = camtap_tool::run(static_cast<int>(argv.size()), argv.data(), out,
                                     errOverride ? errOverride : err);
    // Pushes out what the library left in stdout's buffer while descriptor 1 still leads to the
    // temporary file.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // Closing a tmpfile deletes it, so each file can be drained only once. The flush and rewind
    // are needed to switch the stream from writing to reading from the start.
    auto drain = [](std::FILE* file) {
        std::string text;
        std::fflush(file);
        std::rewind(file);
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            text.append(chunk, got);
        }
        std::fclose(file);
        return text;
    };
    result.out = drain(out);
    result.err = drain(err);
    result.library = drain(library);
    return result;
}

namespace {

// Finishes a read begun on `image` by either of libpng's sources.
bool finishPngRead(png_image& image, picture& decoded, std::string& error) {
    // Checks the format the file itself has, before a conversion is requested; libpng would
    // otherwise turn grey, alpha or 16-bit pictures into RGB and hide a wrong output format.
    if ((image.format & PNG_FORMAT_FLAG_COLOR) == 0 || (image.format & PNG_FORMAT_FLAG_ALPHA) ||
        PNG_IMAGE_SAMPLE_COMPONENT_SIZE(image.format) != 1) {
        error = "not an 8-bit RGB PNG";
        // The begun read holds libpng's state, which finish_read would release but is not reached
        // here.
        png_image_free(&image);
        return false;
    }
    // Must be set before PNG_IMAGE_SIZE, which works from the format: 640 x 480 in RGB gives 640 *
    // 3 * 480 = 921600 bytes.
    image.format = PNG_FORMAT_RGB;
    decoded.width = static_cast<int>(image.width);
    decoded.height = static_cast<int>(image.height);
    decoded.rgb.assign(PNG_IMAGE_SIZE(image), 0);
    // A row stride of 0 means rows packed without padding, top row first; no background is needed
    // as there is no alpha.
    if (!png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr)) {
        error = image.message;
        return false;
    }
    return true;
}

} // namespace

bool readPng(const std::string& path, picture& decoded, std::string& error) {
    png_image image;
    // libpng requires the structure zeroed and its version set before a read begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = image.message;
        return false;
    }
    return finishPngRead(image, decoded, error);
}

bool decodePng(const std::string& bytes, picture& decoded, std::string& error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        error = image.message;
        return false;
    }
    return finishPngRead(image, decoded, error);
}

std::vector<std::uint8_t> asBottomUpBgr(const picture& decoded) {
    size_t row = static_cast<size_t>(decoded.width) * 3;
    std::vector<std::uint8_t> bgr(decoded.rgb.size());
    for (int y = 0; y < decoded.height; ++y) {
        const std::uint8_t* from = &decoded.rgb[y * row];
        // Row 0 of a 480-row picture lands in row 479, and the red and blue bytes swap places.
        // Rows have no padding in either buffer.
        std::uint8_t* to = &bgr[(decoded.height - 1 - y) * row];
        for (int x = 0; x < decoded.width; ++x) {
            to[x * 3 + 0] = from[x * 3 + 2];
            to[x * 3 + 1] = from[x * 3 + 1];
            to[x * 3 + 2] = from[x * 3 + 0];
        }
    }
    return bgr;
}

::testing::AssertionResult showsCamerasFrame(const picture& decoded,
                                             const platform_testing::VirtualCamera& camera,
                                             std::uint32_t* number) {
    // Compared first, because reading the number and comparing the bytes both rely on the size.
    if (decoded.width != camera.width || decoded.height != camera.height) {
        return ::testing::AssertionFailure()
               << "the picture is " << decoded.width << " x " << decoded.height << ", the camera's "
               << camera.width << " x " << camera.height;
    }
    std::vector<std::uint8_t> delivered = asBottomUpBgr(decoded);
    std::uint32_t shown = 0;
    if (!platform_testing::readFrameNumber(delivered.data(), decoded.width, decoded.height,
                                           &shown)) {
        return ::testing::AssertionFailure() << "no frame number legible";
    }
    // Stored before the bytes are compared, so the caller has the number even when the frame turns
    // out to differ.
    if (number) {
        *number = shown;
    }
    // The expected frame is made from the number read out of the picture, so any frame of the
    // camera passes, but a single differing byte fails.
    if (delivered != platform_testing::deliveredFrame(camera, shown)) {
        return ::testing::AssertionFailure() << "frame " << shown << " differs from the camera's";
    }
    return ::testing::AssertionSuccess();
}

double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Buffers that cannot be compared get a value far above 255, the largest possible mean, so a
    // check for a small difference fails. Otherwise {10, 20} against {13, 19} gives (3 + 1) / 2 =
    // 2.
    if (a.size() != b.size() || a.empty()) {
        return 1e9;
    }
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += std::abs(int(a[i]) - int(b[i]));
    }
    return sum / static_cast<double>(a.size());
}

} // namespace tooltest
