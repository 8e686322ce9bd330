// Targets the provider keeps beyond a call: the public record followed by owned copies of
// everything it points to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reputation/interfaces/rvn_provider.h"

namespace Rvn {

struct UrlIdentifier {
    const char16_t* url;
};
struct IPIdentifier {
    std::uint8_t v6[16];
    std::uint32_t v4;  // the address meant when not zero
    std::uint32_t reserved;
};
static_assert(sizeof(IPIdentifier) == 24);
struct HashIdentifier {
    std::uint32_t type;  // 0 MD5, 1 SHA-1, 2 SHA-256
    const std::uint8_t* digest;
};
#pragma pack(push, 4)
struct CertIdentifier {
    std::uint8_t first_digest[20];
    std::uint8_t second_digest[20];
    const char16_t* first_name;
    const char16_t* second_name;
    std::uint64_t first_value;
    std::uint64_t second_value;
    std::uint8_t third_digest[20];
};
#pragma pack(pop)
static_assert(sizeof(CertIdentifier) == 92);
static_assert(offsetof(CertIdentifier, first_name) == 40);
struct ComponentVersion {
    std::uint64_t size;  // 16
    std::uint16_t parts[4];
};
struct ContentSignatureIdentifier {
    const char* content_id;
    std::uint32_t scanner_id;
    ComponentVersion engine_version;
    ComponentVersion content_version;
    std::int32_t target_kind;
    std::uintptr_t target_identifier;
};
static_assert(sizeof(ContentSignatureIdentifier) == 64);
static_assert(offsetof(ContentSignatureIdentifier, engine_version) == 16);
static_assert(offsetof(ContentSignatureIdentifier, target_kind) == 48);

// One item of a target (16 bytes).
struct TargetItem {
    std::uint32_t role;
    std::int32_t kind;
    std::uintptr_t identifier;
};
static_assert(sizeof(TargetItem) == 16);

// An owned identifier: the value for a target's identifier field.
class IIdentifier {
public:
    virtual ~IIdentifier() = default;
    virtual void GetIdentifier(std::uintptr_t* out) = 0;
};

// Makes the owned identifier of a kind (switches: convert paths, QPIDs) and answers the
// kind that results; null for kinds without an identifier. Throws std::bad_alloc, and
// std::invalid_argument for content signatures nested too deep.
std::shared_ptr<IIdentifier> make_identifier(std::int32_t kind, std::uintptr_t identifier, bool convert_paths,
                                             bool use_qpids, std::int32_t& resulting_kind);

}  // namespace Rvn

struct TargetEx : Rvn::Target {
    TargetEx() = default;
    // Kind 1 with the path borrowed, not copied.
    TargetEx(const char16_t* path, const void* context);
    TargetEx(const TargetEx&) = delete;
    TargetEx& operator=(const TargetEx&) = delete;
    virtual ~TargetEx();

    static std::shared_ptr<TargetEx> from_identifier(const Rvn::QPID& key, const void* context);
    static std::shared_ptr<TargetEx> from_target(const Rvn::Target& target, bool convert_paths, bool use_qpids);
    void set_identifier(std::int32_t kind, std::shared_ptr<Rvn::IIdentifier> id);

    std::vector<std::shared_ptr<TargetEx>> sub_targets;
    std::vector<Rvn::TargetItem> item_copies;
    Rvn::IAttributeBag* bag_copy = nullptr;
    std::shared_ptr<Rvn::IIdentifier> owned_identifier;
};

// For the query, set, clear, finalise and update operations (paths converted, QPIDs).
std::shared_ptr<TargetEx> make_target_copy(const Rvn::Target& target);
// For queued notifications (neither).
std::shared_ptr<TargetEx> make_notify_target(const Rvn::Target& target);
// From another copy's public record: no conversion, QPIDs.
std::shared_ptr<TargetEx> make_process_key_target(const TargetEx& target);
// Copies a text into `owned` and points `out` at it; a null source gives null.
void make_wide_copy(const char16_t*& out, std::u16string& owned, const char16_t* source);
