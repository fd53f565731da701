// Listing, counting and binding devices by position.
#include "libTestSupport.h"

#include <cstring>
#include <memory>

namespace {

using libtest::linesPrintedBy;
using libtest::webcam;
using platform_testing::installCameras;
using platform_testing::VirtualCamera;
using lines = std::vector<std::string>;

// Printed ahead of everything else the listing says, blank lines included. It is the entire output
// when the device enumerator cannot be created.
const lines spyBanner = {"", "CAMTAP SPY MODE!", ""};

// Builds the output expected when there are devices to walk. The count is passed separately
// because it can exceed the number of device lines: a nameless device is counted but gets no line.
lines listing(const lines& devices, int count) {
    lines result = spyBanner;
    result.push_back("SETUP: Looking For Capture Devices");
    result.insert(result.end(), devices.begin(), devices.end());
    result.push_back("SETUP: " + std::to_string(count) + " Device(s) found");
    result.push_back("");
    return result;
}

// Counting and binding run on a thread whose COM the library object initialised; the listing
// initialises it itself.
class deviceEnumeration : public libtest::libraryTest {
  protected:
    // Lists with output captured; the count goes to `listed`.
    lines list(bool silent) {
        // `silent` is the listing's own argument; the returned lines are everything printed during
        // the call, so a silent listing must give an empty list.
        return linesPrintedBy([&] { listed = camTap::enumerateDevices(silent); });
    }
    // Starts at a value no count can have, so a check made before any listing cannot pass by
    // accident.
    int listed = -1;
};

// With nothing installed the "Looking For Capture Devices" line is absent too, which is why the
// expected lines are written out here instead of coming from listing().
TEST_F(deviceEnumeration, NoDeviceInstalled) {
    library = libtest::quietLibrary();
    EXPECT_EQ(list(false), (lines{"", "CAMTAP SPY MODE!", "", "SETUP: 0 Device(s) found", ""}));
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(camTap::countDevices(), 0);
    IBaseFilter* filter = nullptr;
    char name[255] = {};
    WCHAR wName[255] = {};
    EXPECT_EQ(library->bindSourceFilter(&filter, 0, wName, name), VFW_E_NOT_FOUND);
    EXPECT_EQ(filter, nullptr);
}

// Each device line ends in a space after the name, and the comparison includes it. The silent
// listing prints nothing but must return the same count.
TEST_F(deviceEnumeration, TwoDevicesAreListedNumberedFromZero) {
    installCameras({webcam("First Camera"), webcam("Second Camera")});
    library = libtest::quietLibrary();
    EXPECT_EQ(list(false), listing({"SETUP: 0) First Camera ", "SETUP: 1) Second Camera "}, 2));
    EXPECT_EQ(listed, 2);
    EXPECT_TRUE(list(true).empty());
    EXPECT_EQ(listed, 2);
    EXPECT_EQ(camTap::countDevices(), 2);
}

// The listing follows its own argument, not the library-wide switch.
TEST_F(deviceEnumeration, TheListingIgnoresVerbose) {
    installCameras({webcam("Only Camera")});
    verbose = false;
    EXPECT_EQ(list(false), listing({"SETUP: 0) Only Camera "}, 1));
}

// The nameless device is third and keeps number 2 although no line shows it, so the last one is
// listed as 3 and the total is 4.
TEST_F(deviceEnumeration, FriendlyNameFirstThenDescriptionAndNeitherIsCountedUnlisted) {
    VirtualCamera both = webcam("Friendly");
    both.description = u"Described";
    VirtualCamera described = webcam("unused");
    described.hasFriendlyName = false;
    described.description = u"Only Described";
    VirtualCamera nameless = webcam("unused");
    nameless.hasFriendlyName = false;
    VirtualCamera last = webcam("Last");
    installCameras({both, described, nameless, last});
    EXPECT_EQ(list(false),
              listing({"SETUP: 0) Friendly ", "SETUP: 1) Only Described ", "SETUP: 3) Last "}, 4));
    EXPECT_EQ(listed, 4);
}

// The listing skips a device without property bag; binding numbers every device.
TEST_F(deviceEnumeration, ADeviceWithoutPropertyBagShiftsTheListingButNotTheBinding) {
    // Installed positions are Alpha 0, Broken 1, Gamma 2. The listing calls Gamma 1, but binding 1
    // reaches Broken and finds nothing; Gamma has to be bound as 2. A printed number is therefore
    // not always the number to open.
    VirtualCamera broken = webcam("Broken");
    broken.hasPropertyBag = false;
    installCameras({webcam("Alpha"), broken, webcam("Gamma")});
    library = libtest::quietLibrary();
    EXPECT_EQ(list(false), listing({"SETUP: 0) Alpha ", "SETUP: 1) Gamma "}, 2));
    EXPECT_EQ(camTap::countDevices(), 2);

    IBaseFilter* filter = nullptr;
    char name[255] = {};
    WCHAR wName[255] = {};
    EXPECT_EQ(library->bindSourceFilter(&filter, 1, wName, name), VFW_E_NOT_FOUND);
    EXPECT_EQ(filter, nullptr);
    EXPECT_EQ(name[0], 0);
    ASSERT_EQ(library->bindSourceFilter(&filter, 2, wName, name), S_OK);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(name, "Gamma");
    // The binding hands its reference to the caller, so each successful one in these tests ends
    // with a Release.
    filter->Release();
}

// Each UTF-16 unit is cut to its low byte for the narrow name: U+0141 becomes 0x41, the letter A,
// and U+00E9 becomes the single byte 0xE9, not UTF-8. The wide copy keeps both units whole.
TEST_F(deviceEnumeration, NamesKeepTheLowByteInTextAndTheFullUnitInTheWideCopy) {
    VirtualCamera camera;
    camera.friendlyName = u"Cam\u0141\u00e9!";
    installCameras({camera});
    EXPECT_EQ(list(false), listing({std::string("SETUP: 0) CamA\xe9! ")}, 1));

    library = libtest::quietLibrary();
    IBaseFilter* filter = nullptr;
    char name[255] = {};
    WCHAR wName[255] = {};
    ASSERT_EQ(library->bindSourceFilter(&filter, 0, wName, name), S_OK);
    EXPECT_EQ(std::u16string(wName), u"Cam\u0141\u00e9!");
    EXPECT_EQ(std::string(name), "CamA\xe9!");
    filter->Release();
}

TEST_F(deviceEnumeration, BindingTheSecondOfTwoDevices) {
    installCameras({webcam("First Camera"), webcam("Second Camera")});
    library = libtest::quietLibrary();
    IBaseFilter* filter = nullptr;
    char name[255] = {};
    WCHAR wName[255] = {};
    ASSERT_EQ(library->bindSourceFilter(&filter, 1, wName, name), S_OK);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(name, "Second Camera");
    EXPECT_EQ(std::u16string(wName), u"Second Camera");
    // It is a source filter of its own: one reference, owned by the caller.
    IBaseFilter* same = nullptr;
    // QueryInterface adds a second reference, so the first Release must leave 1 and the next 0. A
    // higher number would mean that something besides the caller still holds the filter.
    EXPECT_EQ(filter->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&same)), S_OK);
    EXPECT_EQ(same->Release(), 1u);
    EXPECT_EQ(filter->Release(), 0u);
}

// Positions without a device, and devices that cannot be described, touch neither the names
// nor the filter pointer.
TEST_F(deviceEnumeration, NotFoundLeavesNamesAndFilterUntouched) {
    // Unlike the listing, binding does not fall back to the description: this device has one, yet
    // position 1 is refused below.
    VirtualCamera nameless = webcam("unused");
    nameless.hasFriendlyName = false;
    nameless.description = u"Has Description";
    installCameras({webcam("First Camera"), nameless});
    library = libtest::quietLibrary();
    // A non-null marker that is only compared, never dereferenced. Starting from null could not
    // tell an untouched pointer from one that was reset.
    IBaseFilter* const sentinel = reinterpret_cast<IBaseFilter*>(0x1234);
    // One past the end, before the start, and a device that exists but has no friendly name.
    for (int id : {2, -1, 1}) {
        IBaseFilter* filter = sentinel;
        char name[255];
        // All 255 elements are filled and checked afterwards, so even a lone terminator written
        // into a name would show.
        std::memset(name, 'x', sizeof name);
        WCHAR wName[255];
        std::fill(std::begin(wName), std::end(wName), u'y');
        EXPECT_EQ(library->bindSourceFilter(&filter, id, wName, name), VFW_E_NOT_FOUND) << id;
        EXPECT_EQ(filter, sentinel) << id;
        EXPECT_TRUE(std::all_of(std::begin(name), std::end(name), [](char c) { return c == 'x'; }));
        EXPECT_TRUE(
            std::all_of(std::begin(wName), std::end(wName), [](WCHAR c) { return c == u'y'; }));
    }
}

// A binding that fails still names the device; its result is the failure.
TEST_F(deviceEnumeration, AFailedBindingFillsTheNamesAndReturnsItsResult) {
    installCameras({webcam("First Camera")});
    library = libtest::quietLibrary();
    // The fault hits the last step only: the names are already read from the device when
    // BindToObject fails, so they stay filled while the filter pointer stays null.
    platform_testing::failCall("IMoniker::BindToObject", E_OUTOFMEMORY);
    IBaseFilter* filter = nullptr;
    char name[255] = {};
    WCHAR wName[255] = {};
    EXPECT_EQ(library->bindSourceFilter(&filter, 0, wName, name), E_OUTOFMEMORY);
    EXPECT_EQ(filter, nullptr);
    EXPECT_STREQ(name, "First Camera");
}

TEST_F(deviceEnumeration, EnumeratorFailuresEndTheWalkWithoutFailing) {
    installCameras({webcam("First Camera")});
    // The fault has to last beyond one call, because the listing, the count and the binding below
    // each ask for the enumerator again.
    platform_testing::failCall("CoCreateInstance(CLSID_SystemDeviceEnum)", E_OUTOFMEMORY, 1, false);
    library = libtest::quietLibrary();
    EXPECT_EQ(list(false), spyBanner); // no closing line without an enumerator
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(camTap::countDevices(), 0);
    IBaseFilter* filter = nullptr;
    char name[255] = {};
    WCHAR wName[255] = {};
    // A failed creation of the enumerator is returned as it is, whereas the failure of the next
    // stage, tested below, is reported as VFW_E_NOT_FOUND, just like a missing device.
    EXPECT_EQ(library->bindSourceFilter(&filter, 0, wName, name), E_OUTOFMEMORY);
    platform_testing::clearFaults();

    // Now the enumerator exists but cannot list the category; the output and the count are the
    // same as with no device installed.
    platform_testing::failCall("ICreateDevEnum::CreateClassEnumerator", E_FAIL, 1, false);
    EXPECT_EQ(list(false), (lines{"", "CAMTAP SPY MODE!", "", "SETUP: 0 Device(s) found", ""}));
    EXPECT_EQ(camTap::countDevices(), 0);
    EXPECT_EQ(library->bindSourceFilter(&filter, 0, wName, name), VFW_E_NOT_FOUND);
}

// The listing initialises COM for itself, once in and once out, and so works without a library
// object.
TEST_F(deviceEnumeration, TheListingBalancesItsComUse) {
    installCameras({webcam("First Camera")});
    EXPECT_EQ(camTap::enumerateDevices(true), 1);
    // comAcquire and comRelease keep a count of uses. From zero this goes to 1 and back to 0; a
    // use left by the listing would make the release return false.
    EXPECT_TRUE(comAcquire());
    EXPECT_TRUE(comRelease()); // back at zero: the listing left no use behind
    library = libtest::quietLibrary();
    // The library holds one use here, so the acquire makes 2 and the release leaves 1. Had the
    // listing released once too often, the count would reach zero and the release would return
    // true.
    camTap::enumerateDevices(true);
    comAcquire();
    EXPECT_FALSE(comRelease()); // only the library's own use is left
}

} // namespace
