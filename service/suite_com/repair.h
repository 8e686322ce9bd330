// The repair module: carries out one repair request for a convicted process or file
// (the behaviour scanner's own remediation when it traced the object, then the signature
// engine's repair, then the generic remedy when the event allows it), collects what was
// repaired or quarantined for that request, and serves the behaviour scanner as its
// quarantine (engine backups opened, filled and closed through callbacks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace RIRidudaScan {
class RIRidudaScanInterface;
}

namespace Repair {

struct Item {
    enum Type : std::uint32_t { PID = 0, FILEPATH = 1, REGPATH = 2 };
    Type type = PID;
    std::uint32_t parent_pid = 0;
    std::uint32_t pid = 0;              // PID items
    // PID items: a pidfd of the process taken when it was first seen (owned by the
    // caller); -1: none, and the process counts as gone.
    int pidfd = -1;
    const char16_t* path = nullptr;     // FILEPATH items (owned by the caller)
    // FILEPATH items: the descriptor of the file the scan judged (owned by the caller), so
    // the repair reads and deletes that file and no other the path names by now; -1: none,
    // and the path is opened under the rules for users' paths.
    int fd = -1;
    bool behaviour_detection = false;
    bool quarantine_allowed = true;
    std::uint32_t detection_handle = 0;
    std::uint32_t detection_type = 0;
    std::uint32_t detection_kind = 0;
    const char16_t* malware_name = nullptr;  // may be null
    std::uint32_t scanner_id = 0;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    void* pointer = nullptr;
    std::uint32_t scan_source = 0;  // 0 on-access, 1 on-demand, 2 AMSI
};

struct RepairObject {
    Item::Type kind = Item::PID;
    std::uint32_t pid = 0;           // kind 0
    char16_t* path = nullptr;        // kinds 1 and 2: owned, freed by ReleaseResult
    std::uint32_t reputation = 0;
    std::uint32_t state = 0;         // 0 failed, 1 complete, 2 partial, 3 complete after a reboot
    std::uint8_t md5[16] = {};
    GUID backup_id{};                // a path the engine repaired: that repair's backup
};

struct Result {
    enum Code : std::uint32_t { SUCCESS = 0, SUCCESS_WITH_REBOOT = 1, SUCCESS_PARTIAL = 2, FAILURE = 3 };
    Code code = SUCCESS;
    GUID backup_id{};
    std::uint64_t count = 0;
    RepairObject* records = nullptr;
};

const char* to_string(Result::Code code);
const char* to_string(Item::Type type);

// ---- the reputation client as the module uses it ------------------------------------------

struct reputation_attribute {
    std::uint32_t id = 0;
    std::uint32_t type = 0;  // 4 a 32-bit number, 8 a buffer
    std::vector<std::uint8_t> buffer;
    std::uint32_t value = 0;
};
struct reputation_answer {
    std::uint64_t flags = 0;
    std::uint32_t reputation = 0;
    bool has_attributes = false;
    std::vector<reputation_attribute> attributes;
};
// Answers a status: negative on failure (also while the client is not ready).
class reputation_client {
public:
    virtual ~reputation_client() = default;
    virtual std::int32_t get_reputation(const std::u16string& path, std::uint32_t option,
                                        std::shared_ptr<reputation_answer>& out) = 0;
    virtual std::int32_t get_reputation(std::uint32_t pid, std::uint32_t option,
                                        std::shared_ptr<reputation_answer>& out) = 0;
};

// ---- the module ---------------------------------------------------------------------------

// Binds the engine scanner and the reputation client; false when either is missing.
bool Initialize(RIRidudaScan::RIRidudaScanInterface* scanner, reputation_client* reputation);
// Repairs one PID or FILEPATH item; the outcome is in the result's code and records.
bool RepairItem(const Item& item, Result& result);
void ReleaseResult(Result& result);

class RvnAPI {
public:
    // Flags and reputation, and on request the MD5 and the cloud reputation.
    bool GetFileRep(const char16_t* path, std::uint64_t& flags, std::uint32_t& reputation,
                    std::uint8_t* md5 = nullptr, std::uint32_t* ktn_reputation = nullptr);
    // A process's flags and reputation: the client's status (negative on failure).
    std::int32_t GetProcessRep(std::uint32_t pid, std::uint64_t& flags, std::uint32_t& reputation);
};
// The MD5 (attribute 0x200268) and cloud reputation (0x205A94) of an answer.
bool RvnGetRepInfo(const reputation_answer& answer, std::uint8_t* md5, std::uint32_t* ktn_reputation);

// The engine's remediations outside a repair request (the behaviour bridges call them);
// what they repair is not recorded for any request.
Result::Code av_engine_remediate_path_impl(const char16_t* path, const char16_t* malware_name,
                                           std::uint32_t scan_source, GUID* backup_id);
Result::Code av_engine_remediate_process_id_impl(std::uint32_t pid);
// The engine's answer as a repair code: FAILURE unless the engine succeeded with final
// result 1 and remediation type 4 (partial), 5 (success) or 7 (success after a reboot).
Result::Code AVError2ResultCode(std::uint32_t engine_error, std::uint32_t final_result,
                                std::uint32_t remediation_type);

// Quarantine callbacks of the behaviour scanner, in its table's order.
bool QuarantineStart(std::uint32_t* id, const Item* item);
bool QuarantineAddFile(std::uint32_t id, const char16_t* path);
bool QuarantineAddRegKind3(std::uint32_t id, const char16_t* registry_path);
bool QuarantineAddRegKind5(std::uint32_t id, const char16_t* registry_path);
bool QuarantineAddRegKind2(std::uint32_t id, const char16_t* registry_path);
bool QuarantineAddRegKind4(std::uint32_t id, const char16_t* registry_path);
bool QuarantineEnd(std::uint32_t id, GUID* backup_id);

bool IsPathRepaired(const char16_t* path);
// A process is gone only when it no longer exists: a process we may not look at is not.
bool IsProcessIdRepaired(std::uint32_t pid);
bool SplitRegistryPath(const std::u16string& path, std::u16string& sub_key, HKEY& root);

// How a file's name-cache entry is dropped (kind 1, byte length with terminator, path);
// tests put their own in; empty: the filter library's "AvFiltQuery2".
using name_cache_deleter = std::function<DWORD(DWORD kind, DWORD length, const char16_t* path)>;
name_cache_deleter set_name_cache_deleter(name_cache_deleter deleter);

// How a process is ended (tests put their own in): 0 or a Win32 code.
using process_terminator = std::function<DWORD(std::uint32_t pid, int pidfd)>;
process_terminator set_process_terminator(process_terminator terminator);
// Ends the process of a pidfd taken when the process was first seen; the pid only
// names it in logs and refusals. A pidfd opened from the number now could name a process
// that reused it, so none is: without a pidfd, or once its process has exited, the
// process is gone. Refuses 0, 1 and this process. 0, ERROR_INVALID_PARAMETER for a
// refused id, ERROR_NOT_FOUND when gone, or the Win32 code of the failure.
DWORD terminate_process_by_pidfd(std::uint32_t pid, int pidfd);

// Forgets the binding and the open quarantines (tests).
void reset_for_tests();

}  // namespace Repair
