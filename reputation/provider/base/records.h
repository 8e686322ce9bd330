// The public records and observer interfaces of the reputation provider that callers
// (the protection service) and the provider share. The provider's interface classes name
// them as their own members (IRvnProviderV1::Target and kin).
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/win/time.h"
#include "reputation/engine/values.h"

// Interfaces shared with callers keep their type information visible, so a type test
// of an observer made in another binary holds inside the provider's library.
#define RVN_SHARED_TYPE __attribute__((visibility("default")))

namespace Rvn {

// Result codes of the provider interface.
using RepErrorType = std::uint32_t;
inline constexpr RepErrorType kRepSuccess = 0;
inline constexpr RepErrorType kRepUnexpected = 0xC0300020;
inline constexpr RepErrorType kRepInvalidArgument = 0xC0300021;
inline constexpr RepErrorType kRepOutOfMemory = 0xC0300027;
inline constexpr RepErrorType kRepLockTimeout = 0xC0300037;

using ReputationValue = std::uint32_t;

// The 16-byte process key: process id, then the process's creation time.
struct QPID {
    std::uint32_t pid;
    std::uint32_t reserved;
    std::uint64_t value;
};
static_assert(sizeof(QPID) == 16);

// No process: id and creation value both 0 (the reserved word is not looked at).
inline bool is_zero(const QPID& q) { return q.pid == 0 && q.value == 0; }

// The public target record (56 bytes). The identifier field holds, by kind, the process
// id itself (0), a UTF-16 path (1, 8), a QPID pointer (9) or a kind-specific record.
struct Target {
    std::uint64_t size = sizeof(Target);
    std::int32_t kind = 0;
    std::uintptr_t identifier = 0;
    const void* items = nullptr;
    std::uint64_t item_count = 0;
    const void* context = nullptr;
    IAttributeBag* bag = nullptr;
};
static_assert(sizeof(Target) == 56);
static_assert(offsetof(Target, identifier) == 16);
static_assert(offsetof(Target, context) == 40);

enum TargetKind : std::int32_t {
    kTargetPid = 0,
    kTargetPath = 1,
    kTargetUrl = 2,
    kTargetIP = 3,
    kTargetCert = 4,
    kTargetHash = 5,
    kTargetTelemetry = 6,
    kTargetContentSignature = 7,
    kTargetVerbatimPath = 8,
    kTargetQpid = 9,
};

struct ScannerIDReputationItem {
    std::uint32_t scanner_id = 4113;  // the module's own rules
    ReputationValue reputation = 0;
};
static_assert(sizeof(ScannerIDReputationItem) == 8);

// Owns its array.
struct ScannerIDReputationList {
    ScannerIDReputationItem* items = nullptr;
    std::uint64_t count = 0;

    ScannerIDReputationList() = default;
    ScannerIDReputationList(const ScannerIDReputationList&) = delete;
    ScannerIDReputationList& operator=(const ScannerIDReputationList&) = delete;
    virtual ~ScannerIDReputationList();
    // Replaces the items with copies; throws std::bad_alloc.
    void assign(const ScannerIDReputationItem* source, std::uint64_t n);
};

struct ReputationChangeRecord {
    Target* target = nullptr;  // may be null when the target travels beside the record
    std::int32_t reason = 0;
    ScannerIDReputationList scanners;
    ReputationValue reputation = 0;
    FILETIME time{};

    virtual ~ReputationChangeRecord() = default;
};

// A change record that is also reference counted (count starts at 1).
struct ReleasableReputationChangeRecord : ReputationChangeRecord {
    virtual void AddRef() = 0;
    virtual void Release() = 0;
};

}  // namespace Rvn

class RVN_SHARED_TYPE IReferenceCounted {
public:
    virtual void AddRef() = 0;
    virtual void Release() = 0;

protected:
    ~IReferenceCounted() = default;
};

class RVN_SHARED_TYPE IReputationObserverCommon {
public:
    enum NotifyReason : std::int32_t {
        Default = 0,
        FileScanRequired = 1,
        LocalReputationChange = 4,
        RemoteReputationChange = 5,
        VrdSubmissionRequired = 6,
        RemoteReputationChangeOnConnectivity = 7,
        DiscoveredProcess = 8,
    };
    // The interface version the observer implements: 1, 2 or 3.
    std::int32_t version = 1;
};

class RVN_SHARED_TYPE IReputationObserver : public IReferenceCounted, public IReputationObserverCommon {
public:
    virtual ~IReputationObserver() = default;
    virtual bool Notify(const Rvn::Target* target, NotifyReason reason) = 0;
};

class RVN_SHARED_TYPE IReputationObserverV2 : public IReputationObserver {
public:
    virtual bool NotifyContentSigRep(const Rvn::Target* target, Rvn::ReputationValue value) = 0;
};

class RVN_SHARED_TYPE IReputationObserverV3 : public IReputationObserverV2 {
public:
    virtual bool NotifyReputationChange(const Rvn::Target* target, const Rvn::ReputationChangeRecord* record) = 0;
};
