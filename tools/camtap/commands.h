// The tool's commands, each in a file of its own, and the table that names them.
#pragma once

#include "camTap.h"
#include "camtapTool.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace camtap_tool {

// A command's work: results to `out`, errors to `err`; returns the exit status.
using commandRun = int (*)(camTap& library, const options& parsed, std::FILE* out, std::FILE* err);

int listCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err);
int formatsCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err);
int grabCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err);
int settingsCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err);
int controlsCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err);
int setCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err);
int watchCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err);

struct commandEntry {
    const char* name;
    command what;
    commandRun run;                             // null for help, which the tool answers itself
    std::initializer_list<const char*> options; // the options that apply to it
    bool takesArguments;                        // the words after it are its arguments
};

// The command called `name`, or null.
const commandEntry* commandNamed(const std::string& name);
// The entry of `what`, or null for none and version.
const commandEntry* commandEntryOf(command what);

} // namespace camtap_tool
