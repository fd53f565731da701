// The video capture category on vivid: exactly the capture nodes, unique names, stable paths,
// real devices before virtual ones, CAMTAP_REAL_CAMERAS=0, and a rescan on every enumeration.
#include "source_fixture.h"
#include "win32/testing.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using v4l2test::VividTest;

struct Listed {
    std::string friendlyName, description, devicePath;
};

std::string narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

std::string read(IPropertyBag* bag, const char16_t* name) {
    VARIANT value;
    VariantInit(&value);
    std::string text = "<absent>";
    if (SUCCEEDED(bag->Read(name, &value, nullptr)))
        text = narrow(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)));
    VariantClear(&value);
    return text;
}

std::vector<Listed> listCategory() {
    std::vector<Listed> listed;
    ICreateDevEnum* devEnum = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, reinterpret_cast<void**>(&devEnum)),
              S_OK);
    if (!devEnum)
        return listed;
    IEnumMoniker* monikers = nullptr;
    if (devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0) == S_OK) {
        IMoniker* moniker = nullptr;
        while (monikers->Next(1, &moniker, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            EXPECT_EQ(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                             reinterpret_cast<void**>(&bag)),
                      S_OK);
            if (bag) {
                listed.push_back({read(bag, u"FriendlyName"), read(bag, u"Description"),
                                  read(bag, u"DevicePath")});
                bag->Release();
            }
            moniker->Release();
        }
        monikers->Release();
    }
    devEnum->Release();
    return listed;
}

class Enumeration : public VividTest {
  protected:
    void TearDown() override {
        unsetenv("CAMTAP_REAL_CAMERAS");
        platform_testing::removeCameras();
        VividTest::TearDown();
    }
};

// Catches: output, metadata, touch, VBI or SDR nodes of the third vivid device listed; nodes
// out of number order; names that repeat; paths from /dev names.
TEST_F(Enumeration, ListsExactlyTheCaptureNodesWithUniqueNamesAndStablePaths) {
    std::vector<Listed> listed = listCategory();
    ASSERT_EQ(listed.size(), 3u) << "vivid's three capture nodes and nothing else";
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i].devicePath, vividctl::devicePathOf(i));
        char bus[32];
        std::snprintf(bus, sizeof bus, "platform:vivid-%03d", i);
        EXPECT_EQ(listed[i].description, bus);
        names.insert(listed[i].friendlyName);
    }
    EXPECT_EQ(names.size(), 3u) << "names tell the devices apart";
    // All three are vivid's one card name: the later ones numbered.
    EXPECT_EQ(listed[1].friendlyName, listed[0].friendlyName + " #2");
    EXPECT_EQ(listed[2].friendlyName, listed[0].friendlyName + " #3");
    EXPECT_EQ(camTap::countDevices(), 3);
}

// Catches: virtual cameras listed first (shifting every real device's index), or real ones
// hidden by them.
TEST_F(Enumeration, RealDevicesComeBeforeVirtualCameras) {
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    std::vector<Listed> listed = listCategory();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].devicePath, vividctl::devicePathOf(0));
    EXPECT_EQ(listed[3].friendlyName, "camTap Virtual Camera 0");
}

TEST_F(Enumeration, RealCamerasZeroHidesThem) {
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    setenv("CAMTAP_REAL_CAMERAS", "0", 1);
    std::vector<Listed> listed = listCategory();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].friendlyName, "camTap Virtual Camera 0");
    setenv("CAMTAP_REAL_CAMERAS", "1", 1);
    EXPECT_EQ(listCategory().size(), 4u) << "only 0 hides them";
}

// Catches: a device list cached from the first enumeration (an unplugged camera still listed,
// a new one not found).
TEST_F(Enumeration, EveryEnumerationRescans) {
    ASSERT_EQ(listCategory().size(), 3u);
    ASSERT_EQ(std::system("rmmod vivid"), 0);
    EXPECT_EQ(listCategory().size(), 0u);
    EXPECT_EQ(camTap::countDevices(), 0);
    ASSERT_TRUE(vividctl::reload());
    EXPECT_EQ(listCategory().size(), 3u);
    EXPECT_EQ(camTap::countDevices(), 3);
}

} // namespace
