/*
 * Holds what scan programs share: identity, a private copy of the event, the start time, and the
 * end of their life. Construction copies the event, settles the path and puts the bag's attributes
 * on the object. The end goes through retire(), which takes the program out of the table once, or
 * abandon(), which leaves the table alone. The last two functions replace heap arrays that a
 * result owns.
 */
#include "reputation/provider/model/programs/scan_program.h"

#include <cstring>

#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/scan_program_table.h"

namespace {

// Ids are the old count plus one, so the first program gets 1.
std::atomic<std::uint64_t> program_counter{0};

}  // namespace

ProgramClock steady_program_clock() {
    // A steady clock keeps changes of the system time from expiring programs early or late.
    return [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
}

void copy_event_record(EventRecordCopy& out, const Rvn::FullEventRecord& event) {
    static_cast<Rvn::FullEventRecord&>(out) = event;
    out.size = sizeof(Rvn::FullEventRecord);
    out.first_text_copy = event.first_text ? event.first_text : u"";
    out.object_path_copy = event.object_path ? event.object_path : u"";
    // The plain copy above still points at the caller's text, which may not outlive the call, so
    // the pointers move to the owned strings. A null stays null and is not turned into an empty
    // string.
    out.first_text = event.first_text ? out.first_text_copy.c_str() : nullptr;
    out.object_path = event.object_path ? out.object_path_copy.c_str() : nullptr;
}

// The first matching bit wins: kind 4 with operation 0x3 is a launch, not a write. Kind 6 needs a
// mask bit as well, so the constructor, which passes mask 0, gets the default event for it.
std::uint32_t ScanProgram::event_id_of(const Rvn::FullEventRecord& e, std::uint64_t mask) {
    switch (e.object_kind) {
    case 1:
        if (e.operation & 0x1) return kEventFileCreate;
        if (e.operation & 0x4) return kEventFileOpen;
        break;
    case 4:
        if (e.operation & 0x1) return kEventProcessLaunched;
        if (e.operation & 0x800) return kEventProcessDestroyed;
        if (e.operation & 0x2) return kEventProcessWritten;
        break;
    case 6:
        if (e.operation & 0x10) {
            if (mask & 0x80) return 0x2000;
            if (mask & 0x1000000) return 0x2010;
            if (mask & 0x2) return 0x2020;
        }
        break;
    default:
        break;
    }
    return kEventDefault;
}

ScanProgram::ScanProgram(std::shared_ptr<Rvn::IRvnBaseObject> object, const Rvn::FullEventRecord& event,
                         Rvn::IAttributeBag* bag, rvn_provider::IEngineHost* owner, std::u16string key,
                         std::uint32_t event_id, ProgramClock clock)
    : id_(program_counter.fetch_add(1) + 1),
      event_id_(event_id ? event_id : event_id_of(event, 0)),
      identity_(Rvn::qpid_of(event.initiator)),
      key_(std::move(key)),
      owner_(owner),
      object_(std::move(object)),
      clock_(clock ? std::move(clock) : steady_program_clock()) {
    copy_event_record(event_, event);
    const char16_t* name = object_ ? object_->GetName() : nullptr;
    // The object's name goes before the event's path, and the fallback reads the copy made above.
    path_ = name ? name : event_.object_path_copy;
    start_ = clock_();
    sensor_event_ = event.kind == 1;
    attach_attributes(bag);
}

Rvn::QPID ScanProgram::actor_identity() const { return Rvn::qpid_of(event_.initiator); }

void ScanProgram::attach_attributes(Rvn::IAttributeBag* bag) {
    if (!bag || !object_) return;
    const std::uint64_t n = bag->GetCount();
    for (std::uint64_t i = 0; i < n; ++i) {
        Rvn::IAttribute* attribute = bag->GetAttribute(i);
        auto** item = attribute ? static_cast<Rvn::RvnItem**>(attribute->Unwrap()) : nullptr;
        if (item && *item) object_->SetAttribute(**item);
    }
}

// The limit itself is not yet expired: started at 100 with 30 seconds, the program is alive at 130
// and expired at 131.
bool ScanProgram::is_expired(std::uint16_t seconds) { return start_ + seconds < clock_(); }

std::pair<Rvn::IAttributeBag*, bool> ScanProgram::finish_with_history(std::uint32_t* reason, bool) {
    return {nullptr, finish(reason)};
}

void ScanProgram::abandon() {
    if (object_) object_->CloseFileStream();
    // A later retire() finds the flag set and returns before remove_key, so the table entry is
    // left to the caller.
    finished_.store(true);
}

void ScanProgram::retire() {
    if (object_) object_->CloseFileStream();
    // The exchange lets just one of several callers reach the table, while the stream is closed on
    // every call.
    if (finished_.exchange(true)) return;
    if (ScanProgramTable* table = owner_ ? owner_->scan_program_table() : nullptr) table->remove_key(key_, this);
}

// True tells the caller that the program has been retired here.
bool ScanProgram::finish_if_forced(std::uint32_t reason, bool extra) {
    if (!(reason & kFinishStopping) && !extra) return false;
    retire();
    return true;
}

bool ScanProgram::has_sha1(const std::vector<std::uint8_t>& bytes) {
    if (!object_) return false;
    Rvn::RvnItem item;
    item.id = RVN_ITEM_ID_FILE_SHA1;
    if (object_->GetAttribute(item) != 0) return false;
    if (item.value.type != Rvn::ATTR_TYPE_BUFFER || !item.value.has_value) return false;
    // Equal lengths keep the comparison inside both buffers; empty bytes match only an empty
    // stored buffer.
    if (item.value.length != bytes.size()) return false;
    return bytes.empty() || std::memcmp(item.value.payload, bytes.data(), bytes.size()) == 0;
}

void set_result_detection(IRvnProviderV1::Result& result, const std::string& text) {
    // The old text must be null or come from new[], as the result owns it.
    delete[] result.detection;
    result.detection = nullptr;
    if (text.empty()) return;
    result.detection = new char[text.size() + 1];
    std::memcpy(result.detection, text.c_str(), text.size() + 1);
}

void set_result_scanner_ids(IRvnProviderV1::Result& result, const std::vector<std::uint32_t>& ids) {
    delete[] result.scanner_ids;
    result.scanner_ids = nullptr;
    // The count is cleared before the early return, so it never outlasts the freed array.
    result.scanner_id_count = 0;
    if (ids.empty()) return;
    result.scanner_ids = new std::uint32_t[ids.size()];
    std::memcpy(result.scanner_ids, ids.data(), ids.size() * sizeof(std::uint32_t));
    result.scanner_id_count = static_cast<std::uint32_t>(ids.size());
}
