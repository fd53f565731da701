// Injected faults and the call log, on the runtime's own calls.
#include "runtime_fixture.h"

#include <string>
#include <thread>
#include <vector>

namespace {

using platform_testing::LoggedCall;
using runtime_test::ComTest;
using runtime_test::hresultText;

// One attempt of the faulted call; its result, and whether it handed out an object.
using Attempt = std::pair<HRESULT, bool>;

// Checks that a configured fault changes the result of a named runtime call, and that the call log
// records what clients did. The fault cases repeat one call through createEnumerator or
// createClassEnumerator and compare each Attempt with a list of expected ones. The log tests clear
// the log, act as a client and compare the entries as text or by thread. Faults and log are state
// shared by all calls, so they are set up after the fixture's reset and cleared before a test
// counts on normal behaviour.
Attempt createEnumerator() {
    // Starts non-null, so a failing call counts as having handed out nothing only if it cleared
    // the pointer.
    void* object = &object;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICreateDevEnum, &object);
    // Judged by the pointer and not by the result, because an injected S_FALSE comes with a real
    // object that has to be released.
    bool gotOne = object != nullptr;
    if (gotOne)
        static_cast<IUnknown*>(object)->Release();
    return {hr, gotOne};
}

Attempt createClassEnumerator() {
    void* devEnum = nullptr;
    if (CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                         &devEnum) != S_OK)
        return {E_UNEXPECTED, false};
    // Junk for the same reason: the faulted call has to null it.
    IEnumMoniker* monikers = reinterpret_cast<IEnumMoniker*>(&devEnum);
    HRESULT hr = static_cast<ICreateDevEnum*>(devEnum)->CreateClassEnumerator(
        CLSID_CVidCapClassManager, &monikers, 0);
    bool gotOne = monikers != nullptr;
    if (gotOne)
        monikers->Release();
    // Released whatever the call returned, since the fixture compares the number of live objects
    // at the end.
    static_cast<ICreateDevEnum*>(devEnum)->Release();
    return {hr, gotOne};
}

struct FaultCase {
    const char* name;
    // The name under which the runtime logs the call; it also selects which of the two attempt
    // functions the test runs.
    const char* call;
    HRESULT result;
    // Counted from 1, so 3 lets two calls through before the fault.
    int fromCall;
    // True faults that single call; false faults it and every later one until the faults are
    // cleared.
    bool once;
    std::vector<Attempt> expected; // successive calls after failCall
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
    return os << c.name;
}

// Combines the per-test reset and COM setup of ComTest with a parameter.
class FaultTest : public ComTest, public ::testing::WithParamInterface<FaultCase> {};

// A failure is returned without doing the call (nothing handed out); a success value is
// returned after the call did its work.
TEST_P(FaultTest, NamedCallReturnsTheConfiguredResult) {
    const FaultCase& c = GetParam();
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    platform_testing::failCall(c.call, c.result, c.fromCall, c.once);
    // Compares contents through std::string, since == on two char pointers would compare
    // addresses.
    bool classEnumerator = std::string(c.call) == "ICreateDevEnum::CreateClassEnumerator";
    for (size_t i = 0; i < c.expected.size(); ++i) {
        Attempt seen = classEnumerator ? createClassEnumerator() : createEnumerator();
        EXPECT_EQ(hresultText(seen.first), hresultText(c.expected[i].first)) << "call " << i + 1;
        EXPECT_EQ(seen.second, c.expected[i].second) << "call " << i + 1;
    }
    // Faulted calls are counted too. This has to come before the closing attempt, which makes the
    // same call once more.
    EXPECT_EQ(platform_testing::callCount(c.call), static_cast<int>(c.expected.size()));
    // In the cases with once set to false the fault is still active here, so the normal result
    // below shows that clearing ended it.
    platform_testing::clearFaults();
    EXPECT_EQ((classEnumerator ? createClassEnumerator() : createEnumerator()),
              Attempt(S_OK, true));
}

// These strings must match the runtime's own call names exactly; the same spelling appears in the
// expected log of the device walk.
const char* const kCreate = "CoCreateInstance(CLSID_SystemDeviceEnum)";
const char* const kClassEnum = "ICreateDevEnum::CreateClassEnumerator";
const Attempt kOk{S_OK, true};

// The expected lists follow from fromCall and once. CreateThirdOnly (3, true) gives success,
// success, E_FAIL, success; CreateFromSecond (2, false) gives success and then failure on each
// later call. Where S_FALSE is injected, the object is handed out all the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultTest,
    ::testing::Values(
        FaultCase{
            "CreateOnce", kCreate, E_OUTOFMEMORY, 1, true, {{E_OUTOFMEMORY, false}, kOk, kOk}},
        FaultCase{"CreateThirdOnly", kCreate, E_FAIL, 3, true, {kOk, kOk, {E_FAIL, false}, kOk}},
        FaultCase{"CreateFromSecond",
                  kCreate,
                  REGDB_E_CLASSNOTREG,
                  2,
                  false,
                  {kOk, {REGDB_E_CLASSNOTREG, false}, {REGDB_E_CLASSNOTREG, false}}},
        FaultCase{"CreateSucceedsWithFalse", kCreate, S_FALSE, 1, true, {{S_FALSE, true}, kOk}},
        FaultCase{"EnumeratorOnce", kClassEnum, E_FAIL, 1, true, {{E_FAIL, false}, kOk}},
        FaultCase{"EnumeratorFromSecond",
                  kClassEnum,
                  E_ACCESSDENIED,
                  2,
                  false,
                  {kOk, {E_ACCESSDENIED, false}, {E_ACCESSDENIED, false}}},
        // An injected success after a real enumeration still hands the enumerator out.
        FaultCase{"EnumeratorSFalse", kClassEnum, S_FALSE, 1, true, {{S_FALSE, true}, kOk}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComTest, ResetClearsFaultsAndLog) {
    // Set to fail on every call, so the success at the end can only come from the reset.
    platform_testing::failCall(kCreate, E_FAIL, 1, false);
    EXPECT_EQ(createEnumerator(), Attempt(E_FAIL, false));
    EXPECT_EQ(platform_testing::callCount(kCreate), 1);
    platform_testing::reset();
    EXPECT_TRUE(platform_testing::callLog().empty());
    EXPECT_EQ(createEnumerator(), kOk);
}

// Renders an entry as name, detail in brackets and result in hexadecimal, so a whole log can be
// compared at once and a mismatch is readable.
std::vector<std::string> lines(const std::vector<LoggedCall>& log) {
    std::vector<std::string> result;
    for (const LoggedCall& call : log)
        result.push_back(call.name + " [" + call.detail + "] " + hresultText(call.result));
    return result;
}

// The log holds exactly the calls a client made, in order, with their details and results; the
// objects' own internal steps do not show.
TEST_F(ComTest, CallLogOfADeviceWalk) {
    // The two cameras cover both paths: the first fails at BindToStorage, the second binds but has
    // no description, so one read fails and one succeeds.
    platform_testing::VirtualCamera noBag;
    noBag.hasPropertyBag = false;
    platform_testing::VirtualCamera named;
    named.friendlyName = u"Cam";
    platform_testing::installCameras({noBag, named});
    // Empties the log so that its first entry is the client's CoCreateInstance.
    platform_testing::clearCallLog();

    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, &object),
              S_OK);
    auto* devEnum = static_cast<ICreateDevEnum*>(object);
    IEnumMoniker* monikers = nullptr;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0), S_OK);
    IMoniker* moniker = nullptr;
    // Two devices take three calls to Next; the last returns S_FALSE and is logged as 0x00000001.
    while (monikers->Next(1, &moniker, nullptr) == S_OK) {
        IPropertyBag* bag = nullptr;
        if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                             reinterpret_cast<void**>(&bag)))) {
            VARIANT value;
            VariantInit(&value);
            // The result is not checked here because the log entry carries it. The failed read
            // leaves the VARIANT empty for the next one.
            bag->Read(u"Description", &value, nullptr);
            bag->Read(u"FriendlyName", &value, nullptr);
            VariantClear(&value);
            bag->Release();
        }
        moniker->Release();
    }
    monikers->Release();
    devEnum->Release();

    std::string notFound = hresultText(HRESULT_ERROR_FILE_NOT_FOUND);
    // Releases, VariantInit and VariantClear are not among the expected entries, so the comparison
    // also shows that they are not logged.
    std::vector<std::string> expected = {
        "CoCreateInstance(CLSID_SystemDeviceEnum) [IID_ICreateDevEnum] 0x00000000",
        "ICreateDevEnum::CreateClassEnumerator [CLSID_CVidCapClassManager] 0x00000000",
        "IEnumMoniker::Next [1] 0x00000000",
        "IMoniker::BindToStorage [IID_IPropertyBag] " + hresultText(E_FAIL),
        "IEnumMoniker::Next [1] 0x00000000",
        "IMoniker::BindToStorage [IID_IPropertyBag] 0x00000000",
        "IPropertyBag::Read [Description] " + notFound,
        "IPropertyBag::Read [FriendlyName] 0x00000000",
        "IEnumMoniker::Next [1] 0x00000001",
    };
    EXPECT_EQ(lines(platform_testing::callLog()), expected);
}

TEST_F(ComTest, CallLogOfApartmentCalls) {
    platform_testing::clearCallLog();
    {
        runtime_test::ComScope sta(COINIT_APARTMENTTHREADED); // refused: this thread is MTA
        EXPECT_EQ(sta.result(), RPC_E_CHANGED_MODE);
        runtime_test::ComScope again;
        // A repeated initialisation with the same model is a success and has to be balanced by its
        // own CoUninitialize.
        EXPECT_EQ(again.result(), S_FALSE);
    }
    // Two scopes give only one CoUninitialize: the refused one has nothing to undo, so its
    // destructor makes no call.
    std::vector<std::string> expected = {
        "CoInitializeEx [STA] " + hresultText(RPC_E_CHANGED_MODE),
        "CoInitializeEx [MTA] 0x00000001",
        "CoUninitialize [] 0x00000000",
    };
    EXPECT_EQ(lines(platform_testing::callLog()), expected);
}

// Each apartment call is logged with the thread that made it.
TEST_F(ComTest, ApartmentCallsNameTheirThread) {
    platform_testing::clearCallLog();
    DWORD worker = 0;
    // Joined before the test goes on, so the worker's entries come first in the log and its id has
    // been written before it is read.
    std::thread([&] {
        worker = GetCurrentThreadId();
        runtime_test::ComScope apartment;
        // S_OK and not S_FALSE, because initialisation is counted per thread and this one has made
        // no such call before.
        EXPECT_EQ(apartment.result(), S_OK);
    }).join();
    { runtime_test::ComScope again; }
    const DWORD self = GetCurrentThreadId();
    // With equal ids, the labels below could not tell the threads apart, and the worker's calls
    // would be put down to this thread.
    ASSERT_NE(worker, self);
    std::vector<std::string> calls;
    // The third label is for an id that matches neither thread, so a wrongly recorded thread shows
    // up in the comparison.
    for (const LoggedCall& call : platform_testing::callLog())
        calls.push_back(call.name + (call.thread == self     ? " on this thread"
                                     : call.thread == worker ? " on the worker"
                                                             : " on another thread"));
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "CoInitializeEx on the worker", "CoUninitialize on the worker",
                         "CoInitializeEx on this thread", "CoUninitialize on this thread"}));
}

} // namespace
