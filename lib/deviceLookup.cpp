// A device found by what names it: its id, path, device file or name.
#include "camTap.h"

#include "deviceIdentity.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// Links are followed, so a symbolic link to a device file equals the file it points to. When the
// path cannot be resolved, the error overload does not throw and the text is compared as given.
std::string resolved(const std::string& file) {
    std::error_code error;
    std::filesystem::path path = std::filesystem::canonical(file, error);
    return error ? file : path.string();
}

// "device 0 (ID) and device 2 (ID)".
std::string listed(const std::vector<const deviceFacts*>& matches,
                   const std::vector<std::string>& ids, const std::vector<deviceFacts>& all) {
    std::string text;
    for (size_t i = 0; i < matches.size(); i++) {
        if (i > 0) {
            text += i + 1 == matches.size() ? " and " : ", ";
        }
        // The matches must point into `all`: the distance from its start gives the index, and
        // `ids` must run parallel to it.
        size_t index = static_cast<size_t>(matches[i] - all.data());
        text += "device " + std::to_string(matches[i]->number) + " (" + ids[index] + ")";
    }
    return text;
}

} // namespace

int camTap::findDevice(const std::string& name) {
    std::string note;
    int found = findDevice(name, note);
    // A note can come with a device found as well as with a failure, so it is printed in either
    // case and takes the place of the general message.
    if (verbose && !note.empty()) {
        printf("SETUP: %s\n", note.c_str());
    } else if (verbose && found < 0) {
        printf("SETUP: no device is \"%s\": no device has it as its id, path, device file or "
               "name\n",
               name.c_str());
    }
    return found;
}

// Tries ids first, then the path, the device file and last the plain name; the first kind that
// matches decides. The result is -1 both when nothing matches and when an id is ambiguous, and
// only the latter leaves a note.
int camTap::findDevice(const std::string& name, std::string& note) {
    note.clear();
    std::vector<deviceFacts> devices;
    listDeviceFacts(devices);
    std::vector<std::string> ids = persistentIds(devices);

    std::vector<const deviceFacts*> matches;
    for (size_t i = 0; i < devices.size(); i++) {
        for (const std::string& id : idNames(devices[i], ids[i])) {
            if (id == name) {
                matches.push_back(&devices[i]);
                // One match per device is enough; a second would make a single device look
                // ambiguous. The pointers stay valid because `devices` no longer changes.
                break;
            }
        }
    }
    if (matches.size() > 1) {
        note = "\"" + name + "\" names more than one device: " + listed(matches, ids, devices) +
               "; open one by its id";
        return -1;
    }
    if (matches.size() == 1) {
        return matches[0]->number;
    }
    for (const deviceFacts& device : devices) {
        if (!device.path.empty() && device.path == name) {
            return device.number;
        }
    }
    if (!name.empty()) {
        std::string file = resolved(name);
        for (const deviceFacts& device : devices) {
            if (!device.node.empty() && resolved(device.node) == file) {
                return device.number;
            }
        }
    }
    // `matches` is still empty here, since any id match has returned above. Unlike a shared id, a
    // shared name is not refused: the first device listed is taken and the note names them all.
    for (const deviceFacts& device : devices) {
        if (device.name == name) {
            matches.push_back(&device);
        }
    }
    if (matches.size() > 1) {
        note = "\"" + name + "\" is the name of " + listed(matches, ids, devices) +
               "; taking device " + std::to_string(matches[0]->number) + ", the first";
    }
    return matches.empty() ? -1 : matches[0]->number;
}
