// What the provider and the scan programs ask of the host beyond events and queries:
// forced entries handed to running programs, file objects and digests for reports, the
// submission marker on a running program's object, the change sink's targets, image
// evaluations, verdict texts and the reputation lists of objects.
#include <cstring>
#include <mutex>

#include "reputation/engine/config/configuration_store.h"
#include "reputation/engine/host/engine_host.h"
#include "reputation/engine/host/statistics_communicator_queries/queries.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/module_state.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/server/filters/filters.h"
#include "reputation/storage/hashpaths/hash_paths.h"

namespace Rvn {

// Translates between the provider's types and the engine's: cache attributes become items and
// back, and engine objects become targets. Requests about a path go to the running program in the
// table, to a file object made over io_, or to the cache front, depending on the call. Calls that
// need the host ready, or a table, worker or cache, check for it first and report failure or do
// nothing. Module events end in the function declared here, which works on the host's worker.
bool hand_module_event(EngineWorker& worker, IRvnBaseObject& process, std::uint32_t event_id,
                       std::uint16_t reputation, const std::u16string& path);

namespace {

using rvn_provider::trace;

constexpr std::uint32_t kProcessKind = 9;
constexpr std::uint32_t kCertificateKind = 8;
constexpr std::uint32_t kFileKind = 1;

// A file object of the engine as the provider's reports fill and read it.
class ReportedFile final : public rvn_provider::IFileObject {
public:
    // Shares ownership of the file object, so the reference engine_object() hands out holds at
    // least as long as this wrapper does.
    explicit ReportedFile(std::shared_ptr<RvnFileObject> file) : file_(std::move(file)) {}
    void set_attribute(const rvn_provider::CacheAttribute& attribute) override {
        RvnItem item;
        item.id = attribute.id;
        item.value = from_cache_attribute(attribute);
        file_->SetAttribute(item);
    }
    bool get_attribute(std::uint32_t id, rvn_provider::CacheAttribute& out) override {
        RvnItem item;
        item.id = id;
        // GetAttribute returns 0 on success; on failure out is left untouched.
        if (file_->GetAttribute(item) != 0) return false;
        out = to_cache_attribute(id, item.value);
        return true;
    }
    bool data_source_size(std::uint64_t& size) override {
        // The size is read only once the stream has been obtained; without a stream the caller
        // gets false and size keeps its old value.
        if (!file_->GetFileStream()) return false;
        size = file_->data_size();
        return true;
    }
    bool content_type_mask(std::uint64_t& mask) override { return RvnBaseObject::get_file_type_mask(*file_, mask); }
    IRvnBaseObject& engine_object() override { return *file_; }

private:
    std::shared_ptr<RvnFileObject> file_;
};

// The object of the path's running file program under the key of one generation.
std::shared_ptr<IRvnBaseObject> program_object(ScanProgramTable* table, const std::u16string& path, bool second) {
    if (!table) return nullptr;
    // The prefix selects the generation: for the path a.exe the key is V2F]a.exe for the second
    // and __F]a.exe for the other. An entry that is not a ScanProgram counts as no running
    // program.
    auto program = std::dynamic_pointer_cast<ScanProgram>(table->find_key((second ? u"V2F]" : u"__F]") + path));
    return program ? program->object() : nullptr;
}

// A buffer attribute of at most `size` bytes copied into `out` (false: absent or empty).
bool copy_buffer(IRvnBaseObject& object, std::uint32_t id, std::uint8_t* out, std::size_t size) {
    RvnItem item;
    item.id = id;
    if (object.GetAttribute(item) != 0 || !item.value.has_value) return false;
    item.value.check_type(ATTR_TYPE_BUFFER);
    const auto* bytes = static_cast<const std::uint8_t*>(item.value.payload_bytes());
    if (!bytes) return false;
    // Copies the shorter of the two lengths. A 20-byte attribute read into a 32-byte field fills
    // the first 20 bytes and leaves the other 12 as they were, so callers zero the destination
    // first.
    std::memcpy(out, bytes, std::min<std::size_t>(size, item.value.length));
    return true;
}

}  // namespace

void RvnEngineHost::import_entry(const TargetEx& target, const HashPaths::FileRepEntry& entry) {
    if (!table_) return;
    // A running evaluation would otherwise store its own verdict over the forced one.
    if (ScanProgramTable::Program program = table_->find_program(target)) program->import_cache_entries(entry, nullptr);
}

bool RvnEngineHost::file_type(const char16_t* path, const void* context, std::uint64_t& type) {
    if (!path || !io_) return false;
    // The file object lives only for this call and carries an empty process id; nothing is added
    // to the program table.
    RvnFileObject file(path, io_, reinterpret_cast<std::uintptr_t>(context), QPID{});
    return RvnBaseObject::get_file_type_mask(file, type);
}

// Gives null when there is no path or no file access, so callers must test the result before
// filling it.
std::unique_ptr<rvn_provider::IFileObject> RvnEngineHost::make_file_object(const char16_t* path, const void* context) {
    if (!path || !io_) return nullptr;
    return std::make_unique<ReportedFile>(
        std::make_shared<RvnFileObject>(path, io_, reinterpret_cast<std::uintptr_t>(context), QPID{}));
}

std::uint32_t RvnEngineHost::hash_file(const char16_t* path, std::vector<std::uint8_t>& sha1,
                                       std::vector<std::uint8_t>& sha256) {
    // These two early returns leave both vectors as the caller passed them; only a failed
    // computation overwrites them.
    if (!is_ready()) return 5;
    if (!path) return 1;
    // The calculator is made on the first request that gets this far, and call_once keeps
    // concurrent first calls from making two.
    std::call_once(file_hasher_once_, [this] { file_hasher_ = std::make_unique<DwtHashCalculator>(); });
    // Both from one read of the file, or none when the rules' digests of it are at hand.
    FileDigests digests;
    if (const std::uint32_t r = file_hasher_->ComputeDigests(path, digests); r != 0) {
        // On failure the vectors still get their usual 20 and 32 bytes, all zero, so code that
        // relies on the lengths keeps working. The return code is the only sign that they are not
        // real digests.
        sha1.assign(20, 0);
        sha256.assign(32, 0);
        return r;
    }
    sha1.assign(std::begin(digests.sha1), std::end(digests.sha1));
    sha256.assign(std::begin(digests.sha256), std::end(digests.sha256));
    return 0;
}

bool RvnEngineHost::program_attribute(const std::u16string& path, bool second_generation, std::uint32_t id,
                                      rvn_provider::CacheAttribute& out) {
    // The shared pointer keeps the object alive through the read even if the program leaves the
    // table meanwhile.
    std::shared_ptr<IRvnBaseObject> object = program_object(table_.get(), path, second_generation);
    if (!object) return false;
    RvnItem item;
    item.id = id;
    if (object->GetAttribute(item) != 0) return false;
    out = to_cache_attribute(id, item.value);
    return true;
}

void RvnEngineHost::set_program_attribute(const std::u16string& path, bool second_generation,
                                          const rvn_provider::CacheAttribute& attribute) {
    std::shared_ptr<IRvnBaseObject> object = program_object(table_.get(), path, second_generation);
    // With no running program the attribute is dropped without notice; the cache is not written
    // here.
    if (!object) return;
    RvnItem item;
    item.id = attribute.id;
    item.value = from_cache_attribute(attribute);
    object->SetAttribute(item);
}

// Builds a target that names the same thing as the engine object and reports the object's
// reputation beside it. A null object gives a null target and leaves reputation alone; a type
// other than file, process or certificate throws std::invalid_argument, by which time reputation
// has already been set.
std::shared_ptr<TargetEx> RvnEngineHost::adapt_object(void* engine_object, std::uint32_t& reputation) {
    auto* object = static_cast<IRvnBaseObject*>(engine_object);
    if (!object) return nullptr;
    reputation = object->GetReputation();
    auto target = std::make_shared<TargetEx>();
    std::int32_t kind = 0;
    switch (object->GetObjectType()) {
        case kFileKind:
            target->set_identifier(kTargetPath, make_identifier(kTargetPath, reinterpret_cast<std::uintptr_t>(
                                                                                   object->GetName()),
                                                                false, false, kind));
            break;
        case kProcessKind: {
            auto* process = dynamic_cast<RvnProcessObject*>(object);
            // The type number alone is not enough: the object must really be an RvnProcessObject,
            // as GetQpid is called on it.
            if (!process) throw std::invalid_argument("Unsupported object type");
            QPID qpid{};
            process->GetQpid(qpid);
            target->set_identifier(kTargetPid, make_identifier(kTargetPid, qpid.pid, false, false, kind));
            break;
        }
        case kCertificateKind: {
            // Zeroed first, because each field below is filled only if the object has the
            // attribute; a missing digest or value stays zero and a missing name stays empty.
            CertIdentifier record{};
            copy_buffer(*object, 0x2020A8, record.first_digest, sizeof record.first_digest);
            copy_buffer(*object, 0x2021A8, record.second_digest, sizeof record.second_digest);
            copy_buffer(*object, 0x2024A8, record.third_digest, sizeof record.third_digest);
            RvnItem first, second, first_value, second_value;
            first.id = 0x201EA6;
            second.id = 0x2022A6;
            first_value.id = 0x2028A5;
            second_value.id = 0x2029A5;
            if (object->GetAttribute(first) == 0 && first.value.has_value) record.first_name = first.value.get_wstring();
            if (object->GetAttribute(second) == 0 && second.value.has_value)
                record.second_name = second.value.get_wstring();
            if (object->GetAttribute(first_value) == 0 && first_value.value.has_value)
                record.first_value = first_value.value.get_uint64();
            if (object->GetAttribute(second_value) == 0 && second_value.value.has_value)
                record.second_value = second_value.value.get_uint64();
            // The identifier copies the texts before the items holding them go.
            target->set_identifier(kTargetCert, make_identifier(kTargetCert, reinterpret_cast<std::uintptr_t>(&record),
                                                                false, false, kind));
            break;
        }
        default:
            throw std::invalid_argument("Unsupported object type");
    }
    return target;
}

void RvnEngineHost::notify_change_sink(IRvnBaseObject& object) {
    // The sink is read once into a local, so the pointer tested is the pointer called even if the
    // member changes in between.
    if (IReputationChangeEvent* sink = change_sink_) sink->OnReputationChange(&object, 0);
}

// Runs a full evaluation of the path and waits for its result instead of reading a cached one. The
// outputs are written only on success, so after false the caller's reputation, flags and bag are
// unchanged.
bool RvnEngineHost::compute_path_reputation(const std::u16string& path, std::uintptr_t context, const QPID&,
                                            std::uint16_t& reputation, std::uint32_t& flags, IAttributeBag** bag) {
    if (!is_ready() || !table_) return false;
    TargetEx target(path.c_str(), reinterpret_cast<const void*>(context));
    // No actor: the image's own process is the one being judged.
    FullEventRecord event{};
    event.size = sizeof event;
    // The deleter gives the result back through Release on each way out, including an exception
    // from the evaluation.
    std::unique_ptr<RvnResultImpl, void (*)(RvnResultImpl*)> result(RvnResultImpl::create(),
                                                                    [](RvnResultImpl* r) { r->Release(); });
    const bool evaluated = table_->evaluate_program(target, event, 0, false, 0, *result);
    // Done before the outcome is looked at, so the program is finished for failed evaluations too.
    table_->finish_program_of(target);
    // The code is unsigned but judged by its top bit: 0x80004005 turns negative and fails, while
    // 11 passes this test. A reputation of 0 means no verdict and fails as well.
    if (!evaluated || static_cast<std::int32_t>(result->code) < 0 || result->reputation == 0) return false;
    reputation = static_cast<std::uint16_t>(result->reputation);
    flags = static_cast<std::uint32_t>(result->flags);
    // The bag's reference moves to the caller, who must release it. Clearing the result's pointer
    // keeps the result from still holding the bag when it is released. Without a place to put it,
    // the bag stays with the result.
    if (bag) *bag = std::exchange(result->bag, nullptr);
    return true;
}

bool RvnEngineHost::second_version_mode() { return rvn_provider::module_state().event_model; }

std::string RvnEngineHost::local_verdict_text(const char* scanner, std::uint32_t reputation, std::uint32_t rule_id) {
    // Only the low 16 bits of the reputation are used: 0x10005 would be named as 5. An absent last
    // argument is passed as nullopt.
    return MakeDetectionName(scanner, static_cast<std::uint16_t>(reputation), static_cast<std::int32_t>(rule_id),
                             std::nullopt)
        .text;
}

std::string RvnEngineHost::generic_verdict_text(std::uint32_t reputation, const std::vector<std::uint8_t>& md5) {
    return MakeVerdictName(static_cast<std::uint16_t>(reputation), md5).text;
}

std::uint32_t RvnEngineHost::file_type_class(std::uint64_t mask) { return reputation_flags_to_status(mask); }

// Answers from the cache front alone and starts no evaluation. On a miss neither output is
// touched.
bool RvnEngineHost::lookup_process(const std::u16string& image, std::uint16_t& reputation,
                                   HashPaths::AttributeMap& attributes) {
    rvn_provider::ICacheControl* cache = cache_front();
    if (!cache) return false;
    HashPaths::FileRepEntry entry;
    const TargetEx target(image.c_str(), nullptr);
    if (!cache->LookupFileQuiet(target_cache_key(target), image.c_str(), entry)) return false;
    reputation = entry.reputation_value();
    attributes = entry.attributes;
    return true;
}

bool RvnEngineHost::build_reputation_buffer(const ReputationSourceSet& set, IRvnBaseObject& object,
                                            RvnComplexItem& out) {
    return Rvn::build_reputation_buffer(set, object, out);
}

bool RvnEngineHost::parse_reputation_buffer(const RvnComplexItem& item, IRvnBaseObject& object,
                                            ReputationSourceSet& out) {
    // Other item types are refused before parsing, and out keeps its contents, so an empty set
    // after true differs from no set at all.
    if (!item.has_value || item.type != ATTR_TYPE_BUFFER) return false;
    out = Rvn::parse_reputation_buffer(item, &object);
    return true;
}

void RvnEngineHost::process_evaluation_started() {
    get_stats_provider().add(RvnVeStatsProvider::kProcessesModuleEnums);
}

// Takes the elapsed ticks from the caller; the matching start call only counts, so nothing here
// links the two.
void RvnEngineHost::process_evaluation_finished(std::uint64_t ticks) {
    get_stats_provider().add_time(RvnVeStatsProvider::kProcRepCalc, ticks);
}

std::uint32_t RvnEngineHost::process_module_event(IRvnBaseObject& process, std::uint32_t event_id,
                                                  std::uint16_t reputation, const std::u16string& path) {
    if (!is_ready() || !worker_) return 5;
    // 0 means the event was handed on, 1 that it was not taken, and 5 above that the host has no
    // worker or is not ready.
    return hand_module_event(*worker_, process, event_id, reputation, path) ? 0 : 1;
}

// Gives the provider weights of the current configuration as rows grouped by provider id. The
// table is rebuilt only when another configuration has been published; otherwise the last one is
// returned.
const SourceRateTable* RvnEngineHost::source_rate_table() {
    std::shared_ptr<const ConfigurationRecords> current = configuration_store().current();
    std::lock_guard lock(rates_mutex_);
    // Compares the pointers, not the contents. rates_from_ keeps its configuration alive, so a new
    // one cannot turn up at the same address and be taken for the old.
    if (current != rates_from_) {
        auto rates = std::make_unique<SourceRateTable>();
        for (const auto& [id, weights] : current->engine.provider_weights) {
            std::vector<SourceRateRow>& rows = (*rates)[id];
            for (const ProviderWeight& w : weights)
                rows.push_back({static_cast<std::uint32_t>(w.version_major), static_cast<std::uint32_t>(w.version_minor),
                                static_cast<std::uint32_t>(w.content_major), static_cast<std::uint32_t>(w.content_minor),
                                w.weight});
        }
        // Programs still running may hold the table of the configuration before.
        rates_.push_back(std::move(rates));
        // Set after the table is in the list, so an exception while building leaves the old mark
        // and the next call tries again.
        rates_from_ = std::move(current);
    }
    // The pointer is borrowed: the list owns the table, and adding later tables does not move this
    // one.
    return rates_.back().get();
}

}  // namespace Rvn
