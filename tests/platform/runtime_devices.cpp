// The video input category: system device enumerator, class enumerator, monikers, property
// bags, binding, and the camera list behind them.
#include "runtime_fixture.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform_testing::VirtualCamera;
using runtime_test::ComTest;
using runtime_test::hresultText;

// Checks the video input category from the client's side. Tests install virtual cameras, then go
// through the system device enumerator, the class enumerator and a moniker to a property bag or a
// filter, checking results and out pointers on the way. walkDevices turns one such pass into
// SeenDevice records, which the list and environment cases compare with what was installed. The
// camera list is shared state, so a test installs its cameras before it makes the class
// enumerator, and COM must already be initialised on the calling thread, by ComTest or a ComScope.
ICreateDevEnum* createDevEnum() {
    void* object = nullptr;
    // An ASSERT macro returns without a value and so cannot stand in a function that returns a
    // pointer. A failure is recorded here and the caller has to cope with null.
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, &object),
              S_OK);
    return static_cast<ICreateDevEnum*>(object);
}

// What a property bag says about one property: absent, or its text.
std::optional<std::u16string> readProperty(IPropertyBag* bag, const char16_t* name) {
    VARIANT value;
    // Sets the type to VT_EMPTY, which the check after a failed read relies on.
    VariantInit(&value);
    HRESULT hr = bag->Read(name, &value, nullptr);
    if (FAILED(hr)) {
        EXPECT_EQ(value.vt, VT_EMPTY) << "a failed read leaves the VARIANT alone";
        return std::nullopt;
    }
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    // The length comes from the BSTR itself, so the text does not depend on a terminator. A
    // property that exists but is empty gives an engaged optional holding u"", which differs from
    // nullopt.
    std::u16string text(value.bstrVal, SysStringLen(value.bstrVal));
    // The text has been copied by now, so the BSTR can be freed.
    EXPECT_EQ(VariantClear(&value), S_OK);
    return text;
}

struct SeenDevice {
    // The result of binding to the property bag. It starts as a failure, so a record that was
    // never filled in cannot pass for a bound device.
    HRESULT storage = E_UNEXPECTED;
    // Each stays nullopt when the bag lacks the property, and all three do when binding failed.
    std::optional<std::u16string> friendlyName, description, devicePath;
};

// Walks the category one moniker at a time, as a client does.
std::vector<SeenDevice> walkDevices() {
    std::vector<SeenDevice> seen;
    ICreateDevEnum* devEnum = createDevEnum();
    if (!devEnum)
        return seen;
    IEnumMoniker* monikers = nullptr;
    HRESULT hr = devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0);
    // The class enumerator is an object with its own reference, so its maker can go before the
    // walk starts.
    devEnum->Release();
    // Testing with SUCCEEDED would let S_FALSE through, which means an empty category and comes
    // with a null enumerator.
    if (hr != S_OK) {
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_EQ(monikers, nullptr);
        return seen;
    }
    IMoniker* moniker = nullptr;
    // A count that Next(1) cannot give, so the checks below show that Next wrote it both on a hit
    // and at the end.
    ULONG fetched = 99;
    // S_FALSE is a success code too, so only a comparison with S_OK ends the loop after the last
    // device.
    while ((hr = monikers->Next(1, &moniker, &fetched)) == S_OK) {
        EXPECT_EQ(fetched, 1u);
        SeenDevice device;
        IPropertyBag* bag = reinterpret_cast<IPropertyBag*>(&device); // must be nulled on failure
        device.storage = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                reinterpret_cast<void**>(&bag));
        // The pointer starts as junk, so it may be used only in this branch.
        if (SUCCEEDED(device.storage)) {
            device.friendlyName = readProperty(bag, u"FriendlyName");
            device.description = readProperty(bag, u"Description");
            device.devicePath = readProperty(bag, u"DevicePath");
            bag->Release();
        } else {
            EXPECT_EQ(bag, nullptr);
        }
        moniker->Release();
        // A device whose binding failed is recorded as well, which keeps the indexes in step with
        // the installed list.
        seen.push_back(device);
    }
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // The variable still held the last released moniker before the final call, so null here shows
    // that Next overwrote it.
    EXPECT_EQ(moniker, nullptr);
    monikers->Release();
    return seen;
}

// Relies on the reset in the fixture's SetUp to leave no camera installed.
TEST_F(ComTest, NoCameraGivesNoEnumerator) {
    ICreateDevEnum* devEnum = createDevEnum();
    ASSERT_NE(devEnum, nullptr);
    auto* monikers = reinterpret_cast<IEnumMoniker*>(devEnum); // must be nulled
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0), S_FALSE);
    EXPECT_EQ(monikers, nullptr);
    devEnum->Release();
}

// A camera is installed, so the S_FALSE below comes from the category asked for and not from an
// empty list.
TEST_F(ComTest, OtherCategoriesAreEmpty) {
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    ICreateDevEnum* devEnum = createDevEnum();
    ASSERT_NE(devEnum, nullptr);
    IEnumMoniker* monikers = nullptr;
    // This class id is valid but names no device category, which is answered like an empty
    // category and not as an error.
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_SystemDeviceEnum, &monikers, 0), S_FALSE);
    EXPECT_EQ(monikers, nullptr);
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, nullptr, 0), E_POINTER);
    devEnum->Release();
}

// The name has a flag of its own because an empty name can still be present, while an empty
// description means that the property is absent. Fields not set here keep the defaults of
// VirtualCamera.
VirtualCamera camera(std::u16string name, bool hasName, std::u16string description, bool hasBag) {
    VirtualCamera c;
    c.friendlyName = std::move(name);
    c.hasFriendlyName = hasName;
    c.description = std::move(description);
    c.hasPropertyBag = hasBag;
    return c;
}

struct ListCase {
    // Becomes the suffix of the test name, so it must be unique in the suite and hold only
    // characters GoogleTest accepts there.
    const char* name;
    std::vector<VirtualCamera> cameras;
};

// GoogleTest prints parameters through this operator; without it, a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const ListCase& c) {
    return os << c.name;
}

// ComTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class DeviceListTest : public ComTest, public ::testing::WithParamInterface<ListCase> {};

// Every installed camera enumerates, in order, with exactly the properties it has.
TEST_P(DeviceListTest, EnumeratesInOrderWithTheirProperties) {
    const ListCase& c = GetParam();
    platform_testing::installCameras(c.cameras);
    std::vector<SeenDevice> seen = walkDevices();
    // Must stop the test on a mismatch, since the loop indexes the installed cameras by the number
    // seen.
    ASSERT_EQ(seen.size(), c.cameras.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        const VirtualCamera& expected = c.cameras[i];
        SCOPED_TRACE("device " + std::to_string(i));
        // A camera without a bag still takes its place in the list; only the binding fails, and
        // there are no properties to compare.
        if (!expected.hasPropertyBag) {
            EXPECT_TRUE(FAILED(seen[i].storage)) << hresultText(seen[i].storage);
            continue;
        }
        EXPECT_EQ(seen[i].storage, S_OK);
        // Comparing optionals keeps a missing name apart from an empty one: the case Neither
        // expects nullopt, EmptyName expects u"".
        EXPECT_EQ(seen[i].friendlyName,
                  expected.hasFriendlyName ? std::optional(expected.friendlyName) : std::nullopt);
        EXPECT_EQ(seen[i].description, expected.description.empty()
                                           ? std::nullopt
                                           : std::optional(expected.description));
        ASSERT_TRUE(seen[i].devicePath.has_value());
        // Compares each pair once. An earlier device without a bag has nullopt as its path, which
        // never equals a path that is present.
        for (size_t j = 0; j < i; ++j)
            EXPECT_NE(seen[i].devicePath, seen[j].devicePath) << "paths tell devices apart";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, DeviceListTest,
    ::testing::Values(
        ListCase{"One", {camera(u"Cam A", true, u"", true)}},
        ListCase{"NameAndDescription",
                 {camera(u"Cam A", true, u"First camera", true),
                  camera(u"Cam B", true, u"Second camera", true)}},
        ListCase{"DescriptionOnly", {camera(u"", false, u"Only described", true)}},
        ListCase{"Neither", {camera(u"", false, u"", true), camera(u"Cam B", true, u"", true)}},
        ListCase{"NoPropertyBag",
                 {camera(u"Cam A", true, u"", true), camera(u"Hidden", true, u"x", false),
                  camera(u"Cam C", true, u"", true)}},
        ListCase{"WideCharacters", {camera(u"Kam\u0101ra \u263A", true, u"\u00E9t\u00E9", true)}},
        ListCase{"EmptyName", {camera(u"", true, u"", true)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The enumerator lists what was installed when it was made.
TEST_F(ComTest, EnumeratorWorksOnASnapshot) {
    platform_testing::installCameras(
        {camera(u"A", true, u"", true), camera(u"B", true, u"", true)});
    ICreateDevEnum* devEnum = createDevEnum();
    IEnumMoniker* monikers = nullptr;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0), S_OK);
    // Removed after the enumerator was made, so all that follows on this enumerator has to come
    // from its own copy of the two devices.
    platform_testing::removeCameras();

    IMoniker* batch[3] = {};
    ULONG fetched = 0;
    // Asking for three when two are left is a partial success: S_FALSE, a count of 2 and two
    // monikers that the caller must release. The loop below therefore goes by the count and not by
    // the result.
    EXPECT_EQ(monikers->Next(3, batch, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(batch[2], nullptr);
    for (ULONG i = 0; i < fetched; ++i)
        batch[i]->Release();
    // A null count is accepted only for a request of one, as the clone's Next below shows.
    EXPECT_EQ(monikers->Next(2, batch, nullptr), E_INVALIDARG) << "a batch needs a count";

    // Reset, Skip and Clone move over the same snapshot.
    EXPECT_EQ(monikers->Reset(), S_OK);
    // Moves to index 1, so B is the next device.
    EXPECT_EQ(monikers->Skip(1), S_OK);
    IEnumMoniker* clone = nullptr;
    // The clone takes over the position as well as the list. The original then runs to its end,
    // yet the clone still hands out B.
    ASSERT_EQ(monikers->Clone(&clone), S_OK);
    // Only one device is left, so skipping two reports S_FALSE and leaves the original at the end,
    // where Next finds nothing.
    EXPECT_EQ(monikers->Skip(2), S_FALSE);
    EXPECT_EQ(monikers->Next(1, batch, &fetched), S_FALSE);
    IMoniker* last = nullptr;
    ASSERT_EQ(clone->Next(1, &last, nullptr), S_OK);
    IPropertyBag* bag = nullptr;
    ASSERT_EQ(
        last->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)),
        S_OK);
    EXPECT_EQ(readProperty(bag, u"FriendlyName"), std::optional<std::u16string>(u"B"));
    bag->Release();
    last->Release();
    clone->Release();
    monikers->Release();
    devEnum->Release();

    EXPECT_TRUE(walkDevices().empty()) << "a new enumerator sees the removal";
}

// The first moniker of the category, for tests of one device.
IMoniker* firstMoniker() {
    ICreateDevEnum* devEnum = createDevEnum();
    IEnumMoniker* monikers = nullptr;
    // Stays null when the category is empty, so callers check it. Otherwise the caller owns the
    // reference and has to release it.
    IMoniker* moniker = nullptr;
    if (devEnum &&
        devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0) == S_OK) {
        EXPECT_EQ(monikers->Next(1, &moniker, nullptr), S_OK);
        monikers->Release();
    }
    if (devEnum)
        devEnum->Release();
    return moniker;
}

// Reading into a VARIANT that still holds a string replaces the string instead of leaking it,
// and names are matched as registry value names are, without regard to case.
TEST_F(ComTest, PropertyBagReadReplacesAndMatchesNamesWithoutCase) {
    platform_testing::installCameras({camera(u"Cam A", true, u"The description", true)});
    IMoniker* moniker = firstMoniker();
    ASSERT_NE(moniker, nullptr);
    IPropertyBag* bag = nullptr;
    ASSERT_EQ(
        moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)),
        S_OK);
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(bag->Read(u"Description", &value, nullptr), S_OK);
    // The VARIANT still owns the description from the read before, and this read has to free it.
    // The lower-case name is the test of matching without case.
    ASSERT_EQ(bag->Read(u"friendlyname", &value, nullptr), S_OK);
    EXPECT_EQ(std::u16string(value.bstrVal), u"Cam A");
    // Compared as text so that a failure prints both codes in hexadecimal.
    EXPECT_EQ(hresultText(bag->Read(u"Nonexistent", &value, nullptr)),
              hresultText(HRESULT_ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(std::u16string(value.bstrVal), u"Cam A") << "untouched by a failed read";
    VariantClear(&value);
    // A caller asks for a type through the incoming vt. After the clear, the VARIANT owns no
    // string, so setting the field by hand leaks nothing.
    value.vt = VT_I4;
    EXPECT_TRUE(FAILED(bag->Read(u"FriendlyName", &value, nullptr))) << "no string as a number";
    EXPECT_EQ(bag->Read(nullptr, &value, nullptr), E_POINTER);
    // The bag is read-only to its clients.
    EXPECT_TRUE(FAILED(bag->Write(u"FriendlyName", &value)));
    bag->Release();
    moniker->Release();
}

TEST_F(ComTest, MonikerInterfaces) {
    platform_testing::installCameras({camera(u"Cam A", true, u"", true)});
    IMoniker* moniker = firstMoniker();
    ASSERT_NE(moniker, nullptr);
    // These are IMoniker and the interfaces it inherits from, so each must be answered by the
    // moniker itself.
    for (const IID& iid : {IID_IUnknown, IID_IPersist, IID_IPersistStream, IID_IMoniker}) {
        void* object = nullptr;
        EXPECT_EQ(moniker->QueryInterface(iid, &object), S_OK);
        ASSERT_NE(object, nullptr);
        // Every successful QueryInterface adds a reference. Each interface derives from IUnknown,
        // so the cast works for all four.
        static_cast<IUnknown*>(object)->Release();
    }
    // Starts as a valid pointer, so null afterwards shows that the refused query cleared it.
    void* object = moniker;
    EXPECT_EQ(moniker->QueryInterface(IID_IPropertyBag, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // A property bag is reached through storage binding, and only as one.
    EXPECT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IMoniker, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    moniker->Release();
}

// Each binding makes a new source filter instance that lives exactly as long as its references.
TEST_F(ComTest, BindToObjectGivesAFreshFilterEachTime) {
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    IMoniker* moniker = firstMoniker();
    ASSERT_NE(moniker, nullptr);
    IBaseFilter* first = nullptr;
    IBaseFilter* second = nullptr;
    HRESULT firstResult =
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&first));
    HRESULT secondResult =
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&second));
    // The filters must not depend on the moniker that made them, so it goes before they are looked
    // at.
    moniker->Release();
    // EXPECT and not ASSERT, because leaving here would skip the releases below and leak the
    // filters.
    EXPECT_EQ(hresultText(firstResult), hresultText(S_OK));
    EXPECT_EQ(hresultText(secondResult), hresultText(S_OK));
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(first, second);
    if (first)
        first->Release();
    if (second) {
        // With the first filter gone, a count above the start can only come from the second.
        EXPECT_GT(platform_testing::liveObjects(), startObjects()) << "the second is still held";
        second->Release();
    }
    // Checked here as well as in TearDown because TearDown resets the platform first; here the
    // releases alone must have brought the count back.
    EXPECT_EQ(platform_testing::liveObjects(), startObjects()) << leftOver();
}

// ---- The default list from the environment ----

// Run in a child process of its own (a death test re-executes the binary), where the camera
// list has not been touched yet; the exit code carries the number of devices listed.
struct EnvironmentCase {
    const char* name;
    const char* value;
    // Also the expected exit code of the child, so it must stay below the 100 that reports a
    // mismatch.
    int devices;
    // A regular expression for what the child writes to stderr; "^$" demands silence.
    const char* stderrPattern;
};

std::ostream& operator<<(std::ostream& os, const EnvironmentCase& c) {
    return os << c.name;
}

// Does not derive from ComTest, whose SetUp would also run in the child and call the platform
// before the variable is set.
class EnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

[[noreturn]] void listFromEnvironment(const char* value) {
    // Must come before the first walk, which is what makes the platform read the variable.
    setenv("CAMTAP_VIRTUAL_CAMERAS", value, 1);
    runtime_test::ComScope com;
    std::vector<SeenDevice> seen = walkDevices();
    // Read once: a later change of the environment does not matter.
    setenv("CAMTAP_VIRTUAL_CAMERAS", "7", 1);
    bool namesRight = true;
    for (size_t i = 0; i < seen.size(); ++i)
        namesRight = namesRight &&
                     seen[i].friendlyName == platform_testing::defaultCamera(int(i)).friendlyName;
    // Walks again after the change to "7". With "2", both walks list two devices and the code is
    // 2; a second walk that listed seven would give 100. _Exit ends the child at once, without
    // running destructors or exit handlers.
    std::_Exit(walkDevices().size() == seen.size() && namesRight ? int(seen.size()) : 100);
}

TEST_P(EnvironmentTest, InstallsDefaultCamerasOnce) {
    // The threadsafe style starts the binary anew for the child instead of only forking, so the
    // child does not inherit a camera list that earlier tests have used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EnvironmentCase& c = GetParam();
    EXPECT_EXIT(listFromEnvironment(c.value), ::testing::ExitedWithCode(c.devices),
                c.stderrPattern);
}

// "0" and an unusable value both list no device; only the warning on stderr tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Values, EnvironmentTest,
    ::testing::Values(EnvironmentCase{"Two", "2", 2, "^$"}, EnvironmentCase{"Zero", "0", 0, "^$"},
                      EnvironmentCase{"Five", "5", 5, "^$"},
                      EnvironmentCase{"Word", "two", 0, "ignoring CAMTAP_VIRTUAL_CAMERAS=\"two\""},
                      EnvironmentCase{"Negative", "-1", 0, "ignoring CAMTAP_VIRTUAL_CAMERAS"},
                      EnvironmentCase{"TrailingText", "2x", 0, "ignoring CAMTAP_VIRTUAL_CAMERAS"},
                      EnvironmentCase{"Empty", "", 0, "ignoring CAMTAP_VIRTUAL_CAMERAS"},
                      // Blanks around the count are taken alike, on either side.
                      EnvironmentCase{"LeadingBlank", " 2", 2, "^$"},
                      EnvironmentCase{"TrailingBlank", "2 ", 2, "^$"},
                      EnvironmentCase{"BlanksAround", "\t3 \n", 3, "^$"},
                      EnvironmentCase{"OnlyBlanks", "  ", 0, "ignoring CAMTAP_VIRTUAL_CAMERAS"},
                      EnvironmentCase{"BlankInside", "1 2", 0, "ignoring CAMTAP_VIRTUAL_CAMERAS"}),
    [](const auto& info) { return std::string(info.param.name); });

// The demo shows two cameras of different sizes side by side.
TEST(DefaultCamera, SizesAlternateAndNamesDiffer) {
    // Four indexes visit each size twice: 0 and 2 give 320x240, 1 and 3 give 640x480.
    for (int i = 0; i < 4; ++i) {
        VirtualCamera c = platform_testing::defaultCamera(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(c.width, i % 2 ? 640 : 320);
        EXPECT_EQ(c.height, i % 2 ? 480 : 240);
        EXPECT_EQ(c.format, platform_testing::PixelFormat::RGB24);
        EXPECT_EQ(c.framesPerSecond, 30.0);
        EXPECT_EQ(c.propertyPages, 2u);
        EXPECT_TRUE(c.hasFriendlyName);
        EXPECT_TRUE(c.hasPropertyBag);
        EXPECT_FALSE(c.description.empty());
        EXPECT_EQ(runtime_test::narrow(c.friendlyName),
                  "camTap Virtual Camera " + std::to_string(i));
    }
}

} // namespace
