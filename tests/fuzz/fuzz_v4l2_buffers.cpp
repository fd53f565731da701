// The V4L2 source's handling of dequeued buffers on arbitrary driver answers: a frame size,
// then batches of buffers (bytesused, data offset, mapped length, flags, sequence, timestamp),
// each chosen from as one wake-up of the streaming thread. Whatever the driver says, a frame
// handed on must lie inside what was mapped, be one whole raw frame, and have sane times.
#include "devices/v4l2/frame_selector.h"

#include <linux/videodev2.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    template <class T> T take() {
        T value{};
        std::size_t n = size < sizeof value ? size : sizeof value;
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    // 0: compressed (any non-empty frame); else a raw frame of that many bytes.
    const std::uint32_t minimumBytes = in.take<std::uint32_t>() % (1u << 24);
    const REFERENCE_TIME frameTime = in.take<std::uint16_t>() * 1000;
    const std::int64_t startNs = in.take<std::int64_t>();
    platform::FrameSelector selector(minimumBytes, frameTime);
    selector.restart(startNs);
    while (in.size > 0) {
        const std::size_t count = in.take<std::uint8_t>() % 8;
        std::vector<platform::DequeuedBuffer> batch(count);
        for (platform::DequeuedBuffer& buffer : batch) {
            buffer.index = in.take<std::uint8_t>();
            buffer.flags = in.take<std::uint32_t>();
            buffer.bytesused = in.take<std::uint32_t>();
            buffer.dataOffset = in.take<std::uint32_t>();
            buffer.capacity = in.take<std::uint32_t>();
            buffer.sequence = in.take<std::uint32_t>();
            buffer.timestampNs = in.take<std::int64_t>();
        }
        const std::int64_t nowNs = in.take<std::int64_t>();
        platform::FrameChoice choice = selector.choose(batch.data(), batch.size(), nowNs);
        if (choice.deliver < 0)
            continue;
        if (static_cast<std::size_t>(choice.deliver) >= batch.size())
            std::abort();
        const platform::DequeuedBuffer& chosen = batch[static_cast<std::size_t>(choice.deliver)];
        if (chosen.flags & V4L2_BUF_FLAG_ERROR)
            std::abort();
        const std::uint64_t used =
            chosen.bytesused < chosen.capacity ? chosen.bytesused : chosen.capacity;
        if (choice.length <= 0 || choice.length > INT32_MAX ||
            choice.offset + static_cast<std::uint64_t>(choice.length) > used)
            std::abort();
        if (minimumBytes > 0 && static_cast<std::uint64_t>(choice.length) != minimumBytes)
            std::abort();
        if (choice.start < 0 || choice.end < choice.start)
            std::abort();
    }
    return 0;
}
