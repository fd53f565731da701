// Shared by the runtime tests: a clean platform per test, and proof that each test released
// every platform object it made.
#pragma once

#include "win32/testing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace runtime_test {

// Holds a COM initialisation of the constructing thread for the scope.
class ComScope {
  public:
    explicit ComScope(DWORD model = COINIT_MULTITHREADED)
        : result_(CoInitializeEx(nullptr, model)) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (SUCCEEDED(result_))
            CoUninitialize();
    }
    HRESULT result() const { return result_; }

  private:
    HRESULT result_;
};

class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform_testing::reset();
        startObjects_ = platform_testing::liveObjects();
    }
    void TearDown() override {
        platform_testing::reset();
        EXPECT_EQ(platform_testing::liveObjects(), startObjects_) << leftOver();
    }
    long startObjects() const { return startObjects_; }

    static std::string leftOver() {
        std::string text = "live:";
        for (const std::string& name : platform_testing::liveObjectNames())
            text += " " + name;
        return text;
    }

  private:
    long startObjects_ = 0;
};

// A runtime test with the test thread in the multithreaded apartment.
class ComTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_EQ(com_.result(), S_OK);
    }

  private:
    ComScope com_;
};

inline std::string narrow(const std::u16string& text) {
    std::string result;
    for (char16_t c : text)
        result += c < 0x80 ? static_cast<char>(c) : '?';
    return result;
}

inline std::string hresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

} // namespace runtime_test
