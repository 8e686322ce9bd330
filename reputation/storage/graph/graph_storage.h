// The story graph's store: one LMDB environment in the provider's data folder, made anew
// at every start and deleted at the end, so nothing in it outlives the provider. Every
// operation runs in a transaction the caller begins, passes in and commits; every failure
// is thrown as std::runtime_error naming the failed call and LMDB's error text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reputation/provider/base/records.h"

struct MDB_env;
struct MDB_txn;

namespace NSystemGraph {

// One transaction; aborted when the guard goes without a commit. Movable, so a snapshot
// can keep it and release it on another thread (the store allows that).
class AutoTxn {
public:
    static constexpr std::uint32_t readOnly = 2;

    AutoTxn() = default;
    AutoTxn(AutoTxn&& o) noexcept;
    AutoTxn& operator=(AutoTxn&& o) noexcept;
    AutoTxn(const AutoTxn&) = delete;
    AutoTxn& operator=(const AutoTxn&) = delete;
    ~AutoTxn();

    MDB_txn* get() const { return txn_; }
    std::uint32_t flags() const { return flags_; }
    // Hands the transaction over (the guard then holds none).
    MDB_txn* Release() noexcept;
    void Abort() noexcept;

private:
    friend class GraphStorage;
    AutoTxn(MDB_txn* txn, std::uint32_t flags) : txn_(txn), flags_(flags) {}
    MDB_txn* txn_ = nullptr;
    std::uint32_t flags_ = 0;
};

// An entity's 24-byte telemetry-selection record: +0 last final trust, +2 lowest scanner
// trust, +4 provider flag, +8 prevalence, +16 time of the last report (FILETIME).
using TelemetrySelectionInfo = std::array<std::uint8_t, 24>;

using Bytes = std::span<const std::uint8_t>;

class GraphStorage {
public:
    // Where the store lives and how it is opened. The defaults are the service's.
    struct Options {
        std::uint64_t map_size = 209715200;
    };

    // Deletes any store left over, then creates the folders (0700) and the environment
    // (files 0600). Throws std::runtime_error.
    explicit GraphStorage(const Options& options);
    // Closes the environment and deletes the store's files and folders.
    ~GraphStorage();
    GraphStorage(const GraphStorage&) = delete;
    GraphStorage& operator=(const GraphStorage&) = delete;

    AutoTxn BeginTxn(std::uint32_t flags);
    void CommitTxn(AutoTxn& txn);

    // Writes the timestamp index entry (unless skipped), then the image (at least 16
    // bytes when indexed: bytes 8-15 are its timestamp).
    void PutEntity(std::uint64_t id, Bytes image, bool skip_timestamp, AutoTxn& txn);
    // The stored bytes (valid while the transaction is), empty when absent.
    Bytes GetEntity(std::uint64_t id, AutoTxn& txn);
    // The image, its timestamp entry and its telemetry-selection record; an absent id is
    // no failure.
    void DeleteEntity(std::uint64_t id, AutoTxn& txn);

    void PutEvent(std::uint64_t id, Bytes image, AutoTxn& txn);
    Bytes GetEvent(std::uint64_t id, AutoTxn& txn);
    void DeleteEvent(std::uint64_t id, AutoTxn& txn);

    // Live processes are keyed by their QPID with bytes 4-7 zeroed (in the caller's record too).
    void PutLiveProcess(Rvn::QPID& key, std::uint64_t entity, AutoTxn& txn);
    std::uint64_t FindLiveProcess(Rvn::QPID& key, AutoTxn& txn);
    void DeleteLiveProcess(Rvn::QPID& key, AutoTxn& txn);

    // Live files are keyed by the MD5 of the path's UTF-16LE units, exact case.
    void PutLiveFile(std::u16string_view path, std::uint64_t entity, AutoTxn& txn);
    std::uint64_t FindLiveFile(std::u16string_view path, AutoTxn& txn);
    void DeleteLiveFile(std::u16string_view path, AutoTxn& txn);

    // Event lists in the order of their appends (zero ids are skipped on reading). Each
    // event is a record of its own: an append costs the same whatever the list's length.
    void PutActorEvents(std::uint64_t entity, std::uint64_t event, AutoTxn& txn);
    std::vector<std::uint64_t> GetActorEvents(std::uint64_t entity, AutoTxn& txn);
    void DeleteActorEvents(std::uint64_t entity, AutoTxn& txn);
    void PutTargetEvents(std::uint64_t entity, std::uint64_t event, AutoTxn& txn);
    std::vector<std::uint64_t> GetTargetEvents(std::uint64_t entity, AutoTxn& txn);
    void DeleteTargetEvents(std::uint64_t entity, AutoTxn& txn);

    void PutTelemetrySelectionInfo(std::uint64_t entity, const TelemetrySelectionInfo& record, AutoTxn& txn);
    // 24 zero bytes when the entity has none.
    TelemetrySelectionInfo GetTelemetrySelectionInfo(std::uint64_t entity, AutoTxn& txn);

    // Up to 100 entity ids, oldest timestamp first (equal times: lower id first).
    std::vector<std::uint64_t> Prune(AutoTxn& txn);
    static constexpr std::size_t kPruneBatch = 100;

    // Read-only transactions open at once (each takes one of the environment's reader
    // slots; writers take none).
    static constexpr unsigned kReaderSlots = 126;

    // Bytes of the pages the eight databases use, and each one's, in the order of
    // kDatabaseNames.
    std::uint64_t TotalSize(AutoTxn& txn);
    std::array<std::uint64_t, 8> Sizes(AutoTxn& txn);
    static const std::array<const char*, 8> kDatabaseNames;

    // Whether an exception came from a full map.
    static bool IsMapFull(const std::exception& e);

private:
    struct Folder;
    std::uint64_t GetId(unsigned dbi, Bytes key, AutoTxn& txn);
    void AppendId(unsigned dbi, std::uint64_t entity, std::uint64_t event, int line, const char* call, AutoTxn& txn);
    std::vector<std::uint64_t> ListIds(unsigned dbi, std::uint64_t entity, AutoTxn& txn);
    void DeleteList(unsigned dbi, std::uint64_t entity, AutoTxn& txn);

    MDB_env* env_ = nullptr;
    unsigned dbi_event_data_ = 0, dbi_entity_data_ = 0, dbi_entity_ts_ = 0, dbi_live_process_ = 0,
             dbi_live_file_ = 0, dbi_actor_events_ = 0, dbi_target_events_ = 0, dbi_telemetry_ = 0;
    std::uint64_t map_size_;
    std::unique_ptr<Folder> folder_;
};

// The text of an LMDB or system error code.
std::string LmdbErrorText(int code);

}  // namespace NSystemGraph
