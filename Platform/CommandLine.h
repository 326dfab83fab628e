// The program's command line and location.
#pragma once

#include <string>
#include <string_view>

// Stores the arguments once at start-up; until then the command line is empty.
void SetCommandLine(int argc, const char* const* argv);

// Arguments after the program name; ParamStr(0) is the program as started, an index out of
// range gives "".
int ParamCount();
std::string ParamStr(int index);

enum TCmdLineSwitchType : unsigned {
  clstValueNextParam = 1,  // "-name value": the next argument unless it starts with "-" or "/"
  clstValueAppended = 2,   // "-namevalue": any text straight after the name is the value
};

// A switch is an argument starting with "-" or "/" followed by the name (letter case ignored
// unless ignoreCase is false). This form needs the exact name: "server" does not find
// "-server.port".
bool FindCmdLineSwitch(std::string_view name, bool ignoreCase = true);

// As above, with the switch's value: "-name:value" always; "-name value" with
// clstValueNextParam; "-namevalue" (and then "-name.more" for "name" too) only with
// clstValueAppended. A switch without a value gives "". The first matching argument wins.
bool FindCmdLineSwitch(std::string_view name, std::string& value, bool ignoreCase = true,
                       unsigned switchTypes = clstValueNextParam);

// The directory of the running executable, with a trailing "/".
std::string ApplicationPath();
