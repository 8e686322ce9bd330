// The service program's entry and command dispatch: run the service, install ("-i"
// path), uninstall ("-u" x), register the COM objects ("-register"), start a scheduled
// scan ("-startscheduledscan"), start the restart scan ("/StartRestartScan").
#pragma once

#include <string>
#include <system_error>

#include "host/win/types.h"

namespace halvo {

enum class service_command_kind : DWORD {
    run_service = 0,
    install = 1,
    uninstall = 2,
    register_com_objects = 3,
    start_scheduled_scan = 4,
    switch_content = 5,
    start_restart_scan = 6,
};
const char16_t* command_name(DWORD kind);

struct service_command {
    std::error_code error;
    DWORD kind = 0;
    std::u16string path;
};
service_command parse_service_command(int argc, const char16_t* const* argv);

// Ends the program (exit handlers, code 1) unless RunningFromInstallDirectory
// (service/Utils/service_folders.h).
void SecurityCheckForExecutableDirectory();

namespace RunService {
// The value of a text inserted into the service definition: XML-escaped, in double
// quotes when it holds a blank or a tab.
std::u16string xml_value(const std::u16string& value);
bool ReplaceXMLMacro(const std::u16string& macro, const std::u16string& value, std::u16string& xml);
bool GetInstallerXML(const std::u16string& binary_path, std::u16string& xml, const std::u16string& start_type);
void Run(std::error_code& result);
DWORD Install(const std::u16string& path);
DWORD Uninstall();
// Logs the language of the runtime language module ("orqres.dll").
void LogLanguagePack();
void Main(std::error_code& result, int argc, const char16_t* const* argv);
}  // namespace RunService

// The start-type name of the setting "ServiceStartType" (default 11).
std::u16string start_type_name();

// The program entry (wmain): never returns.
[[noreturn]] int service_entry(int argc, char** argv);
// The program's usage, as a person at a terminal reads it.
std::string service_usage();

}  // namespace halvo
