// Filters that let an access pass without a scan: files of the native image cache
// (native assemblies), events started by the product's own programs, and processes of
// store applications; and the executable-image test the on-access path uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/Utils/file_classification.h"
#include "service/onaccess/file_sensor_event.h"

namespace halvo {

// The Windows folder followed by "\assembly\NativeImages"; empty when the folder cannot
// be found.
std::u16string get_native_assembly_dir();

class filter_native_assemblies {
public:
    // Reads "skip_native_assembly_scan_enabled" (default true).
    filter_native_assemblies();
    explicit filter_native_assemblies(bool enabled);
    filter_native_assemblies(bool enabled, std::u16string folder);
    // True when the path lies below the native image folder (or a sibling whose name
    // begins with it).
    bool filter(const std::u16string& path) const;
    bool enabled() const { return enabled_; }

private:
    bool enabled_ = false;
    std::u16string folder_;
};

// The full paths of the product's own programs, in their order; empty entries left out.
std::vector<std::u16string> filter_tarvex_initiators();

class windows_store_app_scanner_if {
public:
    virtual ~windows_store_app_scanner_if() = default;
    virtual bool initialize() = 0;
    virtual bool is_store_app(std::uint32_t process_id) = 0;
};

// Store (app-container) processes. Linux has no app containers: the scanner never
// initialises, so the filter answers false for every event, as it does on Windows when
// its scanner cannot be made. It never trusts anything a process sets about itself.
class filter_store_apps {
public:
    explicit filter_store_apps(bool enabled);
    bool is_store_app(const pyx_sensor_event& event) const;

private:
    std::unique_ptr<windows_store_app_scanner_if> scanner_;
};

// An executable image for the on-access path: a PE image, the EICAR test file, or an
// ELF image. Codes as IsPEOrEicarFile: 0 EICAR, 1 executable image, 2 neither, 3 error,
// 4 the file is gone.
int classify_executable_image(const char16_t* path);
// The same test on the access's open descriptor (pread only); 3 when it is not a
// readable regular file.
int classify_executable_descriptor(int fd);

}  // namespace halvo
