// This process's environment as a map, for a child process started with some of it changed.
#pragma once

#include <map>
#include <string>
#include <unistd.h> // environ
#include <vector>

namespace test_support {

inline std::map<std::string, std::string> environmentOfThisProcess() {
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            variables[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    return variables;
}

// The NAME=VALUE entries a child's environment block is made of.
inline std::vector<std::string>
environmentEntries(const std::map<std::string, std::string>& variables) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

} // namespace test_support
