/*
 * Wraps one engine backup in one object: the constructor opens it and keeps the handle, the Add
 * calls report entries under that handle, and Finish closes it and deletes the object. notify does
 * the work for the Add calls, which differ in the kind they pass and in their second string or
 * descriptor. A refused start throws, while later engine errors are reported and come back as
 * false.
 */
#include "service/engine/quarantine.h"

#include <cstring>
#include <stdexcept>

#include "service/ComponentManager/errors.h"
#include "service/Utils/error_categories.h"

namespace halvo {

namespace {
std::error_code engine_code(AV_Error e) { return {static_cast<int>(e), engrix_category()}; }
}  // namespace

AV_BackupStart QuarantineImpl::make_start_record(std::int32_t detect_type, std::int32_t malware_type,
                                                 const char16_t* detection_name, const AV_BackupUserData* user) {
    // Zeroed as a whole, so the unit after the copied name is already the terminator.
    AV_BackupStart b{};
    b.size = sizeof(AV_BackupStart);
    b.virus_type = RIRidudaScan::malware_type_to_virus_type(static_cast<std::uint32_t>(malware_type));
    b.detection_kind = RIRidudaScan::detect_type_to_detection_kind(detect_type);
    // The field holds 259 units and the terminator; a longer name is cut there, never
    // inside a surrogate pair.
    std::size_t n = 0;
    if (detection_name)
        while (n < 259 && detection_name[n]) ++n;
    // A 300-unit name stops at n = 259; if unit 258 is a high surrogate its partner would be lost,
    // so n drops to 258. A name of exactly 259 units is not cut and keeps its last unit.
    if (n == 259 && detection_name[n] && detection_name[n - 1] >= 0xD800 && detection_name[n - 1] <= 0xDBFF) --n;
    if (n) std::memcpy(b.detection_name, detection_name, n * sizeof(char16_t));
    b.user = user;
    return b;
}

QuarantineImpl::QuarantineImpl(const engine::rozidizi_functions& engine, std::int32_t detect_type,
                               std::int32_t malware_type, const char16_t* detection_name, std::uint32_t value1,
                               std::uint32_t value2, std::uint32_t value3, void* pointer)
    : engine_(engine) {
    // The start record holds a pointer to this local, which outlives the AVBackupStart call below.
    AV_BackupUserData user{sizeof(AV_BackupUserData), {value1, value2, value3}, pointer, 0};
    AV_BackupStart b = make_start_record(detect_type, malware_type, detection_name, &user);
    if (AV_Error e = engine_.AVBackupStart(&handle_, &b)) {
        KOL_REPORT(engine_code(e), u"::AVBackupStart(&m_handle, &b)");
        throw std::runtime_error("AVBackupStart failed");
    }
}

bool QuarantineImpl::notify(std::uint32_t kind, const std::u16string& first, const std::u16string* second, int fd) {
    AV_BackupNotify n{};
    n.size = sizeof(AV_BackupNotify);
    n.kind = kind;
    n.first = first.c_str();
    n.second = second ? second->c_str() : nullptr;
    if (fd >= 0) {
        n.flags = AV_BACKUP_FILE_HAS_FD;
        n.fd = fd;
    }
    if (AV_Error e = engine_.AVBackupNotifyEx(handle_, &n)) {
        KOL_REPORT(engine_code(e), u"::AVBackupNotifyEx(m_handle, &n)");
        return false;
    }
    return true;
}

bool QuarantineImpl::AddFile(const std::u16string& path) { return notify(AV_BACKUP_ENTRY_FILE, path, nullptr); }
bool QuarantineImpl::AddFileDescriptor(const std::u16string& path, int fd) {
    // A negative descriptor is refused here, because notify would read it as no descriptor and
    // report the path alone.
    return fd >= 0 && notify(AV_BACKUP_ENTRY_FILE, path, nullptr, fd);
}
bool QuarantineImpl::AddRegKind2(const std::u16string& a, const std::u16string& b) { return notify(2, a, &b); }
bool QuarantineImpl::AddRegKind3(const std::u16string& a, const std::u16string& b) { return notify(3, a, &b); }
bool QuarantineImpl::AddRegKind4(const std::u16string& a, const std::u16string& b) { return notify(4, a, &b); }
bool QuarantineImpl::AddRegKind5(const std::u16string& a, const std::u16string& b) { return notify(5, a, &b); }

bool QuarantineImpl::Finish(GUID* backup_id) {
    GUID scratch{};
    const AV_Error e = engine_.AVBackupEnd(handle_, backup_id ? backup_id : &scratch);
    if (e) KOL_REPORT(engine_code(e), u"::AVBackupEnd(m_handle, &backupGuid)");
    // The object must come from new, and the caller must not touch it after Finish, even when the
    // result is false.
    delete this;
    return e == 0;
}

}  // namespace halvo
