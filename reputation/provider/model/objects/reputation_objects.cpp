/*
 * Builds the objects that reputation is attached to and keeps their name, attributes, reputation
 * and lazily opened stream consistent between threads. Constructors turn a raw record into a name
 * and then store typed attributes through the base. The public attribute and reputation calls take
 * the object's lock and pass the work to set_attribute, get_attribute, export_attributes and
 * store_reputation, which take no lock themselves, so code already holding it must call those.
 * Cloning copies under the source's shared lock, and OnCloned then gives the copy its own stream
 * and lock. The rest renders addresses, versions and provider targets as text.
 */
#include "reputation/provider/model/objects/reputation_objects.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "host/paths/shell.h"
#include "host/resources/resources.h"
#include "host/resources/version.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/provider/model/objects/object_trace.h"

namespace Rvn {

namespace {

// Kinds whose names stay exactly as given; the base constructor upper-cases the others, so two
// spellings of one URL that differ in case get the same name.
bool keeps_case(std::uint64_t kind) {
    return kind == kObjectFile || kind == kObjectProcess || kind == kObjectContentSignature;
}

// Two lower-case digits per byte, high half first: 0x3F gives "3f". Object names built from this
// end up upper-case through the base constructor, while target_to_text keeps them lower-case.
std::string hex_text(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

std::u16string widen(std::string_view narrow) { return host::text::to_utf16(narrow); }

// Reads the product version from the version resource of the system's kernel32.dll. Answers 1 with
// all four parts written, or 0 with the parts untouched.
std::uint16_t read_os_version(std::uint16_t parts[4]) {
    char16_t folder[260] = {};
    UINT n = GetSystemDirectoryW(reinterpret_cast<LPWSTR>(folder), 260);
    // A result of 260 or more is the size the call would have needed, not a length written, so the
    // buffer holds no usable path then.
    if (n == 0 || n >= 260) return 0;
    std::u16string path = std::u16string(folder, n) + u"\\kernel32.dll";
    if (path.size() >= 260) return 0;
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(reinterpret_cast<LPCWSTR>(path.c_str()), &handle);
    if (size == 0) return 0;
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[size]);
    if (!GetFileVersionInfoW(reinterpret_cast<LPCWSTR>(path.c_str()), 0, size, block.get())) return 0;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.get(), reinterpret_cast<LPCWSTR>(u"\\"), &value, &length) || !value ||
        length < sizeof(VS_FIXEDFILEINFO))
        return 0;
    // The value points into block, so the parts are copied out before block is freed on return.
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Each 32-bit half packs two parts, the higher one first: 0x000A0000 gives 10 and 0, and
    // 0x4A610001 gives 19041 and 1.
    parts[0] = static_cast<std::uint16_t>(fixed->dwProductVersionMS >> 16);
    parts[1] = static_cast<std::uint16_t>(fixed->dwProductVersionMS & 0xFFFF);
    parts[2] = static_cast<std::uint16_t>(fixed->dwProductVersionLS >> 16);
    parts[3] = static_cast<std::uint16_t>(fixed->dwProductVersionLS & 0xFFFF);
    return 1;
}

}  // namespace

// ---- RvnBaseObject ----

const std::uint16_t* RvnBaseObject::os_version() {
    // The function-local static runs its constructor once, even when several threads arrive
    // together. A failed read is kept as zeros and not tried again.
    static const struct Version {
        std::uint16_t parts[4] = {0, 0, 0, 0};
        Version() {
            try {
                if (!read_os_version(parts)) std::memset(parts, 0, sizeof parts);
            } catch (...) {
                // Nothing may escape here: an exception would leave the static uninitialised,
                // reach the object constructor that asked, and make the next call read again.
                std::memset(parts, 0, sizeof parts);
            }
        }
    } version;
    return version.parts;
}

// Uses set_attribute without the lock because no other thread can see the object yet. A null name
// leaves the name empty and stores no name attribute, whereas an empty string does store one.
RvnBaseObject::RvnBaseObject(const char16_t* name, std::uint64_t kind, const QPID& actor)
    : lock_(std::make_shared<std::shared_mutex>()), kind_(kind), actor_(actor) {
    set_actor_attribute();
    if (name) {
        name_ = keeps_case(kind) ? std::u16string(name) : host::text::to_upper(name);
        RvnItem item;
        item.id = RVN_ITEM_ID_NAME;
        try {
            item.value.set_wstring(name_.c_str());  // too long: stored without a value
        } catch (const std::bad_alloc&) {
            // When memory runs out the attribute is still stored, but without a value, so a lookup
            // finds it and leaves the caller's item as it was.
            item.value.clear();
        }
        set_attribute(item, false);
    }
    const std::uint16_t* v = os_version();
    if (v[0] || v[1] || v[2] || v[3]) {
        RvnItem item;
        item.id = RVN_ITEM_ID_VERSION_OS;
        // Major goes into the high 32 bits and minor into the low ones: version 10.0 is stored as
        // 0xA00000000. Build and revision are not part of this attribute.
        item.value.set_uint64(std::uint64_t{v[0]} << 32 | v[1]);
        set_attribute(item, false);
    }
}

// The result is not yet independent: it shares the source's lock and points at the source's
// stream. stream_borrowed_ records that, and OnCloned must run before the copy is handed out.
RvnBaseObject::RvnBaseObject(const RvnBaseObject& other)
    : IRvnBaseObjectEx(other),
      lock_(other.lock_),
      reputation_(other.reputation_.load()),
      name_(other.name_),
      context_(other.context_),
      kind_(other.kind_),
      actor_(other.actor_),
      attributes_(other.attributes_),
      connectivity_(other.connectivity_),
      stream_(other.stream_.load()),
      stream_borrowed_(other.stream_.load() != nullptr),
      stream_status_(other.stream_status_),
      state_bits_(other.state_bits_) {}

RvnBaseObject::~RvnBaseObject() {
    object_trace(6, "object destroyed", kind_, name_);
    // A stream still marked as borrowed belongs to the clone's source, so deleting it here would
    // free it twice.
    if (!stream_borrowed_) delete stream_.load();
}

void RvnBaseObject::trace_created() const { object_trace(6, "object created", kind_, name_); }

void RvnBaseObject::set_actor_attribute() {
    // An actor with neither pid nor value means no actor is known, and no attribute is stored for
    // it.
    if (!actor_.pid && !actor_.value) return;
    RvnItem item;
    item.id = RVN_ITEM_ID_ACTOR_PROCESS_ID;
    item.value.set_uint32(actor_.pid);
    set_attribute(item, false);
}

// Takes the exclusive lock even when the stream exists, since the check and the opening must be
// one step or two threads could each open one. OpenFileStream runs with the lock held, so an
// override must not take this object's lock again. After a failure the pointer stays null and the
// next call tries again.
IRvnFileStream* RvnBaseObject::GetFileStream() {
    std::unique_lock guard(*lock_);
    if (!stream_.load()) {
        IRvnFileStream* opened = OpenFileStream();
        // The error code is read straight after the open, before another call can overwrite it.
        stream_status_ = opened ? 0 : GetLastError();
        stream_ = opened;
    }
    return stream_.load();
}

// Works without the lock: once set, the pointer stays the same until the object is destroyed, and
// the atomic load sees either null or the finished stream.
void RvnBaseObject::CloseFileStream() {
    if (IRvnFileStream* stream = stream_.load()) stream->Close();
}

bool RvnBaseObject::store_reputation(std::uint32_t reputation) {
    // The cut to 16 bits comes before the zero test: 0x10032 stores 50, while 0x10000 becomes 0
    // and changes nothing.
    auto value = static_cast<RvnObjectReputation>(reputation & 0xFFFF);
    if (value == 0) return false;
    // exchange hands back the old value, so storing the same reputation twice reports a change
    // just the first time.
    bool changed = value != reputation_.exchange(value);
    if (object_trace_on(4)) object_trace(4, "reputation %u", kind_, name_, unsigned{value});
    return changed;
}

// Unlike store_reputation this accepts 0, which is how an object gets back to having no
// reputation.
void RvnBaseObject::restore_reputation(RvnObjectReputation reputation) {
    std::unique_lock guard(*lock_);
    reputation_ = reputation;
    if (object_trace_on(4)) object_trace(4, "reputation restored to %u", kind_, name_, unsigned{reputation});
}

std::uint32_t RvnBaseObject::SetReputation(std::uint32_t reputation) {
    std::unique_lock guard(*lock_);
    store_reputation(reputation);
    return 0;
}

RvnObjectReputation RvnBaseObject::GetReputation() {
    std::shared_lock guard(*lock_);
    // The call is virtual, so a kind that combines several reputations answers with the combined
    // one rather than the stored one.
    return GetEffectiveReputation();
}

std::uint32_t RvnBaseObject::SetAttribute(const RvnItem& item) {
    std::unique_lock guard(*lock_);
    set_attribute(item, false);
    return 0;
}

std::uint32_t RvnBaseObject::SetAttributeEx(const RvnItem& item, bool remove_if_empty) {
    std::unique_lock guard(*lock_);
    set_attribute(item, remove_if_empty);
    return 0;
}

std::uint32_t RvnBaseObject::SetAttributes(const RvnItemList& list) {
    if (!list.items) return 0;
    // One lock spans the whole list, so readers do not see it half applied. If an item throws,
    // those before it stay stored.
    std::unique_lock guard(*lock_);
    for (std::uint64_t i = 0; i < list.count; ++i) set_attribute(list.items[i], false);
    return 0;
}

std::uint32_t RvnBaseObject::GetAttribute(RvnItem& item) {
    std::shared_lock guard(*lock_);
    return get_attribute(item);
}

std::uint32_t RvnBaseObject::GetAttributes(std::uint64_t& count, RvnItem*& array) {
    std::shared_lock guard(*lock_);
    return export_attributes(count, array);
}

void RvnBaseObject::set_attribute(const RvnItem& item, bool remove_if_empty) {
    // The local reputation is computed from the object when asked for. Keeping it out of the map
    // stops a stale copy from shadowing it and stops export_attributes from listing it twice.
    if (item.id == RVN_ITEM_ID_LOCAL_REPUTATION) return;
    // Without remove_if_empty, an item that has no value is stored as present but empty, which is
    // different from absent.
    if (remove_if_empty && !item.value.has_value) {
        if (attributes_.erase(item.id) && object_trace_on(5))
            object_trace(5, "attribute 0x%X removed", kind_, name_, item.id);
        return;
    }
    RvnItem copy(item);  // the deep copy first: a failure leaves the map as it was
    attributes_.insert_or_assign(item.id, std::move(copy));
    if (object_trace_on(5)) object_trace(5, "attribute 0x%X stored", kind_, name_, item.id);
}

// Needs the lock held by the caller. A reputation of 0 counts as absent, so callers never receive
// a local reputation of 0.
std::uint32_t RvnBaseObject::get_attribute(RvnItem& item) {
    if (item.id == RVN_ITEM_ID_LOCAL_REPUTATION) {
        RvnObjectReputation r = GetEffectiveReputation();
        if (r == 0) return kObjectAbsent;
        item.value.set_uint32(r);
        return kObjectDone;
    }
    auto found = attributes_.find(item.id);
    if (found == attributes_.end()) return kObjectAbsent;
    if (found->second.value.has_value) item.value.assign(found->second.value);
    return kObjectDone;
}

// Needs the lock held by the caller, since the count taken first must still match the map while it
// is copied. With three stored attributes and a reputation of 50, the array has four entries.
std::uint32_t RvnBaseObject::export_attributes(std::uint64_t& count, RvnItem*& array) {
    // The caller's previous array goes first; its pointer never dangles.
    if (array) {
        ComplexItemArray::release(array);
        array = nullptr;
        count = 0;
    }
    RvnItem local;
    local.id = RVN_ITEM_ID_LOCAL_REPUTATION;
    bool has_local = get_attribute(local) == kObjectDone;
    std::uint64_t n = attributes_.size() + (has_local ? 1 : 0);
    if (n == 0) return kObjectDone;
    RvnItem* items = nullptr;
    try {
        items = ComplexItemArray::allocate(n);
        std::uint64_t i = 0;
        if (has_local) items[i++] = local;
        for (const auto& [id, entry] : attributes_) {
            items[i].id = id;
            items[i].value.assign(entry.value);
            ++i;
        }
    } catch (const std::bad_alloc&) {
        ComplexItemArray::release(items);
        return kObjectNoMemory;
    }
    // The outputs are set after the copying has succeeded, so a failure never exposes a partly
    // filled array.
    count = n;
    array = items;
    return kObjectDone;
}

QPID& RvnBaseObject::GetActor(QPID& out) {
    out = actor_;
    return out;
}

void RvnBaseObject::ResetActor() { actor_ = QPID{}; }

// clone_as builds exactly the type it is given, so each derived kind overrides this; without the
// override its clone would be a plain RvnBaseObject.
IRvnBaseObject* RvnBaseObject::CloneObject() { return clone_as(*this); }

// Called by clone_as while the source's lock is held shared and the copy still uses that same
// lock. Nothing here may take it, or the thread would wait for itself.
void RvnBaseObject::OnCloned() {
    set_actor_attribute();
    if (stream_borrowed_) {
        IRvnFileStream* source = stream_;
        // The borrowed pointer is dropped before Duplicate runs: if that throws, the copy's
        // destructor finds null and leaves the source's stream alone.
        stream_ = nullptr;
        stream_borrowed_ = false;
        stream_ = source->Duplicate();
    }
    // From here on the two objects lock independently.
    lock_ = std::make_shared<std::shared_mutex>();
}

// Lock order: the stream mutex comes first, and the object's own lock is taken inside it by
// GetFileStream and SetAttribute. Code that holds the object's lock must not call this.
bool RvnBaseObject::get_file_type_mask(IRvnBaseObject& object, std::uint64_t& mask) {
    mask = 0;
    RvnItem item;
    item.id = RVN_ITEM_ID_FILE_TYPE_MASK;
    if (object.GetAttribute(item) == kObjectDone) {
        mask = item.value.get_uint64();
        if (mask != 0) return true;  // a stored 0 is classified again
    }
    // The stream is shared: its users hold the file object's mutex around their use.
    std::shared_ptr<std::recursive_mutex> mutex;
    if (auto* file = dynamic_cast<RvnFileObject*>(&object))
        mutex = file->stream_mutex();
    else if (auto* process = dynamic_cast<RvnProcessObject*>(&object); process && process->image())
        mutex = process->image()->stream_mutex();
    // Stays empty for objects without a stream mutex. Otherwise it is held until return, covering
    // the size check, the reads and the close.
    std::unique_lock<std::recursive_mutex> use;
    if (mutex) use = std::unique_lock(*mutex);
    IRvnFileStream* stream = object.GetFileStream();
    if (!stream || stream->GetSize() == 0) {
        object_trace(2, "no file to classify", object.GetObjectType(), object.GetName() ? object.GetName() : u"");
        return false;
    }
    std::uint64_t found = 0;
    const bool classified = determine_file_type_mask(&found, stream);
    stream->Close();
    if (!classified) {
        object_trace(2, "file not classified", object.GetObjectType(), object.GetName() ? object.GetName() : u"");
        return false;
    }
    // The result is stored for the next caller. A classified mask of 0 is also stored and reported
    // as success, but the early return above does not accept it, so the content is read again next
    // time.
    RvnItem store;
    store.id = RVN_ITEM_ID_FILE_TYPE_MASK;
    store.value.set_uint64(found);
    object.SetAttribute(store);
    mask = found;
    return true;
}

// ---- kinds ----

RvnUrlObject::RvnUrlObject(const char16_t* url) : RvnBaseObject(url, kObjectUrl, QPID{}) { trace_created(); }
IRvnBaseObject* RvnUrlObject::CloneObject() { return clone_as(*this); }

std::u16string format_ip_address(const std::uint8_t* record) {
    if (!record) return {};
    char text[64];
    std::uint32_t v4 = 0;
    // memcpy avoids an unaligned read; the number is just tested against zero, so its byte order
    // does not matter.
    std::memcpy(&v4, record + 16, 4);
    if (v4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", record[16], record[17], record[18], record[19]);
    } else {
        int at = 0;
        for (int g = 0; g < 8; ++g)
            at += std::snprintf(text + at, sizeof text - at, g ? ":%02x%02x" : "%02x%02x", record[2 * g],
                                record[2 * g + 1]);
    }
    return widen(text);
}

RvnIpObject::RvnIpObject(const std::uint8_t* record)
    : RvnBaseObject(record ? format_ip_address(record).c_str() : nullptr, kObjectIp, QPID{}) {
    trace_created();
}
IRvnBaseObject* RvnIpObject::CloneObject() { return clone_as(*this); }

// A null hash gives an empty name and no hash attribute. Otherwise the name is the 40 hex digits,
// upper-cased by the base.
RvnCertificateObject::RvnCertificateObject(const std::uint8_t* hash20)
    : RvnBaseObject(hash20 ? widen(hex_text(hash20, 20)).c_str() : u"", kObjectCertificate, QPID{}) {
    if (hash20) {
        RvnItem item;
        item.id = RVN_ITEM_ID_CERT_HASH;
        try {
            item.value.set_payload(hash20, 20, ATTR_TYPE_BUFFER);
            std::unique_lock guard(lock());
            set_attribute(item, false);
        } catch (const std::bad_alloc&) {
            // no hash attribute
        }
    }
    trace_created();
}
IRvnBaseObject* RvnCertificateObject::CloneObject() { return clone_as(*this); }

namespace {

// An unknown type gives 0 here and 0 from hash_attribute_id, so such a record ends up with an
// empty name and no hash attribute.
std::size_t hash_bytes(std::uint32_t type) { return type == 0 ? 16 : type == 1 ? 20 : type == 2 ? 32 : 0; }

std::uint32_t hash_attribute_id(std::uint32_t type) {
    switch (type) {
    case 0: return RVN_ITEM_ID_FILE_MD5;
    case 1: return RVN_ITEM_ID_FILE_SHA1;
    case 2: return RVN_ITEM_ID_FILE_SHA256;
    default: return 0;
    }
}

}  // namespace

RvnHashObject::RvnHashObject(const RvnHashRecord& record)
    : RvnBaseObject(widen(record.bytes ? hex_text(record.bytes, hash_bytes(record.type)) : std::string()).c_str(),
                    kObjectHash, QPID{}),
      hash_id_(hash_attribute_id(record.type)) {
    if (hash_id_) {
        RvnItem item;
        item.id = hash_id_;
        try {
            // A known type with null bytes still gets its attribute, present but without a value.
            if (record.bytes) item.value.set_payload(record.bytes, hash_bytes(record.type), ATTR_TYPE_BUFFER);
        } catch (const std::bad_alloc&) {
            item.value.clear();
        }
        std::unique_lock guard(lock());
        set_attribute(item, false);
    }
    trace_created();
}

// Rewrites the caller's item: after asking for RVN_ITEM_ID_OBJECT_HASH, item.id holds the real
// hash id, which tells the caller what kind of hash came back.
std::uint32_t RvnHashObject::GetAttribute(RvnItem& item) {
    if (item.id == RVN_ITEM_ID_OBJECT_HASH) {
        item.id = hash_id_;
        // A type the caller had fixed is released first, so that the item can take the type
        // belonging to the real id.
        item.value.type_fixed = 0;
        if (hash_id_) item.value.set_type(item_type(hash_id_));
    }
    return RvnBaseObject::GetAttribute(item);
}

IRvnBaseObject* RvnHashObject::CloneObject() { return clone_as(*this); }

std::string format_version_text(const RvnVersionRecord& r) {
    char text[64];
    if (r.revision)
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", r.major, r.minor, r.build, r.revision);
    else if (r.build)
        std::snprintf(text, sizeof text, "%u.%u.%u", r.major, r.minor, r.build);
    else
        std::snprintf(text, sizeof text, "%u.%u", r.major, r.minor);
    return text;
}

RvnContentSignatureObject::RvnContentSignatureObject(const RvnContentSignatureRecord& record)
    : RvnBaseObject(widen(record.name ? std::string_view(record.name) : std::string_view()).c_str(),
                    kObjectContentSignature, QPID{}) {
    // Fills the item before taking the lock and stores it if it received a value, so a failed text
    // costs that one attribute and not the whole object.
    auto store = [this](std::uint32_t id, auto fill) {
        RvnItem item;
        item.id = id;
        try {
            fill(item.value);
        } catch (const std::bad_alloc&) {
            return;  // a text that cannot be had is not stored
        }
        if (!item.value.has_value) return;
        std::unique_lock guard(lock());
        set_attribute(item, false);
    };
    store(RVN_ITEM_ID_CONTENT_SIGNATURE_REPUTATION_ID, [&](RvnComplexItem& v) { v.set_uint32(record.reputation_id); });
    std::string content = format_version_text(record.content_version);
    std::string reputation = format_version_text(record.reputation_version);
    store(RVN_ITEM_ID_CONTENT_SIGNATURE_CONTENT_VERSION, [&](RvnComplexItem& v) { v.set_string(content.c_str()); });
    store(RVN_ITEM_ID_CONTENT_SIGNATURE_REPUTATION_VERSION, [&](RvnComplexItem& v) { v.set_string(reputation.c_str()); });
    trace_created();
}
IRvnBaseObject* RvnContentSignatureObject::CloneObject() { return clone_as(*this); }

// ---- target_to_text ----

std::u16string target_to_text(const Target* target) {
    static const std::u16string undefined = u"<undefined>";
    if (!target) return undefined;
    const void* id = reinterpret_cast<const void*>(target->identifier);
    char text[64];
    switch (target->kind) {
    case kTargetPid:
        if (!target->identifier) break;
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(target->identifier));
        return widen(text);
    case kTargetQpid: {
        if (!id) break;
        const auto* key = static_cast<const QPID*>(id);
        if (!key->pid && !key->value) break;
        std::snprintf(text, sizeof text, "%u.%llu", key->pid, static_cast<unsigned long long>(key->value));
        return widen(text);
    }
    case kTargetPath:
        if (!id) break;
        return static_cast<const char16_t*>(id);
    case kTargetUrl: {
        if (!id) break;
        // A URL target points to a string pointer, unlike a path target, which points at the
        // characters directly.
        const char16_t* url = *static_cast<const char16_t* const*>(id);
        if (!url) break;
        return url;
    }
    case kTargetIP:
        if (!id) break;
        return format_ip_address(static_cast<const std::uint8_t*>(id));
    case kTargetCert: {
        if (!id) break;
        // Must match the memory layout of the caller's record: two 20-byte hashes, then the name
        // pointer at offset 40.
        struct CertRecord {
            std::uint8_t first[20];
            std::uint8_t second[20];
            const char16_t* name;
            const void* more;
        };
        const auto* r = static_cast<const CertRecord*>(id);
        static const std::uint8_t zero[20] = {};
        // Rendered as first:second:name, so a missing name or an all-zero second hash makes the
        // whole target undefined.
        if (!r->name || std::memcmp(r->second, zero, 20) == 0) break;
        return widen(hex_text(r->first, 20) + ":" + hex_text(r->second, 20) + ":") + r->name;
    }
    case kTargetHash: {
        if (!id) break;
        const auto* r = static_cast<const RvnHashRecord*>(id);
        std::size_t n = hash_bytes(r->type);
        if (!r->bytes || !n) break;
        return widen(hex_text(r->bytes, n));
    }
    default:
        break;
    }
    return undefined;
}

}  // namespace Rvn
