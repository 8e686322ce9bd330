/*
 * Answers two kinds of file attributes from local stores: the reputation cached for a SHA-1, and a
 * mask telling whether a file is unchanged since the checkpoints. Each provider registers its key
 * and attributes with the host for file objects, and its Provide then checks the arguments, asks
 * its store and passes an AnswerBlock to the caller, who owns the items from then on. The count is
 * zeroed first, so an early return reports no items.
 */
#include "reputation/engine/providers/attributes/cache_providers.h"

#include "host/fs/fileapi.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/attributes/items.h"
#include "reputation/engine/providers/attributes/trust_providers.h"
#include "reputation/engine/providers/host/registrations.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/runtime/rvn_rts.h"

namespace Rvn {

CRvnDataProvider::CRvnDataProvider(std::shared_ptr<IRvnDataProviderHost> host, IReputationCache* cache)
    : RvnDataProviderBase(std::move(host)), cache_(cache) {}

bool CRvnDataProvider::Register() {
    using namespace registrations;
    const auto record = registration(kCachedReputationProvider, RVN_ITEM_ID_FILE_SHA1, kObjectFile,
                                     kCachedReputationAttributes, count_of(kCachedReputationAttributes));
    return host().RegisterProvider(&record) == 0;
}

std::uint32_t CRvnDataProvider::Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                                        IRvnFileStream* stream, RvnProviderDetails*, std::uint32_t* count,
                                        RvnItem** items) {
    if (count) *count = 0;
    if (kind != kObjectFile || !stream || !count || !items) return kProviderBadArgument;
    // The host gets the key by address and may fill it in, so the checks of id, type and length
    // have to follow this call.
    if (const std::uint32_t r = host().CollectRequired(run, object, &key, 1)) return r;
    // GetHashReputation receives a bare pointer without a length, so the 20 bytes of a SHA-1 must
    // be assured here.
    if (key.id != RVN_ITEM_ID_FILE_SHA1 || key.value.type != ATTR_TYPE_BUFFER || !key.value.has_value ||
        key.value.length != 20)
        return kProviderBadArgument;
    AnswerBlock answer(3);
    if (!answer) return kProviderNoProvider;
    std::uint16_t value = 0;
    // A miss sets the value back to 0, whatever the call left in it. A miss and an absent cache
    // both answer 0 in all three attributes, not an error.
    if (cache_ && !cache_->GetHashReputation(static_cast<const std::uint8_t*>(key.value.payload), value)) value = 0;
    const std::uint32_t ids[] = {0x204294, 0x204394, 0x204494};
    for (int i = 0; i < 3; ++i) {
        answer[i].id = ids[i];
        answer[i].value.set_uint32(value);
    }
    answer.hand_out(count, items);
    return 0;
}

CFileAttributeDataProvider::CFileAttributeDataProvider(IProviderStatistics* statistics,
                                                       std::shared_ptr<IRvnDataProviderHost> host,
                                                       std::unique_ptr<ICheckpointCache> checkpoints)
    : RvnDataProviderBase(std::move(host)), statistics_(statistics), checkpoints_(std::move(checkpoints)) {}

bool CFileAttributeDataProvider::Register() {
    using namespace registrations;
    // Brings the checkpoints up to date before the host can send the first request.
    if (checkpoints_) checkpoints_->refresh();
    const auto record = registration(kFileAttributeProvider, RVN_ITEM_ID_NAME, kObjectFile, kFileAttributeAttributes,
                                     count_of(kFileAttributeAttributes));
    return host().RegisterProvider(&record) == 0;
}

std::uint32_t CFileAttributeDataProvider::Provide(RuleRunRecord* run, RvnItem, std::uint64_t kind, IRvnBaseObject*,
                                                  IRvnFileStream* stream, RvnProviderDetails*, std::uint32_t* count,
                                                  RvnItem** items) {
    const std::uint64_t start = performance_ticks();
    if (count) *count = 0;
    if (kind != kObjectFile || !items || !count || !stream) return kProviderBadArgument;
    const std::u16string path = stream->GetPath() ? stream->GetPath() : u"";
    if (path.empty()) return kProviderBadArgument;
    bool network = false;
    {
        // Whether a path is a network path is judged as the process behind the run; the inner
        // block limits this to the one call.
        ImpersonateProcess as(run_actor(run).pid);
        network = PathIsNetworkPathW(reinterpret_cast<LPCWSTR>(path.c_str()));
    }
    if (network) {
        rvn_provider::trace_category(kProviderTrace, 5, "file data of a network path not read");
        // Success with a count of 0: the attribute is simply not supplied.
        return 0;
    }
    if (!checkpoints_) return 6;
    // Refreshed on each request, so that the test for a disk checkpoint and both comparisons see
    // the current state.
    checkpoints_->refresh();
    if (!checkpoints_->HasDiskCheckpoint()) return 6;
    // Bit 1 stands for the disk checkpoint and bit 2 for the OEM one: unchanged since both gives
    // 3. A file changed since both gives 0, which is still handed out as an answer.
    std::uint64_t mask = 0;
    if (checkpoints_->IsUnchangedSinceDiskCheckpoint(path)) mask |= 1;
    if (checkpoints_->IsUnchangedSinceOemCheckpoint(path)) mask |= 2;
    AnswerBlock answer(1);
    if (answer) {  // else no item: the attribute reads as missing
        answer[0].id = RVN_ITEM_ID_FILE_DATA_ATTRIBUTES_MASK;
        answer[0].value.set_uint64(mask);
        answer.hand_out(count, items);
    }
    // Reached only after the checkpoints were asked, so refused and network requests add no time.
    if (statistics_) statistics_->add_time("ExtractFileDataAttributeMask", performance_ticks() - start, 1);
    return 0;
}

}  // namespace Rvn
