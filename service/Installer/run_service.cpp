#include "service/Installer/run_service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/com/com.h"
#include "host/loader/loader.h"
#include "host/path/path.h"
#include "host/resources/resources.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/ComponentManager/constant_tables.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "platform/core/etw_provider.h"
#include "platform/core/logging.h"
#include "platform/core/module_version.h"
#include "service/Installer/install_manager.h"
#include "service/Utils/orq_config_object.h"
#include "service/Installer/service_com_components.h"
#include "service/Installer/service_installer.h"
#include "service/Installer/zhs_service.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/language.h"
#include "service/Utils/machine_id.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/service_folders.h"
#include "service/ondemandscan/scheduled_scan_helper.h"
#include "service/Utils/telemetry_helper.h"
#include "service/ondemandscan/restart_scan_helper.h"
#include "service/onaccess/file_sensor.h"

namespace halvo {
namespace run_service_cpp {

const char16_t* const kLine = u"====================================================";

std::error_code generic(int v) { return {v, std::generic_category()}; }

bool check_count(std::u16string_view sw, int argc, int further) {
    if (argc < further + 2) {
        KOL_LOG(4, u"Not enough arguments supplied to the '%s' command -- %d required", std::u16string(sw).c_str(),
                further);
        return false;
    }
    if (argc > further + 2) {
        KOL_LOG(4, u"Too many arguments supplied to the '%s' command -- %d required", std::u16string(sw).c_str(),
                further);
        return false;
    }
    return true;
}

// A person at a terminal learns from stderr why a command line did nothing; the log may
// be off or elsewhere.
void tell(const std::u16string& line) { std::fputs((host::text::to_utf8(line) + "\n").c_str(), stderr); }

const char16_t* const kUsage =
    u"usage: VyrAVSvc                      run the service (the service host runs it so)\n"
    u"       VyrAVSvc -i PATH              install the service; its record starts the program at PATH\n"
    u"       VyrAVSvc -u PATH              stop and uninstall the service (PATH is not used)\n"
    u"       VyrAVSvc -register            register the service's COM servers\n"
    u"       VyrAVSvc -startscheduledscan  start a scheduled on-demand scan\n"
    u"       VyrAVSvc /StartRestartScan    start the restart scan (the restart task runs it)\n"
    u"Switches ignore case; the program runs only from its install folder.\n"
    u"Exit codes: 0 done (--help, -h: this text on standard output); 1 not run from the install\n"
    u"folder; 22 wrong arguments; 40 a switch it does not know (/? and -? too); else the failing\n"
    u"step's Win32 code, of which the shell sees the low 8 bits (1627 reads 91).";

void tell_usage(int argc, const char16_t* const* argv, const std::error_code& error) {
    const std::u16string sw = argc > 1 && argv && argv[1] ? argv[1] : u"";
    bool help = false;
    for (const char16_t* word : {u"--help", u"-h", u"-?", u"/?"}) help = help || host::text::equals_nocase(sw, word);
    if (!help && error.value() == 40) tell(u"VyrAVSvc: unknown switch '" + sw + u"'");
    if (!help && error.value() == 22 && !sw.empty()) tell(u"VyrAVSvc: wrong arguments for '" + sw + u"'");
    tell(kUsage);
}

void tell_registration_failed(const std::error_code& result) {
    tell(u"VyrAVSvc: -register failed with error " + host::text::to_utf16(std::to_string(result.value())) +
         u"; the service's log names the step");
}

}  // namespace run_service_cpp

using namespace run_service_cpp;

std::string service_usage() { return host::text::to_utf8(kUsage) + "\n"; }

const char16_t* command_name(DWORD kind) {
    switch (kind) {
        case 0: return u"run_service";
        case 1: return u"install";
        case 2: return u"uninstall";
        case 3: return u"register_com_objects";
        case 4: return u"start_scheduled_scan";
        case 5: return u"switch_content";
        case 6: return u"start_restart_scan";
        default: return u"unknown";
    }
}

service_command parse_service_command(int argc, const char16_t* const* argv) {
    service_command c;
    if (argc < 1 || !argv) {
        c.error = generic(22);
        return c;
    }
    if (argc == 1) return c;
    std::u16string sw = argv[1];
    if (host::text::equals_nocase(sw, u"-i")) {
        if (!check_count(sw, argc, 1)) c.error = generic(22);
        else if (!argv[2] || !*argv[2]) {
            KOL_LOG(4, u"Empty path supplied to -i");
            c.error = generic(22);
        } else {
            c.kind = 1;
            c.path = argv[2];
        }
    } else if (host::text::equals_nocase(sw, u"-u")) {
        if (!check_count(sw, argc, 1)) c.error = generic(22);
        else c.kind = 2;
    } else if (host::text::equals_nocase(sw, u"-register")) {
        if (!check_count(sw, argc, 0)) c.error = generic(22);
        else c.kind = 3;
    } else if (host::text::equals_nocase(sw, u"-startscheduledscan") ||
               host::text::equals_nocase(sw, u"/startscheduledscan")) {
        if (!check_count(sw, argc, 0)) c.error = generic(22);
        else c.kind = 4;
    } else if (host::text::equals_nocase(sw, u"/StartRestartScan") ||
               host::text::equals_nocase(sw, u"-startrestartscan")) {
        // What the restart task passes.
        if (!check_count(sw, argc, 0)) c.error = generic(22);
        else c.kind = 6;
    } else {
        c.error = generic(40);
    }
    return c;
}

void SecurityCheckForExecutableDirectory() {
    if (!RunningFromInstallDirectory()) {
        KOL_LOG(3, u"Security check failed -- aborting further execution");
        tell(u"VyrAVSvc: refused: it runs only from the install folder that the registry value "
             u"\"InstallDir\" of the product key names");
        terminate_with_exit_handlers(1);
    }
}

std::u16string start_type_name() { return InstallManager().StartTypeName(); }

namespace RunService {

std::u16string xml_value(const std::u16string& value) {
    std::u16string v;
    for (char16_t c : value) {
        switch (c) {
            case u'&': v += u"&amp;"; break;
            case u'<': v += u"&lt;"; break;
            case u'>': v += u"&gt;"; break;
            default: v += c;
        }
    }
    if (value.find_first_of(u" \t") != std::u16string::npos) v = u"\"" + v + u"\"";
    return v;
}

bool ReplaceXMLMacro(const std::u16string& macro, const std::u16string& value, std::u16string& xml) {
    auto at = xml.find(macro);
    if (at == std::u16string::npos) {
        KOL_LOG(4, u"Invalid xml; could not find macro '%s'", macro.c_str());
        return false;
    }
    xml.replace(at, macro.size(), xml_value(value));
    return true;
}

bool GetInstallerXML(const std::u16string& binary_path, std::u16string& xml, const std::u16string& start_type) {
    HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(101), u"XML");
    if (!r) {
        KOL_LOG(4, u"Could not get installer XML: 0x%lx", GetLastError());
        return false;
    }
    HGLOBAL g = LoadResource(nullptr, r);
    DWORD size = SizeofResource(nullptr, r);
    const char* bytes = g ? static_cast<const char*>(LockResource(g)) : nullptr;
    if (!bytes) {
        KOL_LOG(4, u"Could not get installer XML: 0x%lx", GetLastError());
        return false;
    }
    std::string_view text(bytes, size);
    if (auto z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
    xml = host::text::to_utf16(text);
    return ReplaceXMLMacro(u"%BIN_PATH%", binary_path, xml) && ReplaceXMLMacro(u"%START_TYPE%", start_type, xml) &&
           ReplaceXMLMacro(u"%SVC_NAME%", u"vyrAVSvc", xml);
}

void LogLanguagePack() {
    auto mui = shared::KolRuntimeMui::CreateInstance(u"orqres.dll");
    if (!mui) {
        KOL_LOG(2, u"Unable to load the runtime mui library.");
        return;
    }
    KOL_LOG(3, u"Language pack detected for the system: '%s'.", mui->GetLanguagePack().c_str());
}

void Run(std::error_code& result) {
    etw_write_event(kServiceStartingEvent);
    KOL_LOG(3, u"Starting message bus...");
    IMessageBus::ForceInitialize();
    struct BusDown {
        ~BusDown() { IMessageBus::ForceShutdown(); }
    } bus_down;
    auto created = ZhsService::create_zhs_service();
    if (!created.service) {
        result = KOL_REPORT(created.error, u"Could not initialize service");
        TelemetryHelper::send_kol_state_error(telemetry_component::vyr_av_svc, telemetry_reason::startup,
                                              static_cast<std::uint32_t>(result.value()));
        return;
    }
    created.service->StartSvc(result, u"vyrAVSvc");
}

DWORD Install(const std::u16string& path) {
    KOL_LOG(1, u"%s", kLine);
    KOL_LOG(1, u"Installing the service...");
    KOL_LOG(1, u"%s", kLine);
    InstallManager manager;
    if (DWORD rc = manager.InstallComponents(); rc != 0) {
        KOL_LOG(4, u"Component install failure, Installation aborted. err=%ld", static_cast<std::int32_t>(rc));
        return rc;
    }
    std::u16string xml;
    if (!GetInstallerXML(path, xml, manager.StartTypeName())) {
        KOL_LOG(4, u"GetInstallerXML failed. Installation aborted.");
        return 1627;
    }
    auto created = ZhsService::create_zhs_service();
    if (!created.service) {
        KOL_REPORT(created.error, u"Could not initialize service; installation aborted");
        return static_cast<DWORD>(created.error.value());
    }
    if (DWORD rc = created.service->InstallSvc(u"vyrAVSvc", xml); rc != 0) {
        KOL_LOG(4, u"Error installing service. err=%lu", rc);
        return rc;
    }
    KOL_LOG(1, u"Service installed, register the YSS COM objects...");
    if (DWORD rc = manager.RegisterAllComServers(); rc != 0) {
        KOL_LOG(4, u"Error registering the YSS COM objects. Error: '%lu'.", rc);
        return rc;
    }
    if (shared::GetInstallDate().empty()) {
        auto constants = shared::shared_constants();
        const WCHAR* key = constants ? constants->product_key : u"Software\\Tarvex\\VyrAV";
        HKEY k = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
            ERROR_SUCCESS) {
            std::time_t now = std::time(nullptr);
            std::tm tm{};
            gmtime_r(&now, &tm);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            std::u16string date = host::text::to_utf16(buf);
            RegSetValueExW(k, u"Install Date", 0, REG_SZ, reinterpret_cast<const BYTE*>(date.c_str()),
                           static_cast<DWORD>((date.size() + 1) * 2));
            RegCloseKey(k);
        }
        shared::write_install_date();
    }
    KOL_LOG(1, u"%s", kLine);
    KOL_LOG(1, u"Service installation complete.");
    KOL_LOG(1, u"%s", kLine);
    return 0;
}

DWORD Uninstall() {
    KOL_LOG(1, u"%s", kLine);
    KOL_LOG(1, u"Uninstalling the service...");
    KOL_LOG(1, u"%s", kLine);
    // A component that fails to uninstall is reported; the service is still stopped and
    // deleted.
    if (DWORD rc = InstallManager().UninstallComponents(); rc != 0)
        KOL_LOG(4, u"Could not uninstall all components err=%ld. The uninstall goes on.", static_cast<std::int32_t>(rc));
    auto created = ZhsService::create_zhs_service();
    if (!created.service) {
        KOL_REPORT(created.error, u"Could not initialize service; uninstall aborted");
        return static_cast<DWORD>(created.error.value());
    }
    DWORD rc = created.service->UninstallSvc(u"vyrAVSvc");
    if (rc != 0) KOL_LOG(4, u"UninstallSvc failed with error: '%lu'. Uninstall aborted.", rc);
    KOL_LOG(1, u"%s", kLine);
    KOL_LOG(1, u"Service uninstall completed %s.", rc ? u"with errors" : u"success");
    KOL_LOG(1, u"%s", kLine);
    return rc;
}

void Main(std::error_code& result, int argc, const char16_t* const* argv) {
    std::u16string command;
    for (int i = 0; i < argc; ++i)
        command += u"[" + host::text::to_utf16(std::to_string(i)) + u"] " + std::u16string(argv[i]);
    const auto& module = module_version_info::instance();
    KOL_LOG(3, u"Running service: path='%s'vVersion='%s' command='%s'", module.path().c_str(),
            module.version().c_str(), command.c_str());
    KOL_LOG(3, u"Machine GUID is '%s'", shared::GetMachineGuid().c_str());
    LogLanguagePack();
    service_command c = parse_service_command(argc, argv);
    if (c.error) {
        result = KOL_REPORT(c.error, u"Failed to parse service command");
        tell_usage(argc, argv, c.error);
        return;
    }
    KOL_LOG(3, u"Running command '%s'...", command_name(c.kind));
    auto win32 = [](DWORD rc) { return rc ? make_windows_error_code(rc) : std::error_code(); };
    switch (c.kind) {
        case 0: Run(result); break;
        case 1: result = win32(Install(c.path)); break;
        case 2: result = win32(Uninstall()); break;
        case 3:
            result = win32(InstallManager().RegisterAllComServers());
            if (result) tell_registration_failed(result);
            break;
        case 4:
            verify_rozidizi_is_demand_start();
            if (!ScheduledScanHelper::StartScheduledScan()) {
                tell(u"VyrAVSvc: -startscheduledscan failed: the service's on-demand scan server did not take the "
                     u"request (is the service running?)");
                result = win32(1627);
            }
            break;
        case 6:
            verify_rozidizi_is_demand_start();
            if (!RestartScanHelper::StartRestartScan()) {
                tell(u"VyrAVSvc: /StartRestartScan failed: the service's on-demand scan server did not take the "
                     u"request (is the service running?)");
                result = win32(1627);
            }
            break;
        default: result = generic(22);
    }
}

}  // namespace RunService

int service_entry(int argc, char** argv) {
    at_quick_exit(&terminate_on_quick_exit);
    // On the bus as the service, so that the module and the console take its broadcasts and
    // answers (only root may claim the name; anyone else would be refused the bus).
    if (::geteuid() == 0) ::setenv("HALVO_BUS_SERVICE", "VyrAVSvc", 1);
    // Before the first line: the process logger is made with the identity in force then.
    ETWLogging::set_logger_identity(u"YSS", u"Orbelt",
                                    host::loader::module_from_address(reinterpret_cast<const void*>(&service_entry)),
                                    nullptr, 0);
    etw_register_provider();  // stays registered until the process ends
    // The environment snapshot, library loads by name restricted to the system folder, "Log Start".
    if (!run_start_up_registrations()) KOL_LOG(2, u"Restricting the library search path failed");
    try {
        KOL_LOG(3, u"Initializing COM...");
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (hr < 0) {
            KOL_LOG(4, u"CoInitializeEx failed, error = 0x%.8lX", static_cast<DWORD>(hr));
            std::abort();
        }
        // Process-wide COM security states who may call: root and administrators only.
        static host::com::CallerRule rule = host::com::CallerRule::admins();
        hr = CoInitializeSecurity(&rule, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr);
        if (hr < 0) {
            KOL_LOG(4, u"CoInitializeSecurity failed, error = 0x%.8lX", static_cast<DWORD>(hr));
            std::abort();
        }
        KOL_LOG(3, u"Initializing OrqCfg...");
        load_orq_config_object();
        KOL_LOG(3, u"Service starting...");
        SecurityCheckForExecutableDirectory();
        // The access-protection client's exceptions reach the sensor this process owns.
        install_sensor_access_control();
        std::vector<std::u16string> args;
        std::vector<const char16_t*> argv16;
        for (int i = 0; i < argc; ++i) args.push_back(host::text::to_utf16(argv[i]));
        for (auto& a : args) argv16.push_back(a.c_str());
        std::error_code result;
        RunService::Main(result, argc, argv16.data());
        KOL_LOG(3, u"Service about to exit via wmain...");
        terminate_with_exit_handlers(static_cast<std::uint32_t>(result.value()));
    } catch (const std::exception& e) {
        KOL_LOG(5, u"std::exception caught: %hs", e.what());
    } catch (...) {
        KOL_LOG(5, u"Unknown Exception caught.");
    }
    std::abort();
}

}  // namespace halvo
