/*
 * Copies targets that callers describe as a kind plus an untyped pointer-sized value, so that the
 * copy no longer leans on the caller's memory. The factory picks an identifier class by kind, that
 * class copies the record it is given, and GetIdentifier then hands out a value or an address
 * inside the identifier object. A TargetEx built this way holds the object in owned_identifier,
 * which keeps its raw identifier valid while the target lives. from_target repeats the work for
 * the items and has the engine copy the bag.
 */
#include "reputation/interfaces/targets.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "reputation/interfaces/neighbours.h"
#include "reputation/interfaces/records.h"

namespace Rvn {
namespace {

class PidIdentifierImpl final : public IIdentifier {
public:
    explicit PidIdentifierImpl(std::uint32_t pid) : pid_(pid) {}
    void GetIdentifier(std::uintptr_t* out) override { *out = pid_; }

private:
    std::uint32_t pid_;
};

class QPidIdentifierImpl final : public IIdentifier {
public:
    explicit QPidIdentifierImpl(const QPID& key) : key_(key) {}
    void GetIdentifier(std::uintptr_t* out) override { *out = reinterpret_cast<std::uintptr_t>(&key_); }

private:
    QPID key_;
};

class PathIdentifierImpl final : public IIdentifier {
public:
    // null_ keeps a null path apart from an empty one: null comes back as 0, while an empty string
    // comes back as the address of an empty string.
    PathIdentifierImpl(const char16_t* path, bool convert) : null_(!path) {
        if (path) path_ = convert ? rvn_provider::convert_path_text(path, 0) : std::u16string(path);
    }
    void GetIdentifier(std::uintptr_t* out) override {
        *out = null_ ? 0 : reinterpret_cast<std::uintptr_t>(path_.c_str());
    }

private:
    bool null_;
    std::u16string path_;
};

class UrlIdentifierImpl final : public IIdentifier {
public:
    explicit UrlIdentifierImpl(const UrlIdentifier* source) {
        // A null source still yields a record, one whose url is null, so GetIdentifier returns a
        // nonzero address either way.
        if (source) make_wide_copy(record_.url, url_, source->url);
    }
    void GetIdentifier(std::uintptr_t* out) override { *out = reinterpret_cast<std::uintptr_t>(&record_); }

private:
    UrlIdentifier record_{nullptr};
    std::u16string url_;
};

class IPIdentifierImpl final : public IIdentifier {
public:
    explicit IPIdentifierImpl(const IPIdentifier* source) {
        if (source) record_ = *source;
    }
    void GetIdentifier(std::uintptr_t* out) override { *out = reinterpret_cast<std::uintptr_t>(&record_); }

private:
    IPIdentifier record_{};
};

class HashIdentifierImpl final : public IIdentifier {
public:
    explicit HashIdentifierImpl(const HashIdentifier* source) {
        if (!source) return;
        record_.type = source->type;
        // The digest length is derived from the type: 0, 1 and 2 give 16, 20 and 32 bytes. For
        // other types the length is 0 and the digest stays null, though the type is still copied.
        std::size_t length = source->type == 0 ? 16 : source->type == 1 ? 20 : source->type == 2 ? 32 : 0;
        if (source->digest && length) {
            digest_.assign(source->digest, source->digest + length);
            record_.digest = digest_.data();
        }
    }
    void GetIdentifier(std::uintptr_t* out) override { *out = reinterpret_cast<std::uintptr_t>(&record_); }

private:
    HashIdentifier record_{0, nullptr};
    std::vector<std::uint8_t> digest_;
};

class CertIdentifierImpl final : public IIdentifier {
public:
    explicit CertIdentifierImpl(const CertIdentifier* source) {
        if (!source) return;
        // The struct copy also brings along the caller's two name pointers; the calls below
        // replace them with pointers into first_ and second_, or with null.
        record_ = *source;
        make_wide_copy(record_.first_name, first_, source->first_name);
        make_wide_copy(record_.second_name, second_, source->second_name);
    }
    void GetIdentifier(std::uintptr_t* out) override { *out = reinterpret_cast<std::uintptr_t>(&record_); }

private:
    CertIdentifier record_{};
    std::u16string first_, second_;
};

std::shared_ptr<IIdentifier> make_identifier_at(int depth, std::int32_t kind, std::uintptr_t id, bool convert_paths,
                                                bool use_qpids, std::int32_t& resulting_kind);

// A content signature names the content's own target, which may be another signature: a
// caller's record can nest without end (or name itself), so the nesting is bounded.
constexpr int kMaxSignatureNesting = 4;

class ContentSignatureIdentifierImpl final : public IIdentifier {
public:
    ContentSignatureIdentifierImpl(int depth, const ContentSignatureIdentifier* source, bool convert, bool qpids) {
        if (!source) return;
        record_.scanner_id = source->scanner_id;
        record_.engine_version = source->engine_version;
        record_.content_version = source->content_version;
        if (source->content_id) {
            content_id_ = source->content_id;
            record_.content_id = content_id_.c_str();
        }
        std::int32_t kind = source->target_kind;
        // The outermost signature has depth 0, so depths 0 to 4 can be built and a sixth signature
        // in the chain throws. The test comes before the recursion, which is what ends a record
        // that names itself.
        if (source->target_kind == kTargetContentSignature && depth >= kMaxSignatureNesting)
            throw std::invalid_argument("content signature targets nested too deep");
        nested_ = make_identifier_at(depth + 1, source->target_kind, source->target_identifier, convert, qpids, kind);
        // The factory may change the kind, for instance from a pid to a QPID when qpids is set, so
        // the record takes the resulting kind to match the nested identifier.
        record_.target_kind = kind;
        if (nested_) nested_->GetIdentifier(&record_.target_identifier);
    }
    void GetIdentifier(std::uintptr_t* out) override { *out = reinterpret_cast<std::uintptr_t>(&record_); }

private:
    ContentSignatureIdentifier record_{};
    std::string content_id_;
    std::shared_ptr<IIdentifier> nested_;
};

template <class T>
const T* as(std::uintptr_t identifier) {
    return reinterpret_cast<const T*>(identifier);
}

std::shared_ptr<IIdentifier> make_identifier_at(int depth, std::int32_t kind, std::uintptr_t id, bool convert_paths,
                                                bool use_qpids, std::int32_t& resulting_kind) {
    resulting_kind = kind;
    switch (kind) {
    case kTargetPid:
        if (!use_qpids) return std::make_shared<PidIdentifierImpl>(static_cast<std::uint32_t>(id));
        // With QPIDs in use, pid 42 becomes QPID{42, 0, 0}, and the caller learns of the change
        // through resulting_kind.
        resulting_kind = kTargetQpid;
        return std::make_shared<QPidIdentifierImpl>(QPID{static_cast<std::uint32_t>(id), 0, 0});
    case kTargetPath:
        return std::make_shared<PathIdentifierImpl>(as<char16_t>(id), convert_paths);
    case kTargetUrl:
        return std::make_shared<UrlIdentifierImpl>(as<UrlIdentifier>(id));
    case kTargetIP:
        return std::make_shared<IPIdentifierImpl>(as<IPIdentifier>(id));
    case kTargetCert:
        return std::make_shared<CertIdentifierImpl>(as<CertIdentifier>(id));
    case kTargetHash:
        return std::make_shared<HashIdentifierImpl>(as<HashIdentifier>(id));
    case kTargetContentSignature:
        return std::make_shared<ContentSignatureIdentifierImpl>(depth, as<ContentSignatureIdentifier>(id),
                                                                convert_paths, use_qpids);
    case kTargetVerbatimPath:
        resulting_kind = kTargetPath;
        return std::make_shared<PathIdentifierImpl>(as<char16_t>(id), false);
    case kTargetQpid: {
        const QPID* key = as<QPID>(id);
        // A null key is taken as a default QPID. When QPIDs are off, only the pid part survives.
        QPID copy = key ? *key : QPID{};
        if (use_qpids) return std::make_shared<QPidIdentifierImpl>(copy);
        resulting_kind = kTargetPid;
        return std::make_shared<PidIdentifierImpl>(copy.pid);
    }
    default:
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<IIdentifier> make_identifier(std::int32_t kind, std::uintptr_t id, bool convert_paths,
                                             bool use_qpids, std::int32_t& resulting_kind) {
    return make_identifier_at(0, kind, id, convert_paths, use_qpids, resulting_kind);
}

}  // namespace Rvn

TargetEx::TargetEx(const char16_t* path, const void* ctx) {
    kind = Rvn::kTargetPath;
    // Borrows the path: nothing is copied here, so the caller's string has to outlive the target's
    // use of it.
    identifier = reinterpret_cast<std::uintptr_t>(path);
    context = ctx;
}

TargetEx::~TargetEx() {
    if (bag_copy) bag_copy->Release();
}

void TargetEx::set_identifier(std::int32_t new_kind, std::shared_ptr<Rvn::IIdentifier> id) {
    kind = new_kind;
    owned_identifier = std::move(id);
    // Zeroed first so that a missing object leaves 0, not an address into the previous object,
    // which the line above may have freed.
    identifier = 0;
    if (owned_identifier) owned_identifier->GetIdentifier(&identifier);
}

std::shared_ptr<TargetEx> TargetEx::from_identifier(const Rvn::QPID& key, const void* ctx) {
    auto t = std::make_shared<TargetEx>();
    t->context = ctx;
    std::int32_t kind = Rvn::kTargetQpid;
    // use_qpids is true, so the kind stays kTargetQpid. The key is copied, so the caller's key may
    // go away afterwards.
    auto id = Rvn::make_identifier(Rvn::kTargetQpid, reinterpret_cast<std::uintptr_t>(&key), false, true, kind);
    t->set_identifier(kind, std::move(id));
    return t;
}

std::shared_ptr<TargetEx> TargetEx::from_target(const Rvn::Target& source, bool convert_paths, bool use_qpids) {
    auto t = std::make_shared<TargetEx>();
    t->context = source.context;
    std::int32_t kind = source.kind;
    auto id = Rvn::make_identifier(source.kind, source.identifier, convert_paths, use_qpids, kind);
    t->set_identifier(kind, std::move(id));
    const auto* items = static_cast<const Rvn::TargetItem*>(source.items);
    if (items && source.item_count) {
        t->item_copies.reserve(source.item_count);
        for (std::uint64_t i = 0; i < source.item_count; ++i) {
            Rvn::Target plain;
            plain.kind = items[i].kind;
            plain.identifier = items[i].identifier;
            // Items are copied without QPIDs, so a pid item keeps its plain value whatever
            // use_qpids says.
            auto sub = from_target(plain, convert_paths, false);
            t->item_copies.push_back({items[i].role, items[i].kind, sub->identifier});
            // The item's raw identifier may point into the sub-target, so the sub-target is kept
            // for as long as the items are.
            t->sub_targets.push_back(std::move(sub));
        }
        t->items = t->item_copies.data();
        t->item_count = t->item_copies.size();
    }
    if (source.bag) {
        if (auto* engine = rvn_provider::neighbours().engine) {
            t->bag_copy = engine->copy_attribute_bag(source.bag);
            t->bag = t->bag_copy;
        }
    }
    return t;
}

std::shared_ptr<TargetEx> make_target_copy(const Rvn::Target& target) { return TargetEx::from_target(target, true, true); }
// Paths are kept as given here and a QPID is reduced to its pid, where make_target_copy converts
// paths and widens pids to QPIDs.
std::shared_ptr<TargetEx> make_notify_target(const Rvn::Target& target) {
    return TargetEx::from_target(target, false, false);
}
std::shared_ptr<TargetEx> make_process_key_target(const TargetEx& target) {
    return TargetEx::from_target(target, false, true);
}

// out points into owned, so owned must not be changed or moved while out is in use. A null source
// gives a null out, an empty one a pointer to an empty string. The source must not lie inside
// owned, which is cleared first.
void make_wide_copy(const char16_t*& out, std::u16string& owned, const char16_t* source) {
    owned.clear();
    out = nullptr;
    if (!source) return;
    owned = source;
    out = owned.c_str();
}
