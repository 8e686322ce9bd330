/*
 * Implements the file and process objects that carry reputation and attributes. A process owns a
 * file object for its image and falls back on it for attributes, path and stream mutex. Its
 * effective reputation combines its own value with one inherited through change records, and
 * observers are told when that combined value moves. The object's lock covers reputation changes
 * and attribute reads, while a separate semaphore covers the module table; where both are needed,
 * the object's lock is taken first.
 */
#include <atomic>
#include <new>
#include <string_view>
#include <unordered_set>

#include "host/win/time.h"
#include "reputation/provider/model/objects/object_trace.h"
#include "reputation/provider/model/objects/reputation_objects.h"

namespace Rvn {

namespace {

// One switch for the whole program, off at start. propagate_reputation_change reads it for every
// change, so a new setting takes effect from the next one and leaves stored values alone.
std::atomic<bool> recompute_inherited{false};

// The recompute reasons: the inherited reputation is rebuilt from scratch.
bool recomputes(std::int32_t reason) { return reason == 9 || reason == 10 || reason == 12 || reason == 16; }

// Holds the semaphore for one scope, so an exception from a map operation still unlocks it. It
// keeps a reference, so the semaphore must outlive the guard.
struct ModuleTableLock {
    explicit ModuleTableLock(CSemaphore& s) : s(s) { s.Lock(); }
    ~ModuleTableLock() { s.Unlock(); }
    ModuleTableLock(const ModuleTableLock&) = delete;
    ModuleTableLock& operator=(const ModuleTableLock&) = delete;
    CSemaphore& s;
};

std::u16string image_name_of(const char16_t* path) {
    if (!path) return {};
    std::u16string_view p(path);
    // The separator stays in the name: `C:\dir\a.exe` gives `\a.exe`. A path without a backslash
    // gives an empty name.
    std::size_t at = p.rfind(u'\\');
    return at == std::u16string_view::npos ? std::u16string() : std::u16string(p.substr(at));
}

}  // namespace

void set_recompute_inherited_reputation(bool on) { recompute_inherited = on; }
bool recompute_inherited_reputation() { return recompute_inherited.load(); }

// ---- RvnFileObject ----

RvnFileObject::RvnFileObject(const char16_t* path, std::shared_ptr<IRvnIOManager> io, std::uintptr_t native_key,
                             const QPID& actor)
    : RvnBaseObject(path, kObjectFile, actor),
      semaphore_(std::make_shared<CSemaphore>()),
      io_(std::move(io)),
      path_(path ? path : u""),
      native_key_(native_key),
      mutex_(std::make_shared<std::recursive_mutex>()) {
    trace_created();
}

// The copy has its own stream mutex from the start but shares the source's semaphore until
// OnCloned replaces it.
RvnFileObject::RvnFileObject(const RvnFileObject& other)
    : RvnBaseObject(other),
      IRvnFileObject(other),
      semaphore_(other.semaphore_),
      io_(other.io_),
      path_(other.path_),
      native_key_(other.native_key_),
      mutex_(std::make_shared<std::recursive_mutex>()) {}

RvnFileObject::~RvnFileObject() = default;

IRvnBaseObject* RvnFileObject::CloneObject() { return clone_as(*this); }

void RvnFileObject::OnCloned() {
    RvnBaseObject::OnCloned();
    semaphore_ = std::make_shared<CSemaphore>();
}

IRvnFileStream* RvnFileObject::OpenAlternateFileStream() {
    object_trace(6, "alternate stream", GetObjectType(), path_);
    return OpenFileStream();
}

IRvnFileStream* RvnFileObject::OpenFileStream() {
    object_trace(6, "open stream", GetObjectType(), path_);
    if (!io_) return nullptr;
    QPID actor{};
    GetActor(actor);
    // The mutex goes along as a shared_ptr, so a stream that keeps it can outlive this object.
    return io_->OpenSharedStream(path_.c_str(), actor.pid, mutex_);
}

FileNameCacheKey RvnFileObject::name_cache_key() const {
    FileNameCacheKey key;
    // A native key of 0 means there is none, and the path identifies the file instead. The key
    // carries one of the two, not both.
    if (native_key_) {
        key.form = 0;
        key.native_key = native_key_;
    } else {
        key.path = path_;
    }
    return key;
}

std::uint64_t RvnFileObject::data_size() {
    IRvnFileStream* stream = GetFileStream();
    // 0 stands for an empty file as well as for a stream that could not be had.
    return stream ? stream->GetSize() : 0;
}

// ---- RvnProcessObject ----

RvnProcessObject::RvnProcessObject(const QPID& own, const QPID& actor, std::unique_ptr<RvnFileObject> image,
                                   std::shared_ptr<IRvnIOManager> io, std::shared_ptr<IObserverManager> observers,
                                   std::uint32_t creation_flags)
    : RvnBaseObject(image ? image->GetPath() : nullptr, kObjectProcess, actor),
      module_lock_(std::make_shared<CSemaphore>()),
      io_(std::move(io)),
      observers_(std::move(observers)),
      own_(own),
      image_name_(image_name_of(image ? image->GetPath() : nullptr)),
      image_(std::move(image)),
      creation_flags_(creation_flags) {
    // The image parameter has been moved from by now, so code here must use image_. For the same
    // reason image_name_ has to stay declared before image_: members are initialized in
    // declaration order, and the name is read from the parameter.
    RvnItem item;
    item.id = RVN_ITEM_ID_PROCESS_ID;
    item.value.set_uint32(own.pid);
    set_attribute(item, false);
    if (object_trace_on(6)) object_trace(6, "process %u.%llu created", kObjectProcess, image_name_, own.pid,
                                         static_cast<unsigned long long>(own.value));
}

RvnProcessObject::RvnProcessObject(const RvnProcessObject& other)
    : RvnBaseObject(other),
      IRvnProcessObject(other),
      accumulated_(other.accumulated_.load()),
      module_lock_(std::make_shared<CSemaphore>()),
      io_(other.io_),
      observers_(other.observers_),
      own_(other.own_),
      image_name_(other.image_name_),
      inherited_(other.inherited_.load()),
      creation_flags_(other.creation_flags_) {
    {
        // The lock is the source's, not the new one made above, because it is the source's table
        // that other threads may be changing during the copy.
        ModuleTableLock guard(*other.module_lock_);
        modules_ = other.modules_;
    }
    if (other.image_) {
        // The image is cloned, not shared, so the two processes don't close each other's image
        // stream. Ownership leaves copy once the cast has succeeded; otherwise copy deletes the
        // clone and image_ stays null.
        std::unique_ptr<IRvnBaseObject> copy(other.image_->Clone());
        if (auto* file = dynamic_cast<RvnFileObject*>(copy.get())) {
            copy.release();
            image_.reset(file);
        }
    }
    object_trace(6, "process cloned", kObjectProcess, image_name_);
}

RvnProcessObject::~RvnProcessObject() {
    object_trace(6, "process destroyed", kObjectProcess, image_name_);
    CloseFileStream();
}

QPID& RvnProcessObject::GetQpid(QPID& out) {
    out = own_;
    return out;
}

void RvnProcessObject::CloseFileStream() {
    RvnBaseObject::CloseFileStream();
    if (image_) image_->CloseFileStream();
}

RvnObjectReputation RvnProcessObject::GetEffectiveReputation() { return min_reputation(own_reputation(), inherited_.load()); }

std::uint32_t RvnProcessObject::SetReputation(std::uint32_t reputation) {
    apply_own_reputation(reputation);
    return 0;
}

namespace {

// A change record of the module's own rules: one scanner entry, the time of now.
void fill_record(ReputationChangeRecord& record, std::int32_t reason, RvnObjectReputation reputation) {
    record.reason = reason;
    ScannerIDReputationItem entry{kLocalRulesScannerId, reputation};
    record.scanners.assign(&entry, 1);
    record.reputation = reputation;
    GetSystemTimeAsFileTime(&record.time);
}

}  // namespace

namespace {
// Depth per thread, so quiet scopes can nest: two open guards make 2, and after the inner one ends
// the 1 left still silences changes. Other threads go on notifying. A guard must be destroyed on
// the thread that created it, or both counts go wrong.
thread_local int t_quiet_depth = 0;
}  // namespace

QuietReputationChanges::QuietReputationChanges() { ++t_quiet_depth; }
QuietReputationChanges::~QuietReputationChanges() { --t_quiet_depth; }
bool QuietReputationChanges::active() { return t_quiet_depth > 0; }

void RvnProcessObject::notify(const ReputationChangeRecord& record) {
    if (!observers_ || QuietReputationChanges::active()) return;
    Target target;
    // The target carries the address of this local copy, so the identifier is valid during the
    // call below and no longer. An observer that needs the id later must copy the QPID itself.
    QPID key = own_;
    target.kind = kTargetQpid;
    target.identifier = reinterpret_cast<std::uintptr_t>(&key);
    observers_->NotifyReputationChange(&target, &record);
}

// The record gets the low 16 bits while store_reputation gets the full value: 0x10004 is reported
// as 4. Observers hear nothing when the inherited value decides the effective reputation both
// before and after.
void RvnProcessObject::apply_own_reputation(std::uint32_t reputation) {
    ReputationChangeRecord record;
    fill_record(record, 4, static_cast<RvnObjectReputation>(reputation & 0xFFFF));
    std::unique_lock guard(lock());
    RvnObjectReputation old = GetEffectiveReputation();
    store_reputation(reputation);
    // The guard is still held here, so observers run under this object's exclusive lock.
    if (old != GetEffectiveReputation()) notify(record);
}

// Folds a change into the inherited reputation in one of three ways and answers whether the
// effective reputation moved. With the switch off, the change is merged into inherited_ alone.
// With it on, a recompute reason rebuilds inherited_, and any other reason is also remembered in
// accumulated_.
bool RvnProcessObject::propagate_reputation_change(const ReputationChangeRecord& record) {
    RvnObjectReputation r = static_cast<RvnObjectReputation>(record.reputation & 0xFFFF);
    std::unique_lock guard(lock());
    if (object_trace_on(6)) object_trace(6, "inherited %u, change to %u", kObjectProcess, image_name_,
                                         unsigned{inherited_.load()}, unsigned{r});
    RvnObjectReputation old = GetEffectiveReputation();
    if (!recompute_inherited_reputation()) {
        inherited_ = min_reputation(inherited_.load(), r);
    } else if (recomputes(record.reason)) {
        ModuleTableLock modules(*module_lock_);
        // The rebuild starts from accumulated_ and ignores the old inherited_, which is how an
        // earlier low value can be lifted. If min_reputation picks the smaller, an old inherited
        // value of 10 with accumulated 50, change 40 and one module at 30 becomes 30.
        auto inherited = static_cast<RvnObjectReputation>(accumulated_.load());
        inherited = min_reputation(inherited, r);
        for (const auto& [path, reputation] : modules_) inherited = min_reputation(inherited, reputation);
        inherited_ = inherited;
    } else {
        // Keeping the change in accumulated_ makes it survive a later rebuild. The load and the
        // store are separate steps, which the exclusive lock joins into one for callers of this
        // method.
        auto accumulated = min_reputation(static_cast<RvnObjectReputation>(accumulated_.load()), r);
        accumulated_ = accumulated;
        inherited_ = min_reputation(inherited_.load(), accumulated);
    }
    if (object_trace_on(6)) object_trace(6, "inherited now %u", kObjectProcess, image_name_, unsigned{inherited_.load()});
    bool changed = old != GetEffectiveReputation();
    if (changed) notify(record);
    return changed;
}

std::uint32_t RvnProcessObject::GetAttribute(RvnItem& item) {
    std::shared_lock guard(lock());
    std::uint32_t found = get_attribute(item);
    if (found == kObjectDone) return found;
    // The process's own value wins, and the image is asked when the process has none.
    // GetAttributes merges by the same precedence.
    return image_ ? image_->GetAttribute(item) : kObjectAbsent;
}

std::uint32_t RvnProcessObject::GetAttributes(std::uint64_t& count, RvnItem*& array) {
    std::shared_lock guard(lock());
    std::uint64_t own_count = 0, image_count = 0;
    RvnItem* own = nullptr;
    RvnItem* image = nullptr;
    // Holds references to the two pointers, not copies, so it frees whatever the exports below put
    // there, on early returns too. It must therefore stay declared after both pointers.
    struct Release {
        RvnItem*& a;
        RvnItem*& b;
        ~Release() {
            ComplexItemArray::release(a);
            ComplexItemArray::release(b);
        }
    } release{own, image};
    if (export_attributes(own_count, own) != kObjectDone) return kObjectNoMemory;
    if (image_ && image_->GetAttributes(image_count, image) != kObjectDone) return kObjectNoMemory;
    // The caller's previous array goes; its pointer never dangles.
    if (array) {
        // Done after both exports have succeeded, so their failures leave the caller's array as it
        // was. If the merge then runs out of memory, the caller is left with null and 0.
        ComplexItemArray::release(array);
        array = nullptr;
        count = 0;
    }
    std::uint64_t total = own_count + image_count;
    if (total == 0) return kObjectDone;
    RvnItem* merged = nullptr;
    std::uint64_t copied = 0;
    try {
        merged = ComplexItemArray::allocate(total);
        // The ids of the process's own items, used to drop image items they override. With 3 own
        // items, 2 from the image and one id in common, total is 5 and copied ends at 4.
        std::unordered_set<std::uint32_t> ids;
        for (std::uint64_t i = 0; i < own_count; ++i) {
            ids.insert(own[i].id);
            merged[copied++] = own[i];
        }
        for (std::uint64_t i = 0; i < image_count; ++i)
            if (!ids.count(image[i].id)) merged[copied++] = image[i];
    } catch (const std::bad_alloc&) {
        ComplexItemArray::release(merged);
        return kObjectNoMemory;
    }
    count = copied;  // the block's count word still says total, which its releaser destroys
    array = merged;
    return kObjectDone;
}

IRvnBaseObject* RvnProcessObject::CloneObject() { return clone_as(*this); }

IRvnFileStream* RvnProcessObject::OpenAlternateFileStream() {
    object_trace(6, "alternate stream", kObjectProcess, image_name_);
    if (!io_ || !image_) return nullptr;
    return io_->OpenStream(image_->GetPath(), own_.pid);
}

IRvnFileStream* RvnProcessObject::OpenFileStream() {
    object_trace(6, "open stream", kObjectProcess, image_name_);
    if (!io_ || !image_) return nullptr;
    // Passes the image's mutex, where the alternate stream above is opened without one. The pid is
    // the process's own, not the actor's as for a file object.
    return io_->OpenSharedStream(image_->GetPath(), own_.pid, image_->stream_mutex());
}

bool RvnProcessObject::has_module(const std::u16string& path) {
    ModuleTableLock guard(*module_lock_);
    return modules_.count(path) != 0;
}

// Finds and changes the entry under one lock, which calling has_module and then
// set_module_reputation would not do. A reputation of 0 keeps the stored value but still answers
// true, since the module is known.
bool RvnProcessObject::update_module_reputation(const std::u16string& path, RvnObjectReputation reputation) {
    ModuleTableLock guard(*module_lock_);
    auto found = modules_.find(path);
    if (found == modules_.end()) return false;
    if (reputation) found->second = reputation;
    return true;
}

void RvnProcessObject::set_module_reputation(const std::u16string& path, RvnObjectReputation reputation) {
    ModuleTableLock guard(*module_lock_);
    // Unlike an update, this adds a missing path and also overwrites with 0.
    modules_.insert_or_assign(path, reputation);
}

bool RvnProcessObject::image_path_is(const char16_t* path) {
    // Compares the characters exactly, so a difference in case alone makes the paths unequal.
    return path && image_ && std::u16string_view(image_->GetPath()) == path;
}

// ---- free operations ----

bool apply_reputation_change(IRvnBaseObject& object, const ReputationChangeRecord& record) {
    // Processes must be tested first: they also pass the RvnBaseObject cast below, which would
    // store the value as their own reputation and skip inheritance and observers. No lock is taken
    // here because the method takes it itself.
    if (auto* process = dynamic_cast<RvnProcessObject*>(&object)) return process->propagate_reputation_change(record);
    if (auto* base = dynamic_cast<RvnBaseObject*>(&object)) {
        std::unique_lock guard(base->lock());
        return base->store_reputation(record.reputation);
    }
    object.SetReputation(record.reputation);
    // Without a RvnBaseObject there is no old value to compare, so any nonzero low 16 bits count
    // as a change: 0x10000 answers false, 0x10001 true.
    return (record.reputation & 0xFFFF) != 0;
}

void record_module(RvnProcessObject& process, const std::u16string& path, RvnObjectReputation reputation) {
    process.set_module_reputation(path, reputation);
}

bool update_module_reputation(RvnProcessObject& process, const std::u16string& path, RvnObjectReputation reputation) {
    return process.update_module_reputation(path, reputation);
}

}  // namespace Rvn
