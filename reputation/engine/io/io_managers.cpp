/*
 * Opens file streams for the object model and converts reputation lists to and from fixed-size
 * records. Building splits each entry in two: the record goes into the buffer, and the reputation
 * goes onto the object under the id written in that record. Parsing follows the id back to join
 * them, so a buffer read without its object loses the reputations. The filter-library manager at
 * the end supplies the same stream code with a stealth accessor built over a control reference it
 * holds.
 */
#include "reputation/engine/io/io_managers.h"

#include <cstring>
#include <stdexcept>

#include "host/namecache/namecache.h"
#include "reputation/engine/config/module_loading.h"
#include "reputation/engine/files/stealth.h"
#include "reputation/provider/model/objects/reputation_objects.h"

namespace Rvn {

// The stream receives a borrowed stealth pointer, null for direct access; ownership stays with the
// manager.
IRvnFileStream* RvnIOManager::OpenStreamEx(const char16_t* path, std::uint32_t pid) {
    return new CBasicFile(path, stealth_.get(), pid);
}

IRvnFileStream* RvnIOManager::OpenSharedStream(const char16_t* path, std::uint32_t pid,
                                               std::shared_ptr<std::recursive_mutex> lock) {
    return new CBasicFile(path, stealth_.get(), pid, std::move(lock));
}

// A process without an image yields null, like an object of another kind, and StreamUse then holds
// no lock.
std::shared_ptr<std::recursive_mutex> stream_mutex_of(IRvnBaseObject& object) {
    if (auto* file = dynamic_cast<RvnFileObject*>(&object)) return file->stream_mutex();
    if (auto* process = dynamic_cast<RvnProcessObject*>(&object))
        return process->image() ? process->image()->stream_mutex() : nullptr;
    return nullptr;
}

namespace {

constexpr std::size_t kRecordSize = sizeof(ReputationRecord);

// Cuts by bytes and always terminates: a 200-byte name in the 128-byte field keeps 127 bytes plus
// the zero.
void copy_text(char* field, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

ReputationRecord make_reputation_record(const ReputationSource& entry, std::uint32_t& counter) {
    const std::uint32_t n = counter++;
    // Numbers 0 to 512 pass and 513 throws. Record 1, for example, gets attribute id 0x6001A8.
    if (n >= kMaxReputationRecords) throw std::invalid_argument("Unable to add another reputation");
    ReputationRecord record;
    record.key = entry.scanner_id;
    record.reputation_id = reputation_attribute_id(n);
    record.first = entry.confidence;
    record.second = entry.rate;
    record.flags = entry.flags;
    copy_text(record.text, sizeof record.text, entry.name);
    copy_text(record.detail, sizeof record.detail, entry.description);
    return record;
}

// If the counter runs out midway, the exception leaves the reputations of earlier entries already
// set on the object.
std::vector<ReputationRecord> build_reputation_records(const ReputationSourceSet& list, IRvnBaseObject* object,
                                                       std::uint32_t& counter) {
    std::vector<ReputationRecord> records;
    for (const ReputationSource& entry : list) {
        records.push_back(make_reputation_record(entry, counter));
        if (!object) continue;
        RvnItem reputation;
        reputation.id = records.back().reputation_id;
        reputation.value.set_type(ATTR_TYPE_BUFFER);
        try {
            reputation.value.set_payload(&entry.reputation, sizeof entry.reputation, ATTR_TYPE_BUFFER);
        } catch (const std::bad_alloc&) {
            // A failed allocation doesn't end the list; the item is still passed to SetAttribute,
            // with a cleared value.
            reputation.value.clear();
        }
        object->SetAttribute(reputation);
    }
    return records;
}

bool build_reputation_buffer(const ReputationSourceSet& list, IRvnBaseObject& object, RvnComplexItem& out) {
    std::uint32_t counter = 0;
    std::vector<ReputationRecord> records = build_reputation_records(list, &object, counter);
    const std::uint64_t bytes = records.size() * kRecordSize;
    // By this point the object already carries the reputations, so a false result doesn't mean it
    // is unchanged.
    if (bytes > kMaxPayloadBytes) return false;
    out.set_payload(records.data(), bytes, ATTR_TYPE_BUFFER);
    // An empty list counts as success even if the payload call leaves no value.
    return out.has_value != 0 || bytes == 0;
}

ReputationSourceSet parse_reputation_buffer(const RvnComplexItem& item, IRvnBaseObject* object) {
    item.check_type(ATTR_TYPE_BUFFER);
    const auto* bytes = static_cast<const std::uint8_t*>(item.payload_bytes());
    // Integer division drops a partial tail: 900 bytes give 2 records and 52 ignored bytes.
    return parse_reputation_records(bytes, bytes ? item.length / kRecordSize : 0, object);
}

ReputationSourceSet parse_reputation_records(const std::uint8_t* bytes, std::size_t count, IRvnBaseObject* object) {
    ReputationSourceSet list;
    if (!bytes || count == 0) return list;
    for (std::size_t i = 0; i < count; ++i) {
        ReputationRecord record;
        std::memcpy(&record, bytes + i * kRecordSize, kRecordSize);
        ReputationSource entry;
        // Only the low 16 bits of the key survive, so 0x10005 reads as 5.
        entry.scanner_id = static_cast<std::uint16_t>(record.key);
        if (object) {
            RvnItem reputation;
            reputation.id = record.reputation_id;
            if (object->GetAttribute(reputation) == kObjectDone) {
                // An attribute of another type throws here and abandons the whole list, whereas a
                // payload under 2 bytes just leaves the entry's default reputation.
                reputation.value.check_type(ATTR_TYPE_BUFFER);
                if (const void* p = reputation.value.payload_bytes(); p && reputation.value.length >= 2)
                    std::memcpy(&entry.reputation, p, sizeof entry.reputation);
            }
        }
        entry.confidence = record.first;
        entry.rate = record.second;
        entry.flags = record.flags;
        // The bound matters because text from outside may fill all 128 bytes with no terminator.
        entry.name.assign(record.text, strnlen(record.text, sizeof record.text));
        list.insert(std::move(entry));
    }
    return list;
}

}  // namespace Rvn

namespace Ztk::Client {

ZtkIOManager::ZtkIOManager() {
    void* control = nullptr;
    if (Rvn::GetNotComInterface(u"vyravfa.dll", "AvFiltControl6", &control) != 0 || control == nullptr)
        throw std::runtime_error("Failed to connect to filter driver.");
    control_ = static_cast<IAvFiltControl*>(control);
    try {
        stealth_.reset(new Rvn::CRvnStealth<IAvFiltControl>(control_));
    } catch (...) {
        // The destructor doesn't run when a constructor throws, so the control must be released
        // here.
        control_->Release();
        throw;
    }
}

ZtkIOManager::~ZtkIOManager() {
    // The accessor was built over the control, so it goes first. Left to the base class, it would
    // be destroyed only after the Release below.
    stealth_.reset();
    if (control_) control_->Release();
}

}  // namespace Ztk::Client
