/* Preloaded into a capture program (LD_PRELOAD) by bench/frame-age.sh: numbers every buffer the
 * program dequeues from a YUYV capture queue, writes the number into the buffer's top rows
 * (frame_stamp.h) before the program sees it, and appends to the file CAMTAP_STAMP_LOG a line
 *   dq ID DRIVER_TIMESTAMP_NS DEQUEUED_NS
 * (both CLOCK_MONOTONIC). The buffers are written through mappings of its own: the program's
 * may be read-only, or made where a preloaded library does not see them. */
#define _GNU_SOURCE
#include "frame_stamp.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

enum { maxFds = 1024, maxMaps = 64 };

/* All guarded by `lock`; touched by whichever of the program's threads call ioctl, dup and
 * close. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    int origin; /* 1 + the fd this one duplicates, 0 for an fd of its own */
    unsigned width, height, stride, pixelformat;
} fds[maxFds];
static struct {
    int fd; /* the original fd of the device */
    off_t offset;
    uint8_t* start;
    size_t length;
} maps[maxMaps];
static int mapCount;
static unsigned nextId = 1;
static int logFd = -1;

/* A duplicate shares its original's format and buffers (GStreamer's buffer pool works on a
 * duplicate of the fd that set the format). Called with `lock` held. */
static int device(int fd) {
    return fds[fd].origin ? fds[fd].origin - 1 : fd;
}

static long long monotonicNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* The buffer at `offset` of the device's queue, mapped at its first dequeue. Called with `lock`
 * held. */
static uint8_t* mapped(int fd, off_t offset, size_t length) {
    for (int i = 0; i < mapCount; ++i)
        if (maps[i].fd == fd && maps[i].offset == offset)
            return maps[i].start;
    if (mapCount == maxMaps)
        return NULL;
    void* start = mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (start == MAP_FAILED)
        return NULL;
    maps[mapCount].fd = fd;
    maps[mapCount].offset = offset;
    maps[mapCount].start = start;
    maps[mapCount].length = length;
    return maps[mapCount++].start;
}

/* The device's buffers are about to be freed: mappings of ours would keep them busy. Called with
 * `lock` held. */
static void unmapAll(int fd) {
    for (int i = 0; i < mapCount;)
        if (maps[i].fd == fd) {
            munmap(maps[i].start, maps[i].length);
            maps[i] = maps[--mapCount];
        } else {
            ++i;
        }
}

static void stamp(int fd, const struct v4l2_buffer* buffer) {
    long long dequeued = monotonicNs();
    pthread_mutex_lock(&lock);
    fd = device(fd);
    if (fds[fd].pixelformat != V4L2_PIX_FMT_YUYV || buffer->memory != V4L2_MEMORY_MMAP) {
        pthread_mutex_unlock(&lock);
        return;
    }
    unsigned id = nextId++;
    uint8_t* start = buffer->length >= (size_t)fds[fd].stride * frameStampRows
                         ? mapped(fd, (off_t)buffer->m.offset, buffer->length)
                         : NULL;
    if (start)
        frameStampWrite(start, (int)fds[fd].width, (int)fds[fd].height, fds[fd].stride, id);
    if (logFd == -1) {
        const char* path = getenv("CAMTAP_STAMP_LOG");
        logFd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -2;
    }
    if (logFd >= 0 && start) {
        char line[96];
        long long driver = (long long)buffer->timestamp.tv_sec * 1000000000LL +
                           (long long)buffer->timestamp.tv_usec * 1000LL;
        int n = snprintf(line, sizeof line, "dq %u %lld %lld\n", id & 0xffffu, driver, dequeued);
        if (write(logFd, line, (size_t)n) != n)
            logFd = -2;
    }
    pthread_mutex_unlock(&lock);
}

int dup(int fd) {
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "dup");
    int copy = real(fd);
    if (fd >= 0 && fd < maxFds && copy >= 0 && copy < maxFds) {
        pthread_mutex_lock(&lock);
        fds[copy].origin = device(fd) + 1;
        pthread_mutex_unlock(&lock);
    }
    return copy;
}

/* An fd number opened again as another file must not keep what it was; an original's state
 * stays while duplicates of it remain. */
int close(int fd) {
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (fd >= 0 && fd < maxFds) {
        pthread_mutex_lock(&lock);
        int shared = 0;
        for (int i = 0; i < maxFds; ++i)
            shared |= fds[i].origin == fd + 1;
        if (!shared && !fds[fd].origin)
            unmapAll(fd);
        if (!shared)
            memset(&fds[fd], 0, sizeof fds[fd]);
        pthread_mutex_unlock(&lock);
    }
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list list;
    va_start(list, request);
    void* argument = va_arg(list, void*);
    va_end(list);
    int known = fd >= 0 && fd < maxFds;
    if (known && request == VIDIOC_REQBUFS) {
        pthread_mutex_lock(&lock);
        unmapAll(device(fd));
        pthread_mutex_unlock(&lock);
    }
    int result = real(fd, request, argument);
    if (result != 0 || !known)
        return result;
    if (request == VIDIOC_S_FMT || request == VIDIOC_G_FMT) {
        const struct v4l2_format* format = argument;
        if (format->type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            pthread_mutex_lock(&lock);
            fd = device(fd);
            fds[fd].width = format->fmt.pix.width;
            fds[fd].height = format->fmt.pix.height;
            fds[fd].stride = format->fmt.pix.bytesperline;
            fds[fd].pixelformat = format->fmt.pix.pixelformat;
            pthread_mutex_unlock(&lock);
        }
    } else if (request == VIDIOC_DQBUF) {
        const struct v4l2_buffer* buffer = argument;
        if (buffer->type == V4L2_BUF_TYPE_VIDEO_CAPTURE)
            stamp(fd, buffer);
    }
    return result;
}
