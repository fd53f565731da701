// A device found by what names it: its id, path, device file or name.
#include "camTap.h"

#include "deviceIdentity.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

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
        size_t index = static_cast<size_t>(matches[i] - all.data());
        text += "device " + std::to_string(matches[i]->number) + " (" + ids[index] + ")";
    }
    return text;
}

} // namespace

int camTap::findDevice(const std::string& name) {
    std::vector<deviceFacts> devices;
    listDeviceFacts(devices);
    std::vector<std::string> ids = persistentIds(devices);

    std::vector<const deviceFacts*> matches;
    for (size_t i = 0; i < devices.size(); i++) {
        for (const std::string& id : idNames(devices[i], ids[i])) {
            if (id == name) {
                matches.push_back(&devices[i]);
                break;
            }
        }
    }
    if (matches.size() > 1) {
        if (verbose) {
            printf("SETUP: \"%s\" names more than one device: %s; open one by its id\n",
                   name.c_str(), listed(matches, ids, devices).c_str());
        }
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
    for (const deviceFacts& device : devices) {
        if (device.name == name) {
            matches.push_back(&device);
        }
    }
    if (matches.size() > 1 && verbose) {
        printf("SETUP: \"%s\" is the name of %s; taking device %i, the first\n", name.c_str(),
               listed(matches, ids, devices).c_str(), matches[0]->number);
    }
    if (!matches.empty()) {
        return matches[0]->number;
    }
    if (verbose) {
        printf("SETUP: no device is \"%s\": no device has it as its id, path, device file or "
               "name\n",
               name.c_str());
    }
    return -1;
}
