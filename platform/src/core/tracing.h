// Injected faults and the call log of the test-control interface. Both are cheap enough for
// the streaming path: no allocation, and one relaxed load when no fault is configured.
#pragma once

#include "win32/base.h"

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Counts this call against the configured faults of `name` and returns the result to inject,
// if this call is one that must fail. `name` must outlive the process (a string literal or a
// name from the identifier tables).
std::optional<HRESULT> injectedFault(const char* name);

// Appends to the call log (a fixed ring; `detail` is cut to fit).
void logCall(const char* name, const char* detail, HRESULT result);

// Runs a faultable call: an injected failure is returned without running `body`; an injected
// success replaces the body's result after it ran. Either way the call is logged.
template <class Body> HRESULT traced(const char* name, const char* detail, Body&& body) {
    std::optional<HRESULT> fault = injectedFault(name);
    HRESULT result;
    if (fault && *fault < 0) {
        result = *fault;
    } else {
        result = body();
        if (fault)
            result = *fault;
    }
    logCall(name, detail, result);
    return result;
}

// The test-control side of the two: faults to inject, and the log as it stands.
void addFault(const std::string& name, HRESULT result, int fromCall, bool once);
void removeFaults();
struct LoggedCallRecord {
    const char* name;
    std::string detail;
    HRESULT result;
    DWORD thread; // GetCurrentThreadId() of the caller
};
std::vector<LoggedCallRecord> loggedCalls();
void clearLoggedCalls();

// Names of known identifiers ("CLSID_SampleGrabber", "IID_IMediaControl"), and the fault names
// built from them ("CoCreateInstance(CLSID_SampleGrabber)", "QueryInterface(IID_IMediaControl)").
// Unknown identifiers give "unknown", "CoCreateInstance(unknown)", "QueryInterface(unknown)".
const char* guidName(const GUID& guid);
const char* coCreateInstanceName(const GUID& classId);
const char* queryInterfaceName(const GUID& iid);

} // namespace platform
