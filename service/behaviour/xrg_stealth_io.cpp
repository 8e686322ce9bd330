#include "service/behaviour/xrg_stealth_io.h"

#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/engine/behaviour_helpers.h"

namespace halvo {

namespace {

// The path's length in units; false when it runs past the longest the controls take (a
// cut path would open or delete another file).
bool fits(const char16_t* path, DWORD* length = nullptr) {
    std::size_t n = 0;
    while (path && path[n] != 0) {
        if (++n > kStealthMaxPathChars) return false;
    }
    if (length) *length = static_cast<DWORD>(n);
    return true;
}

std::uint32_t logged(std::uint32_t rc, const char16_t* format) {
    if (rc != 0) KOL_LOG(4, format, static_cast<std::int32_t>(rc));
    return rc;
}

std::uint32_t logged_path(std::uint32_t rc, const char16_t* format, const char16_t* path) {
    if (rc != 0) KOL_LOG(4, format, path ? path : u"", static_cast<std::int32_t>(rc));
    return rc;
}

}  // namespace

// ---- the filter library's interface ----------------------------------------------------------

stealth_io_qpt::~stealth_io_qpt() {
    if (api_) api_->Release();
}

std::uint32_t stealth_io_qpt::create(const char16_t* path, std::uint32_t access, std::uint32_t share,
                                     std::uint32_t disposition, std::uint32_t options, std::uint64_t* handle,
                                     const hexward::io_context*) {
    static constexpr const char16_t* kFailed =
        u"[XRG] stealth_io_qpt::StealthCreate on %ls failed with error %d";
    DWORD length = 0;
    if (!fits(path, &length)) return logged_path(ERROR_FILENAME_EXCED_RANGE, kFailed, u"<path too long>");
    ULONGLONG h = hexward::kNoHandle;
    const std::uint32_t rc =
        api_->StealthCreate(path, length, 0, 0, access, share, disposition, options, 0, 0, &h);
    if (rc == 0 && handle) *handle = h;
    return logged_path(rc, kFailed, path);
}

std::uint32_t stealth_io_qpt::close(std::uint64_t handle, const hexward::io_context*) {
    DWORD status = 0;
    (void)api_->StealthClose(handle, &status);
    return 0;
}

std::uint32_t stealth_io_qpt::delete_file(const char16_t* path, const hexward::io_context*) {
    static constexpr const char16_t* kFailed =
        u"[XRG] stealth_io_qpt::StealthDelete failed on %ls with error %d";
    DWORD length = 0;
    if (!fits(path, &length)) return logged_path(ERROR_FILENAME_EXCED_RANGE, kFailed, u"<path too long>");
    return logged_path(api_->StealthDelete(path, length, 0, 0), kFailed, path);
}

std::uint32_t stealth_io_qpt::read(std::uint64_t handle, void* buffer, std::uint32_t length,
                                   std::uint64_t* done, const hexward::io_context*) {
    return logged(api_->StealthRead(handle, buffer, length, done),
                  u"[XRG] stealth_io_qpt::StealthRead failed with error %d");
}

std::uint32_t stealth_io_qpt::write(std::uint64_t handle, const void* buffer, std::uint32_t length,
                                    std::uint64_t* done, const hexward::io_context*) {
    return logged(api_->StealthWrite(handle, buffer, length, done),
                  u"[XRG] stealth_io_qpt::StealthWrite failed with error %d");
}

std::uint32_t stealth_io_qpt::getsize(std::uint64_t handle, std::uint64_t* size, const hexward::io_context*) {
    DWORD status = 0;
    return logged(api_->StealthGetSize(handle, size, &status),
                  u"[XRG] stealth_io_qpt::StealthGetSize failed with error %d");
}

std::uint32_t stealth_io_qpt::seek(std::uint64_t handle, std::uint64_t offset, const hexward::io_context*) {
    DWORD status = 0;
    return logged(api_->StealthSetOffset(handle, offset, &status),
                  u"[XRG] stealth_io_qpt::StealthSetOffset failed with error %d");
}

// ---- a sensor event's control ----------------------------------------------------------------

std::uint32_t stealth_io_from_pyx::create(const char16_t* path, std::uint32_t access, std::uint32_t share,
                                          std::uint32_t disposition, std::uint32_t options,
                                          std::uint64_t* handle, const hexward::io_context*) {
    static constexpr const char16_t* kFailed =
        u"[XRG] stealth_io_from_pyx::StealthCreate on %ls failed with error %d";
    if (!fits(path)) return logged_path(ERROR_FILENAME_EXCED_RANGE, kFailed, u"<path too long>");
    ULONGLONG h = hexward::kNoHandle;
    const std::uint32_t rc = control_->StealthCreate(path, access, share, disposition, options, &h);
    if (rc == 0 && handle) *handle = h;
    return logged_path(rc, kFailed, path);
}

std::uint32_t stealth_io_from_pyx::close(std::uint64_t handle, const hexward::io_context*) {
    DWORD status = 0;
    return logged(control_->StealthClose(handle, &status),
                  u"[XRG] stealth_io_from_pyx::StealthClose failed with error %d");
}

std::uint32_t stealth_io_from_pyx::delete_file(const char16_t* path, const hexward::io_context*) {
    static constexpr const char16_t* kFailed =
        u"[XRG] stealth_io_from_pyx::StealthDelete failed on %ls with error %d";
    if (!fits(path)) return logged_path(ERROR_FILENAME_EXCED_RANGE, kFailed, u"<path too long>");
    DWORD status = 0;
    return logged_path(control_->StealthDelete(path, &status), kFailed, path);
}

std::uint32_t stealth_io_from_pyx::read(std::uint64_t handle, void* buffer, std::uint32_t length,
                                        std::uint64_t* done, const hexward::io_context*) {
    return logged(control_->StealthRead(handle, buffer, length, done),
                  u"[XRG] stealth_io_from_pyx::StealthRead failed with error %d");
}

std::uint32_t stealth_io_from_pyx::write(std::uint64_t handle, const void* buffer, std::uint32_t length,
                                         std::uint64_t* done, const hexward::io_context*) {
    return logged(control_->StealthWrite(handle, buffer, length, done),
                  u"[XRG] stealth_io_from_pyx::StealthWrite failed with error %d");
}

std::uint32_t stealth_io_from_pyx::getsize(std::uint64_t handle, std::uint64_t* size,
                                           const hexward::io_context*) {
    DWORD status = 0;
    return logged(control_->StealthGetSize(handle, size, &status),
                  u"[XRG] stealth_io_from_pyx::StealthGetSize failed with error %d");
}

std::uint32_t stealth_io_from_pyx::seek(std::uint64_t handle, std::uint64_t offset,
                                        const hexward::io_context*) {
    DWORD status = 0;
    return logged(control_->StealthSetOffset(handle, offset, &status),
                  u"[XRG] stealth_io_from_pyx::StealthSetOffset failed with error %d");
}

// ---- creation --------------------------------------------------------------------------------

stealth_io_result get_stealth_io(const stealth_io_api_creator& creator) {
    IStealthIoApi* api = nullptr;
    DWORD rc = 0;
    if (creator) {
        rc = creator(&api);
    } else {
        void* p = nullptr;
        rc = load_stealth_io_api(&p);
        api = static_cast<IStealthIoApi*>(p);
    }
    if (rc == 0 && !api) rc = ERROR_INVALID_FUNCTION;
    if (rc != 0) return {KOL_REPORT(make_windows_error_code(rc), u"StealthIoApiCreate"), nullptr};
    return {std::error_code(), std::make_unique<stealth_io_qpt>(api)};
}

stealth_io_result get_stealth_io(DWORD control_status, IPyxStealthIo* control) {
    if (control_status == 0 && !control) control_status = ERROR_INVALID_FUNCTION;
    if (control_status != 0)
        return {KOL_REPORT(make_windows_error_code(control_status), u"PyxEvent::GetStealthIoControl"),
                nullptr};
    return {std::error_code(), std::make_unique<stealth_io_from_pyx>(control)};
}

}  // namespace halvo
