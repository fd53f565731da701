// Names for the cases of parameterised tests, so that gtest and ctest list them in words.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace casename {

// The letters and digits of `text`, each word after the first starting with a capital; anything
// else separates words: "641x479 top-down" -> "641x479TopDown", "IMediaControl::Run" ->
// "IMediaControlRun". gtest takes nothing else in a name.
inline std::string words(const std::string& text) {
    std::string name;
    bool wordStart = false;
    for (unsigned char c : text) {
        if (!std::isalnum(c)) {
            wordStart = !name.empty();
            continue;
        }
        name += static_cast<char>(wordStart ? std::toupper(c) : c);
        wordStart = false;
    }
    return name;
}

// Names each case by its printed value (the parameter type's PrintTo or operator<<).
struct byPrintedValue {
    template <class T> std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return words(::testing::PrintToString(info.param));
    }
};

} // namespace casename
