/* Preloaded into a capture program (LD_PRELOAD): counts the frames it dequeues from a V4L2
 * capture queue and the process's CPU time (all threads) between its 15th dequeued frame and
 * its last, and writes them at exit to the file CAMTAP_DQBUF_REPORT names:
 *   frames N cpu SECONDS wall SECONDS
 * so that whole programs (ffmpeg, gst-launch) are measured the same way, start-up and
 * teardown left out. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/videodev2.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

enum { warmUp = 15 };

static atomic_long dequeued;
static double cpuFirst, cpuLast, wallFirst, wallLast; /* written by the dequeuing thread */

static double cpuNow(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

static double wallNow(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list list;
    va_start(list, request);
    void* argument = va_arg(list, void*);
    va_end(list);
    int result = real(fd, request, argument);
    if (result == 0 && request == VIDIOC_DQBUF) {
        const struct v4l2_buffer* buffer = argument;
        if (buffer->type == V4L2_BUF_TYPE_VIDEO_CAPTURE ||
            buffer->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
            long n = atomic_fetch_add(&dequeued, 1) + 1;
            if (n == warmUp) {
                cpuFirst = cpuNow();
                wallFirst = wallNow();
            } else if (n > warmUp) {
                cpuLast = cpuNow();
                wallLast = wallNow();
            }
        }
    }
    return result;
}

__attribute__((destructor)) static void report(void) {
    const char* path = getenv("CAMTAP_DQBUF_REPORT");
    FILE* file = path ? fopen(path, "w") : NULL;
    if (!file)
        return;
    long frames = atomic_load(&dequeued) - warmUp;
    if (frames < 0)
        frames = 0;
    fprintf(file, "frames %ld cpu %.6f wall %.3f\n", frames, frames ? cpuLast - cpuFirst : 0.0,
            frames ? wallLast - wallFirst : 0.0);
    fclose(file);
}
