#include "communicator/disklog/simple_log.h"

#include <system_error>

#include "host/path/drives.h"
#include "host/path/path.h"

namespace SimpleLogger {

ErrorLog MakeErrorLog(const std::u16string& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    const host::LinuxPath dir = host::path::to_linux(host::WinPath(folder), ec);
    ErrorLog out;
    // A folder without a Linux form is a log that drops its lines, like a missing one.
    out.disk = ec ? std::make_shared<DiskLogger>(-1, std::string("ktn_error.log"), kErrorLogMaxSize, kErrorLogBackups)
                  : std::make_shared<DiskLogger>(std::filesystem::path(dir.str()) / "ktn_error.log",
                                                 kErrorLogMaxSize, kErrorLogBackups);
    out.log = std::make_shared<SimpleLog>();
    out.log->SetLevel(kErrorLogThreshold);
    out.log->AddListener(out.disk.get());
    return out;
}

}  // namespace SimpleLogger
