// The engine's reputation objects: one per file, URL, IP address, certificate, process,
// hash or content signature being judged. Each has a name, a kind, a 16-bit reputation
// (0 none, 1 to 100), an id-ordered map of typed attributes, the process that acted on
// it, and (files and processes) a file stream opened on first use. One reader/writer lock
// per object guards reputation and attributes.
//
// Result numbers of the attribute operations: 0 done or found, 4 absent, 7 no memory.
// A caller's item that is type-fixed to another type raises the type-check error.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "reputation/engine/values.h"
#include "reputation/provider/base/observer_manager.h"
#include "reputation/provider/base/records.h"
#include "reputation/provider/model/objects/io_manager.h"
#include "reputation/utils/module_paths.h"
#include "reputation/utils/rvn_file_stream.h"

namespace Rvn {

using RvnObjectReputation = std::uint16_t;

enum RvnObjectKind : std::uint64_t {
    kObjectFile = 1,
    kObjectUrl = 2,
    kObjectIp = 3,
    kObjectCertificate = 8,
    kObjectProcess = 9,
    kObjectHash = 11,
    kObjectContentSignature = 12,
};

inline constexpr std::uint32_t kObjectDone = 0;
inline constexpr std::uint32_t kObjectAbsent = 4;
inline constexpr std::uint32_t kObjectNoMemory = 7;

// Ids the objects set or answer beyond the named ones of the values header.
inline constexpr std::uint32_t RVN_ITEM_ID_CERT_HASH = 0x2020A8;
inline constexpr std::uint32_t RVN_ITEM_ID_OBJECT_HASH = 0x2803A4;
inline constexpr std::uint32_t RVN_ITEM_ID_PROCESS_ID = 0x20D0A4;
inline constexpr std::uint32_t RVN_ITEM_ID_CONTENT_SIGNATURE_REPUTATION_ID = 0x40E1A4;
inline constexpr std::uint32_t RVN_ITEM_ID_CONTENT_SIGNATURE_REPUTATION_VERSION = 0x40E2A7;
inline constexpr std::uint32_t RVN_ITEM_ID_CONTENT_SIGNATURE_CONTENT_VERSION = 0x40E3A7;

// The scanner id of the module's own rules in change records.
inline constexpr std::uint32_t kLocalRulesScannerId = 0x1011;

// The list record of SetAttributes.
struct RvnItemList {
    std::uint64_t count = 0;
    const RvnItem* items = nullptr;
};

// Slots 0-14.
class IRvnBaseObject {
public:
    virtual ~IRvnBaseObject() = default;
    // A copy the caller owns (CloneObject).
    virtual IRvnBaseObject* Clone() = 0;
    virtual const char16_t* GetName() = 0;
    virtual void* GetContext() = 0;
    virtual std::uint64_t GetObjectType() = 0;
    // Opens the stream on first use; null when it cannot be opened. The object owns it.
    virtual IRvnFileStream* GetFileStream() = 0;
    // Closes the stream's file; the stream stays the object's.
    virtual void CloseFileStream() = 0;
    // The low 16 bits; 0 changes nothing. Answers 0.
    virtual std::uint32_t SetReputation(std::uint32_t reputation) = 0;
    virtual RvnObjectReputation GetReputation() = 0;
    virtual std::uint32_t SetAttribute(const RvnItem& item) = 0;
    // 0 found (a value is copied into the item; none leaves it as it was), 4 absent.
    virtual std::uint32_t GetAttribute(RvnItem& item) = 0;
    // A new counted array of every attribute (local reputation first) that the caller
    // releases with ComplexItemArray::release; a previous array passed in is released
    // first. 0, or 7 with the outputs unchanged.
    virtual std::uint32_t GetAttributes(std::uint64_t& count, RvnItem*& array) = 0;
    virtual std::uint32_t GetConnectivityClass() = 0;
    virtual void SetConnectivityClass(std::uint32_t value) = 0;
    virtual std::uint32_t SetAttributes(const RvnItemList& list) = 0;
};

// Slots 15-23.
class IRvnBaseObjectEx : public IRvnBaseObject {
public:
    virtual IRvnFileStream* GetFileStreamEx() = 0;
    // An item without a value removes the attribute when `remove_if_empty` is set.
    virtual std::uint32_t SetAttributeEx(const RvnItem& item, bool remove_if_empty) = 0;
    virtual QPID& GetActor(QPID& out) = 0;
    virtual void ResetActor() = 0;
    virtual IRvnBaseObject* CloneObject() = 0;
    // Run on a copy right after its copy construction.
    virtual void OnCloned() = 0;
    virtual IRvnFileStream* OpenAlternateFileStream() = 0;
    virtual IRvnFileStream* OpenFileStream() = 0;
    virtual RvnObjectReputation GetEffectiveReputation() = 0;
};

class IRvnCertificateObject {
public:
    virtual ~IRvnCertificateObject() = default;
};

class IRvnFileObject {
public:
    virtual ~IRvnFileObject() = default;
    virtual const char16_t* GetPath() = 0;
};

class IRvnProcessObject {
public:
    virtual ~IRvnProcessObject() = default;
    virtual const char16_t* GetImageName() = 0;
    virtual QPID& GetQpid(QPID& out) = 0;
    virtual IRvnFileObject* GetImageFileObject() = 0;
    virtual IRvnBaseObject* GetImageObject() = 0;
};

class RvnBaseObject : public IRvnBaseObjectEx {
public:
    // Names of kinds other than file, process and content signature are upper-cased.
    // Throws std::bad_alloc.
    RvnBaseObject(const char16_t* name, std::uint64_t kind, const QPID& actor);
    ~RvnBaseObject() override;
    RvnBaseObject& operator=(const RvnBaseObject&) = delete;

    IRvnBaseObject* Clone() override { return CloneObject(); }
    const char16_t* GetName() override { return name_.c_str(); }
    void* GetContext() override { return context_; }
    std::uint64_t GetObjectType() override { return kind_; }
    IRvnFileStream* GetFileStream() override;
    void CloseFileStream() override;
    std::uint32_t SetReputation(std::uint32_t reputation) override;
    RvnObjectReputation GetReputation() override;
    std::uint32_t SetAttribute(const RvnItem& item) override;
    std::uint32_t GetAttribute(RvnItem& item) override;
    std::uint32_t GetAttributes(std::uint64_t& count, RvnItem*& array) override;
    std::uint32_t GetConnectivityClass() override { return connectivity_; }
    void SetConnectivityClass(std::uint32_t value) override { connectivity_ = value; }
    std::uint32_t SetAttributes(const RvnItemList& list) override;

    IRvnFileStream* GetFileStreamEx() override { return GetFileStream(); }
    std::uint32_t SetAttributeEx(const RvnItem& item, bool remove_if_empty) override;
    QPID& GetActor(QPID& out) override;
    void ResetActor() override;
    IRvnBaseObject* CloneObject() override;
    void OnCloned() override;
    IRvnFileStream* OpenAlternateFileStream() override { return nullptr; }
    IRvnFileStream* OpenFileStream() override { return nullptr; }
    RvnObjectReputation GetEffectiveReputation() override { return reputation_.load(std::memory_order_relaxed); }
    RvnObjectReputation own_reputation() const { return reputation_.load(std::memory_order_relaxed); }

    // The object's lock: shared to read reputation and attributes, exclusive to change them.
    std::shared_mutex& lock() const { return *lock_; }
    // With the lock held (or while the object is not yet shared): the operations behind
    // the slots.
    void set_attribute(const RvnItem& item, bool remove_if_empty);
    std::uint32_t get_attribute(RvnItem& item);
    std::uint32_t export_attributes(std::uint64_t& count, RvnItem*& array);
    // Stores the low 16 bits unless they are 0; true when the reputation changed.
    bool store_reputation(std::uint32_t reputation);
    // Puts back a reputation read earlier exactly, 0 included (a dry run's write-back),
    // under the exclusive lock; a process's own reputation, announced to nobody.
    void restore_reputation(RvnObjectReputation reputation);
    // State bits of the engine (bit 3 evaluated once, bit 4 modules examined), under the lock.
    std::uint32_t& state_bits() { return state_bits_; }
    // The error of the last failed stream open (0 when it opened or was not tried).
    std::uint32_t file_stream_status() const { return stream_status_; }
    void set_context(void* context) { context_ = context; }

    // The object's file type mask: its non-zero attribute (of another type: the type-check
    // error), else taken from the file's content under the stream's mutex, stored, and the
    // stream closed; false for no file, an empty one, or content the classifier refuses.
    static bool get_file_type_mask(IRvnBaseObject& object, std::uint64_t& mask);

    // The four parts of the system's version (major, minor, build, revision); zeros when
    // unreadable. Read once.
    static const std::uint16_t* os_version();

protected:
    // Copy construction for clones: shares the source's lock and borrows its stream until
    // OnCloned gives the copy its own.
    RvnBaseObject(const RvnBaseObject& other);
    // Builds the copy under the source's shared lock and runs its OnCloned; the caller
    // owns it. T's copy constructor must be reachable from here (a friend).
    template <class T>
    IRvnBaseObject* clone_as(const T& self) {
        std::shared_lock guard(*lock_);
        std::unique_ptr<T> copy(new T(self));
        copy->OnCloned();
        return copy.release();
    }
    void set_actor_attribute();
    void trace_created() const;

private:
    std::shared_ptr<std::shared_mutex> lock_;
    // Changed under the exclusive lock; read without it too (the effective reputation).
    std::atomic<RvnObjectReputation> reputation_{0};
    std::u16string name_;
    void* context_ = nullptr;
    std::uint64_t kind_;
    QPID actor_{};
    std::map<std::uint32_t, RvnItem> attributes_;
    std::uint32_t connectivity_ = 2;
    // Set under the exclusive lock, read by CloseFileStream without it.
    std::atomic<IRvnFileStream*> stream_{nullptr};
    bool stream_borrowed_ = false;
    std::uint32_t stream_status_ = 0;
    std::uint32_t state_bits_ = 0;
};

class RvnUrlObject final : public RvnBaseObject {
public:
    explicit RvnUrlObject(const char16_t* url);
    IRvnBaseObject* CloneObject() override;

private:
    RvnUrlObject(const RvnUrlObject&) = default;
    friend class RvnBaseObject;
};

// The 20-byte address record: IPv6 bytes 0-15, IPv4 bytes 16-19 (IPv4 when non-zero).
class RvnIpObject final : public RvnBaseObject {
public:
    explicit RvnIpObject(const std::uint8_t* record);
    IRvnBaseObject* CloneObject() override;

private:
    RvnIpObject(const RvnIpObject&) = default;
    friend class RvnBaseObject;
};

class RvnCertificateObject final : public RvnBaseObject, public IRvnCertificateObject {
public:
    // The certificate's 20-byte hash, or null.
    explicit RvnCertificateObject(const std::uint8_t* hash20);
    IRvnBaseObject* CloneObject() override;

private:
    RvnCertificateObject(const RvnCertificateObject&) = default;
    friend class RvnBaseObject;
};

// The hash record: {u32 type (0 MD5, 1 SHA-1, 2 SHA-256); pointer to the bytes}.
struct RvnHashRecord {
    std::uint32_t type = 0;
    const std::uint8_t* bytes = nullptr;
};

class RvnHashObject final : public RvnBaseObject {
public:
    explicit RvnHashObject(const RvnHashRecord& record);
    // RVN_ITEM_ID_OBJECT_HASH asks for the hash under its real id.
    std::uint32_t GetAttribute(RvnItem& item) override;
    IRvnBaseObject* CloneObject() override;
    std::uint32_t hash_id() const { return hash_id_; }

private:
    RvnHashObject(const RvnHashObject&) = default;
    friend class RvnBaseObject;
    std::uint32_t hash_id_ = 0;
};

// A version record: its four 16-bit parts at bytes 8, 10, 12, 14.
struct RvnVersionRecord {
    std::uint8_t reserved[8] = {};
    std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
};
static_assert(sizeof(RvnVersionRecord) == 16);

struct RvnContentSignatureRecord {
    const char* name = nullptr;  // UTF-8
    std::uint32_t reputation_id = 0;
    std::uint32_t reserved = 0;
    RvnVersionRecord reputation_version;
    RvnVersionRecord content_version;
};
static_assert(sizeof(RvnContentSignatureRecord) == 48);

class RvnContentSignatureObject final : public RvnBaseObject {
public:
    explicit RvnContentSignatureObject(const RvnContentSignatureRecord& record);
    IRvnBaseObject* CloneObject() override;

private:
    RvnContentSignatureObject(const RvnContentSignatureObject&) = default;
    friend class RvnBaseObject;
};

// The name-cache key of a file: the sensor's native key (form 0) when there is one,
// else the path (form 1).
struct FileNameCacheKey {
    std::uint32_t form = 1;
    std::uintptr_t native_key = 0;
    std::u16string path;
};

class RvnFileObject : public RvnBaseObject, public IRvnFileObject {
public:
    // The path is kept as given (also as the name). `native_key`: the sensor's file key
    // (0 none). The stream opens as the actor's process.
    RvnFileObject(const char16_t* path, std::shared_ptr<IRvnIOManager> io, std::uintptr_t native_key,
                  const QPID& actor);
    ~RvnFileObject() override;

    const char16_t* GetPath() override { return path_.c_str(); }
    IRvnBaseObject* CloneObject() override;
    void OnCloned() override;
    IRvnFileStream* OpenAlternateFileStream() override;
    IRvnFileStream* OpenFileStream() override;

    FileNameCacheKey name_cache_key() const;
    // The object's recursive mutex, which no operation here takes: users that share the
    // object's stream hold it around their use (a stream may keep it alive).
    const std::shared_ptr<std::recursive_mutex>& stream_mutex() const { return mutex_; }
    std::uintptr_t native_key() const { return native_key_; }
    const std::shared_ptr<IRvnIOManager>& io_manager() const { return io_; }
    // The file's size as its stream reports it; 0 without a stream.
    std::uint64_t data_size();

protected:
    RvnFileObject(const RvnFileObject& other);
    friend class RvnBaseObject;

private:
    std::shared_ptr<CSemaphore> semaphore_;
    std::shared_ptr<IRvnIOManager> io_;
    std::u16string path_;
    std::uintptr_t native_key_ = 0;
    std::shared_ptr<std::recursive_mutex> mutex_;
};

// Whether the inherited reputation of processes is rebuilt from their module table and
// accumulated value (the engine configuration's setting 107; off until it says).
void set_recompute_inherited_reputation(bool on);
bool recompute_inherited_reputation();

// While one lives on a thread, process objects change their reputation there without
// telling their observers: a rule's trial run, whose every change is put back, must not be
// heard as a verdict.
class QuietReputationChanges {
public:
    QuietReputationChanges();
    ~QuietReputationChanges();
    QuietReputationChanges(const QuietReputationChanges&) = delete;
    QuietReputationChanges& operator=(const QuietReputationChanges&) = delete;
    static bool active();
};

class RvnProcessObject : public RvnBaseObject, public IRvnProcessObject {
public:
    // Owns the image file object (required by the engine; a missing one answers null and
    // absent). The name is the image path.
    RvnProcessObject(const QPID& own, const QPID& actor, std::unique_ptr<RvnFileObject> image,
                     std::shared_ptr<IRvnIOManager> io, std::shared_ptr<IObserverManager> observers,
                     std::uint32_t creation_flags);
    ~RvnProcessObject() override;

    const char16_t* GetImageName() override { return image_name_.c_str(); }
    QPID& GetQpid(QPID& out) override;
    IRvnFileObject* GetImageFileObject() override { return image_.get(); }
    IRvnBaseObject* GetImageObject() override { return image_.get(); }

    void CloseFileStream() override;
    std::uint32_t SetReputation(std::uint32_t reputation) override;
    std::uint32_t GetAttribute(RvnItem& item) override;
    std::uint32_t GetAttributes(std::uint64_t& count, RvnItem*& array) override;
    IRvnBaseObject* CloneObject() override;
    IRvnFileStream* OpenAlternateFileStream() override;
    IRvnFileStream* OpenFileStream() override;
    // The lower non-zero of the own and the inherited reputation.
    RvnObjectReputation GetEffectiveReputation() override;

    // Stores the own reputation and notifies the observers when the effective one changed.
    void apply_own_reputation(std::uint32_t reputation);
    // Applies a change record to the inherited reputation; true when the effective one changed.
    bool propagate_reputation_change(const ReputationChangeRecord& record);

    // The module reputation table (module or image path -> reputation), its own lock.
    bool has_module(const std::u16string& path);
    // Stores a non-zero reputation of a listed path; true when the path is listed.
    bool update_module_reputation(const std::u16string& path, RvnObjectReputation reputation);
    void set_module_reputation(const std::u16string& path, RvnObjectReputation reputation);

    // True when `path` is this process's image path.
    bool image_path_is(const char16_t* path);
    const QPID& qpid() const { return own_; }
    RvnFileObject* image() const { return image_.get(); }
    std::uint32_t creation_flags() const { return creation_flags_; }
    // The engine worker writes the accumulated reputation directly.
    void set_accumulated_reputation(RvnObjectReputation value) { accumulated_ = value; }
    RvnObjectReputation accumulated_reputation() const { return static_cast<RvnObjectReputation>(accumulated_.load()); }
    RvnObjectReputation inherited_reputation() const { return inherited_.load(); }
    const std::shared_ptr<IObserverManager>& observers() const { return observers_; }

protected:
    RvnProcessObject(const RvnProcessObject& other);
    friend class RvnBaseObject;

private:
    void notify(const ReputationChangeRecord& record);

    std::atomic<std::uint64_t> accumulated_{0};
    std::shared_ptr<CSemaphore> module_lock_;
    std::unordered_map<std::u16string, RvnObjectReputation> modules_;
    std::shared_ptr<IRvnIOManager> io_;
    std::shared_ptr<IObserverManager> observers_;
    QPID own_{};
    std::u16string image_name_;
    std::unique_ptr<RvnFileObject> image_;
    std::atomic<RvnObjectReputation> inherited_{0};
    std::uint32_t creation_flags_ = 0;
};

// The lower non-zero of two reputations (0 is none).
constexpr RvnObjectReputation min_reputation(RvnObjectReputation a, RvnObjectReputation b) {
    return a == 0 ? b : b == 0 ? a : (a < b ? a : b);
}

// Applies a change record's reputation: a process takes it into its inherited reputation
// (and notifies its observers), any other object as its reputation. True when applied.
bool apply_reputation_change(IRvnBaseObject& object, const ReputationChangeRecord& record);
// Inserts or overwrites a module of a process.
void record_module(RvnProcessObject& process, const std::u16string& path, RvnObjectReputation reputation);
bool update_module_reputation(RvnProcessObject& process, const std::u16string& path, RvnObjectReputation reputation);

// Texts of the constructors and traces.
std::u16string format_ip_address(const std::uint8_t* record);
std::string format_version_text(const RvnVersionRecord& record);
// A provider target as text for traces ("<undefined>" when it cannot be rendered).
std::u16string target_to_text(const Target* target);

}  // namespace Rvn
