// The commands of halvo-reg, shaped after Windows' reg:
//   query  <key> [/v name | /ve] [/s] [/scrambled]
//   add    <key> [/v name | /ve] [/t type] [/s separator] [/d data] [/f] [/scrambled]
//   delete <key> [/v name | /ve | /va] [/f]
//   export <key> <file.json> [/y]
//   import <file.json>
// Keys are written "HKLM\SOFTWARE\Tarvex" or "HKEY_LOCAL_MACHINE\SOFTWARE\Tarvex" (also
// HKCU, HKCR, HKU, HKCC). Errors go to the error stream as "ERROR: ..." with exit code 1.
// The JSON form keeps every value exactly (see reg_tool.cpp for its fields). /scrambled
// (with /v or /ve) shows or writes a value kept as a scrambled block.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace halvo::reg_tool {

// Runs one command (the arguments after the program name); returns the exit code.
// `root_likely` says whether the registry itself failed the command (a key or value this
// root lacks), where looking in another root may be the cause; a usage error is not.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool* root_likely = nullptr);

// The JSON document of a key and everything under it. False, with a message, on error.
bool export_json(const std::string& key, std::string* json, std::string* error);
// Applies a document made by export_json. The whole document is checked before anything
// is written. False, with a message, on error.
bool import_json(const std::string& json, std::string* error);

}  // namespace halvo::reg_tool
