// What a device's path and property bag say about which device it is, and the persistent ids
// given to every listed device from those facts.
#pragma once

#include <string>
#include <vector>

// The facts of one device as its property bag gives them. On Windows only the path, name and
// node exist; the platform's V4L2 devices add the properties the kernel knows (see
// readIdentityProperties).
struct deviceFacts {
    int number = -1;  // the device's number for openDevice
    std::string name; // FriendlyName
    std::string path; // DevicePath
    std::string node; // DeviceNode
    std::string bus;  // "usb", "platform", "pci", "root", "swd", ...; "" unknown
    std::string port; // position on the bus; "" unknown
    unsigned vendorId = 0, productId = 0;
    int interfaceNumber = -1; // mi_NN of a composite USB device
    std::string serial;
    std::string driver;
    std::string busInfo;    // VIDIOC_QUERYCAP's bus_info
    std::string card;       // VIDIOC_QUERYCAP's card
    std::string instanceId; // a Windows path's ENUMERATOR\\HARDWARE-ID\\INSTANCE
};

// Fills the facts a device path carries:
//   \\?\usb#vid_046d&pid_0825&mi_00#6&2bd2ab7f&0&0000#{guid}\global  (Windows, composite)
//   \\?\usb#vid_046d&pid_0825#SERIAL#{guid}                          (Windows, with a serial)
//   \\?\root#camtap_virtual_camera#0, \\?\swd#..., \\?\pci#ven_...    (Windows, other buses)
//   v4l2:BUSINFO/NODE-NAME                                            (the platform's own)
// A Windows instance id with '&' in it is one the system made up from where the device is
// plugged in: the port's stand-in. One without is the device's serial. False, with `facts`
// untouched, for a path of neither form.
bool parseDevicePath(const std::string& path, deviceFacts& facts);

// The persistent id of each device of a list, in its order:
//   - USB with a serial: usb:VVVV:PPPP:SERIAL; when another listed device has the same one,
//     usb:VVVV:PPPP:SERIAL@PORT for both (and the short form names none of them);
//   - USB without a serial: usb:VVVV:PPPP@PORT;
//   - a device with bus info and a card (vivid, a loopback): BUSINFO/CARD;
//   - any other Windows path: its device instance id (ENUMERATOR\HARDWARE-ID\INSTANCE);
//   - else the name.
// Ids still shared after that get " #2", " #3" in list order, as names do.
std::vector<std::string> persistentIds(const std::vector<deviceFacts>& devices);
// The short serial-based id a device also answers to; "" when it has none.
std::string serialId(const deviceFacts& device);

// Every name the device answers to as an id: its id, its serial-based one, and for a USB device
// with a port, usb:VVVV:PPPP@PORT and (with a serial) usb:VVVV:PPPP:SERIAL@PORT.
std::vector<std::string> idNames(const deviceFacts& device, const std::string& id);

// The facts of every device countDevices counts, in its order (deviceDescription.cpp).
void listDeviceFacts(std::vector<deviceFacts>& devices);

// vendor:product as lsusb writes them ("046d:0825").
std::string usbIds(unsigned vendorId, unsigned productId);
