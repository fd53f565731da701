/*
 * Builds the catalogue of formats and sizes from mode texts and converts between frame rates and
 * 100 ns intervals. addMode() checks one text completely before it stores anything, and the
 * FrameSize methods rely on what it let through: at least one rate, each within 1..120.
 */
#include "modes.h"

#include <algorithm>
#include <charconv>

namespace uvc_feeder {

namespace {

// The whole text has to be the number: empty text, "30x" or a leading space fails.
bool parseInt(std::string_view text, int& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

} // namespace

// Rounds down, so 30 gives 333333. rate must not be 0.
std::uint32_t intervalOfRate(int rate) {
    return static_cast<std::uint32_t>(10000000 / rate);
}

// Adding half the interval rounds to the nearest rate: 166667 gives 60, where plain division would
// give 59. Interval 0 gives 0.
int rateOfInterval(std::uint32_t interval) {
    return interval == 0 ? 0 : static_cast<int>((10000000u + interval / 2) / interval);
}

std::vector<std::uint32_t> FrameSize::intervals() const {
    std::vector<std::uint32_t> out;
    for (int rate : rates)
        out.push_back(intervalOfRate(rate));
    std::sort(out.begin(), out.end());
    return out;
}

// Uses the rates in the order given, not the sorted intervals, so "15,30" defaults to 666666.
std::uint32_t FrameSize::defaultInterval() const {
    return intervalOfRate(rates.front());
}

std::uint32_t FrameSize::maxFrameBytes(PixelKind) const {
    // A JPEG of the pattern is far smaller than the raw frame; the raw size bounds both.
    return static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 2;
}

const char* kindName(PixelKind kind) {
    return kind == PixelKind::Yuyv ? "YUYV" : "MJPG";
}

// A failed call leaves the catalogue as it was. error starts as the prefix for every reason and is
// cleared only on success.
bool addMode(std::vector<Format>& catalogue, std::string_view text, std::string& error) {
    error = "mode '" + std::string(text) + "': ";
    const auto colon = text.find(':');
    // Each search starts at the separator before it, so the three are only accepted in the order
    // colon, x, at sign.
    const auto cross = text.find('x', colon == std::string_view::npos ? 0 : colon);
    const auto at = text.find('@', cross == std::string_view::npos ? 0 : cross);
    if (colon == std::string_view::npos || cross == std::string_view::npos ||
        at == std::string_view::npos) {
        error += "expected FORMAT:WxH@FPS[,FPS...]";
        return false;
    }
    const std::string_view name = text.substr(0, colon);
    PixelKind kind;
    if (name == "YUYV")
        kind = PixelKind::Yuyv;
    else if (name == "MJPG")
        kind = PixelKind::Mjpeg;
    else {
        error += "format must be YUYV or MJPG";
        return false;
    }
    FrameSize frame;
    if (!parseInt(text.substr(colon + 1, cross - colon - 1), frame.width) ||
        !parseInt(text.substr(cross + 1, at - cross - 1), frame.height)) {
        error += "bad size";
        return false;
    }
    // The pattern's bands need 64 columns and 24 rows; YUYV pairs need an even width.
    if (frame.width < 64 || frame.height < 24 || frame.width > 4096 || frame.height > 4096 ||
        frame.width % 2 != 0) {
        error += "size must be even width 64..4096 by 24..4096";
        return false;
    }
    std::string_view rates = text.substr(at + 1);
    while (true) {
        const auto comma = rates.find(',');
        int rate = 0;
        // Without a comma, npos makes substr take all that is left. A trailing comma leaves an
        // empty last rate, which is refused.
        if (!parseInt(rates.substr(0, comma), rate) || rate < 1 || rate > 120) {
            error += "rates must be whole numbers 1..120";
            return false;
        }
        if (std::find(frame.rates.begin(), frame.rates.end(), rate) != frame.rates.end()) {
            error += "rate " + std::to_string(rate) + " given twice";
            return false;
        }
        frame.rates.push_back(rate);
        if (comma == std::string_view::npos)
            break;
        rates = rates.substr(comma + 1);
    }
    auto format = std::find_if(catalogue.begin(), catalogue.end(),
                               [&](const Format& f) { return f.kind == kind; });
    if (format == catalogue.end()) {
        catalogue.push_back(Format{kind, {}});
        // push_back may move the elements, so the iterator is taken anew.
        format = catalogue.end() - 1;
    }
    // A format just added has no frames yet, so a duplicate can only turn up in one that was there
    // before.
    for (const FrameSize& other : format->frames) {
        if (other.width == frame.width && other.height == frame.height) {
            error += "size declared twice for this format";
            return false;
        }
    }
    format->frames.push_back(std::move(frame));
    error.clear();
    return true;
}

} // namespace uvc_feeder
