// The report file's line format, shared by the server library and the reader.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace host::obmap {

std::string format_report_line(const std::string& stamp,
                               const std::vector<std::pair<std::u16string, std::u16string>>& pairs);
// False for a line that is not a report.
bool parse_report_line(const std::string& line, std::string& stamp,
                       std::vector<std::pair<std::u16string, std::u16string>>& pairs);

}  // namespace host::obmap
