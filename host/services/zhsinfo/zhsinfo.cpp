// zhsinfo, the maker's service-manager tool as the installer uses it: "-start <name>"
// starts a registered service. The exit code is 0 on success, else the Windows error
// (87 for a command line it does not know), as far as an exit status carries it.
#include <cstdio>
#include <cstring>

#include "host/console/usage.h"
#include "host/services/services.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace {

constexpr char kUsage[] =
    "usage: zhsinfo -start <service name>\n"
    "  starts a registered service; exit 0 on success, else the Windows error\n"
    "  (87 for a command line it does not know)\n";

}  // namespace

int main(int argc, char** argv) {
    if (host::console::help_asked(argc, argv)) return host::console::print_usage(kUsage);
    if (argc != 3 || std::strcmp(argv[1], "-start") != 0 || !*argv[2]) {
        std::fputs(kUsage, stderr);
        return ERROR_INVALID_PARAMETER;
    }
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return static_cast<int>(GetLastError());
    std::u16string name = host::text::to_utf16(argv[2]);
    SC_HANDLE service = OpenServiceW(scm, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
    DWORD rc = 0;
    if (!service || !StartServiceW(service, 0, nullptr)) rc = GetLastError();
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    if (rc != 0) std::fprintf(stderr, "zhsinfo: cannot start '%s': error %u\n", argv[2], static_cast<unsigned>(rc));
    // An exit status keeps the low 8 bits: an error must never read as success.
    return rc != 0 && rc % 256 == 0 ? 1 : static_cast<int>(rc);
}
