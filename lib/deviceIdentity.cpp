// Device paths read for the facts they carry, and persistent ids made of those facts.
#include "deviceIdentity.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 text pass through as they
// are.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string text) {
    for (char& c : text) {
        c = lower(c);
    }
    return text;
}

// Case is ignored on both sides. A text shorter than the prefix fails the size check before its
// missing character is read.
bool startsWith(const std::string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; i++) {
        if (i >= text.size() || lower(text[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Empty pieces are kept, so a piece's position stays meaningful: "a##b" gives "a", "", "b", and an
// empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Four hexadecimal digits after `prefix` (vid_, pid_) or two (mi_); false for anything else.
bool hexField(const std::string& token, const char* prefix, size_t digits, unsigned& value) {
    size_t skip = std::char_traits<char>::length(prefix);
    // The exact length rules out both short and overlong fields, and with four digits at most the
    // sum below cannot overflow. "vid_046d" is 4 + 4 characters and yields 0x046d, which is 1133.
    if (!startsWith(token, prefix) || token.size() != skip + digits) {
        return false;
    }
    unsigned result = 0;
    for (size_t i = skip; i < token.size(); i++) {
        char c = lower(token[i]);
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return false;
        }
        result = result * 16 + static_cast<unsigned>(digit);
    }
    value = result;
    return true;
}

bool parseWindowsPath(const std::string& path, deviceFacts& facts) {
    if (!startsWith(path, "\\\\?\\") && !startsWith(path, "\\\\.\\")) {
        return false;
    }
    // Both prefixes are four characters long. What follows splits into bus, hardware id and
    // instance, and all three must be present and not empty; later pieces, such as the interface
    // GUID, are ignored.
    std::vector<std::string> parts = split(path.substr(4), '#');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
        return false;
    }
    deviceFacts found = facts;
    found.bus = lowered(parts[0]);
    // The instance id keeps the path's own letter case; only the bus is lowered, because it is
    // compared with "usb" here and in isUsb.
    found.instanceId = parts[0] + "\\" + parts[1] + "\\" + parts[2];
    if (found.bus == "usb") {
        // Tokens of any other form are skipped, so a path without vid_ or pid_ leaves those ids as
        // the caller passed them.
        for (const std::string& token : split(parts[1], '&')) {
            unsigned value = 0;
            if (hexField(token, "vid_", 4, value)) {
                found.vendorId = value;
            } else if (hexField(token, "pid_", 4, value)) {
                found.productId = value;
            } else if (hexField(token, "mi_", 2, value)) {
                found.interfaceNumber = static_cast<int>(value);
            }
        }
        // The system makes up an instance id with '&' in it from the parent and the port;
        // a device with a serial of its own has that serial as its instance id.
        if (parts[2].find('&') != std::string::npos) {
            found.port = parts[2];
        } else {
            found.serial = parts[2];
        }
    }
    facts = found;
    return true;
}

bool parsePlatformPath(const std::string& path, deviceFacts& facts) {
    if (path.compare(0, 5, "v4l2:") != 0) {
        return false;
    }
    size_t slash = path.find('/', 5);
    // Without a slash the rest of the path is the bus info. The prefix has matched by now, so
    // position 5 is at most the path's length and substr cannot throw.
    std::string busInfo = path.substr(5, slash == std::string::npos ? slash : slash - 5);
    if (busInfo.empty()) {
        return false;
    }
    facts.busInfo = busInfo;
    // The bus is the part before the first ':' or '-': "usb-0000:00:14.0-1" gives "usb" and
    // "platform:vivid-000" gives "platform". With neither character it is the whole text.
    facts.bus = lowered(busInfo.substr(0, busInfo.find_first_of(":-")));
    return true;
}

std::string hex4(unsigned value) {
    char text[8];
    // The mask holds the result to four digits, which with the terminating zero fit the buffer;
    // 0x46d becomes "046d".
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
    return text;
}

// A USB device with both ids zero does not count, so persistentIds names it by bus info and card,
// instance id, path or name instead.
bool isUsb(const deviceFacts& device) {
    return device.bus == "usb" && (device.vendorId != 0 || device.productId != 0);
}

std::string usbBase(const deviceFacts& device) {
    return "usb:" + hex4(device.vendorId) + ":" + hex4(device.productId);
}

std::string portId(const deviceFacts& device) {
    return device.port.empty() ? usbBase(device) : usbBase(device) + "@" + device.port;
}

} // namespace

bool parseDevicePath(const std::string& path, deviceFacts& facts) {
    return parseWindowsPath(path, facts) || parsePlatformPath(path, facts);
}

std::string serialId(const deviceFacts& device) {
    if (!isUsb(device) || device.serial.empty()) {
        return std::string();
    }
    return usbBase(device) + ":" + device.serial;
}

// Works in three passes: count the serial-based ids, choose an id for each device, then number the
// duplicates. The result has exactly one entry per device in the same order, and callers rely on
// this when they index it by a device's position.
std::vector<std::string> persistentIds(const std::vector<deviceFacts>& devices) {
    std::vector<std::string> ids;
    std::map<std::string, int> serials; // serial-based id -> devices that have it
    for (const deviceFacts& device : devices) {
        std::string serial = serialId(device);
        if (!serial.empty()) {
            serials[serial]++;
        }
    }
    for (const deviceFacts& device : devices) {
        std::string serial = serialId(device);
        if (!serial.empty()) {
            // Two devices with serial A1 on ports 1-2 and 1-3 get "...:A1@1-2" and "...:A1@1-3". A
            // twin whose port is unknown keeps the short form.
            bool shared = serials[serial] > 1 && !device.port.empty();
            ids.push_back(shared ? serial + "@" + device.port : serial);
        } else if (isUsb(device)) {
            ids.push_back(portId(device));
        } else if (!device.busInfo.empty() && !device.card.empty()) {
            ids.push_back(device.busInfo + "/" + device.card);
        } else if (!device.instanceId.empty()) {
            ids.push_back(device.instanceId);
        } else if (!device.path.empty()) {
            ids.push_back(device.path);
        } else {
            ids.push_back(device.name);
        }
    }
    // The totals must be complete before the next loop, which changes the ids in place. Each id is
    // looked up before its suffix is added, so three devices named "Cam" become "Cam", "Cam #2"
    // and "Cam #3".
    std::map<std::string, int> total, seen;
    for (const std::string& id : ids) {
        total[id]++;
    }
    for (std::string& id : ids) {
        if (total[id] > 1) {
            int number = ++seen[id];
            if (number > 1) {
                id += " #" + std::to_string(number);
            }
        }
    }
    return ids;
}

std::vector<std::string> idNames(const deviceFacts& device, const std::string& id) {
    // The id itself comes first; the comparisons with it below keep the other forms from repeating
    // it.
    std::vector<std::string> names = {id};
    std::string serial = serialId(device);
    if (!serial.empty() && serial != id) {
        names.push_back(serial);
    }
    // The id it has beside a twin: one taken while both were plugged in still finds it while
    // the other is out.
    if (!serial.empty() && !device.port.empty() && serial + "@" + device.port != id) {
        names.push_back(serial + "@" + device.port);
    }
    if (isUsb(device) && !device.port.empty() && portId(device) != id) {
        names.push_back(portId(device));
    }
    return names;
}

std::string usbIds(unsigned vendorId, unsigned productId) {
    return hex4(vendorId) + ":" + hex4(productId);
}
