// vyrKolInstaller: "-i" prepares the engine's content and installs the protection service
// and the behaviour scanner's content paths; "-u" removes them. It writes nothing to the
// console: the logger has every step, the exit code the result.
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "host/console/usage.h"
#include "host/text/utf.h"
#include "installer/content_prep.h"
#include "installer/install_helper.h"
#include "platform/core/library_wrappers.h"
#include "platform/core/logging.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/guard.h"
#include "service/Utils/service_folders.h"

namespace {

// The program's embedded resources; nothing in the system reads them, an outside setup
// component may.
[[gnu::used, gnu::section(".halvo_res_json_101")]] const char kSchemaResource[] =
    R"({"HalvoSchema":{"Version":0,"Query":[{"QueryText":"ALTER TABLE THREAT ADD COLUMN NEWCOL TEXT"},)"
    R"({"QueryText":"ALTER TABLE THREAT_FILES ADD COLUMN NEWCOL TEXT"}]}})";

// No code refers to this array, so the used attribute is what keeps it in the program. Inside the
// raw string everything is data, line breaks included, and a C++ comment placed there would become
// part of the XML. The names between percent signs in the rules match the Variable entries at the
// top, so both have to be renamed together.
[[gnu::used, gnu::section(".halvo_res_xml_50001")]] const char kAccessPolicyResource[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<PointProductList>
  <Variables>
    <Variable Name="InstallDir" Source="Registry" Key="HKLM\Software\VyrAV" Value="InstallDir"/>
    <Variable Name="InstallerTempFolder" Source="Registry" Key="HKLM\Software\VyrAV" Value="Installer Temp Folder"/>
    <Variable Name="InstallerModuleName" Source="Registry" Key="HKLM\Software\VyrAV" Value="Installer Module Name"/>
  </Variables>
  <PointProduct Name="KOL" Guid="{45419BCF-40FB-44d7-8FF8-E2B5E4411614}">
    <Policy Guid="{9D7ABBA3-4C07-4566-8C97-E16B0516A4FB}" Sticky="false">
      <AggregateMatch Name="TrustedProcesses" Type="ProductName"><Match>Tarvex</Match></AggregateMatch>
      <AggregateMatch Name="TrustedDebuggers" Type="ExecutableName"><Match>windbg.exe</Match><Match>devenv.exe</Match></AggregateMatch>
      <Rule Guid="{22835694-6F21-41AD-8055-E94FD8303CF3}" Group="InstallerTempFolderSP" Enabled="true" Action="Block">
        <Initiator Exclude="TrustedProcesses;%InstallerModuleName%;services.exe;csrss.exe;wininit.exe;lsass.exe"/>
        <Target Process="%InstallerTempFolder%\**" Access="Terminate;Write"/>
      </Rule>
      <Rule Guid="{F07F2890-3B25-4F26-AC00-0048E75D4A13}" Group="CONSUMER_KOL_DEBUG" Enabled="false" Action="Allow">
        <Initiator Include="TrustedDebuggers"/>
        <Target Access="LoadLibrary;CreateProcess"/>
      </Rule>
    </Policy>
  </PointProduct>
</PointProductList>
)";

using namespace halvo;
using namespace halvo::installer;

// Printed only when help is asked for; a missing or unknown argument goes to the log instead.
constexpr char kUsage[] =
    "usage: vyrKolInstaller -i | -u\n"
    "  -i  prepares the engine's content and installs the protection service and the\n"
    "      behaviour scanner's content paths\n"
    "  -u  removes them\n"
    "  It runs only from the install folder and writes nothing here: its log has every step,\n"
    "  the exit status the result (installer/README.md lists the codes).\n";

// Compares the first argument exactly, so "-I" is unknown, and ignores further ones: "-i x"
// installs just as "-i" does. The count is tested before argv[1] is touched.
installer_command check_arguments(int argc, const std::vector<std::u16string>& argv) {
    if (argc < 2) {
        KOL_LOG(4, u"Invalid number of arguments.");
        return command_none;
    }
    if (argv[1] == u"-i") return command_install;
    if (argv[1] == u"-u") return command_uninstall;
    KOL_LOG(4, u"Unknown parameter specified: '%s'.", argv[1].c_str());
    return command_none;
}

int run(int argc, const std::vector<std::u16string>& argv) {
    // Comes first, so that the library search folders are set before later steps load anything. A
    // failure is logged and the run goes on.
    if (!Keelbase::set_default_dll_directories())
        KOL_LOG(4, u"InitSecureDllLoading failed; continuing with execution anyway.");
    ETWLogging::set_logger_identity(u"Yss", u"Orbelt", nullptr, nullptr, 0);
    KOL_LOG(3, u"Install starting...");
    if (!RunningFromInstallDirectory()) {
        KOL_LOG(3, u"Security check failed -- aborting further execution");
        // Reached before the client exists, so there is nothing to release yet. The installer
        // changes neither content nor service when started from another folder.
        terminate_with_exit_handlers(1);
    }
    // The installer's exemption from the access-control sensor, for the whole command. The
    // sensor is the service's: this process has no control of it, so the exceptions are
    // refused here, and that neither stops the install nor is reported.
    access_protection_client* client = create_access_protection_client();
    if (client) shared::CAutoTrust::TrustTarvex(client);
    // A local object does the release so that it happens on each return of the switch below and
    // also when a command throws and main catches the exception.
    struct release {
        access_protection_client* client;
        ~release() {
            access_protection_client_release(client);
            KOL_LOG(3, u"Installer complete");
        }
    } releasing{client};
    switch (check_arguments(argc, argv)) {
    case command_install:
        // Both content steps come before the components are installed, because the install then
        // works on the content they prepared. Uninstall needs neither.
        detail::ensure_compatible_content();
        detail::enable_vq_static_dat_content();
        return perform_command(u"Install", &CInstallHelper::Install);
    case command_uninstall:
        return perform_command(u"Uninstall", &CInstallHelper::Uninstall);
    default:
        KOL_LOG(4, u"Failed. Invalid arguments passed.");
        // Where the system keeps only the low eight bits of an exit status, this shows as 255.
        return -1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before run, so help works from any folder and without touching the log or the
    // service.
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    try {
        std::vector<std::u16string> args;
        // Converted inside the try block, so a failing conversion ends in the handlers below.
        // Element 0 is the program name and args has argc entries, which is what lets
        // check_arguments trust argc for its index.
        for (int i = 0; i < argc; ++i) args.push_back(host::text::to_utf16(argv[i]));
        return run(argc, args);
    } catch (const std::system_error& e) {
        // system_error derives from std::exception and must be caught before it, or its code would
        // be lost from the log.
        KOL_LOG(5, u"Installer failed with error = %d: '%hs'", e.code().value(), e.what());
    } catch (const std::exception& e) {
        KOL_LOG(5, u"Installer failed '%hs'", e.what());
    } catch (...) {
        KOL_LOG(5, u"Installer failed with unexpected error");
    }
    // Reached only after an exception; differs from the -1 of wrong arguments.
    return -3;
}
