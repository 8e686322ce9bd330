// The communicator library's one interface as the provider library calls it, the
// callback records it keeps, and its lookup request. The communicator library builds
// against this header too.
#pragma once

#include <cstdint>

#include "reputation/engine/values.h"

namespace Rvn {

struct ZtkLookupRequest;

// A callback the communicator keeps a copy of: {function, context}.
struct ZtkCallbackRecord {
    void* function = nullptr;
    void* context = nullptr;
};
static_assert(sizeof(ZtkCallbackRecord) == 16);

using ZtkConnectivityCallback = void (*)(void* context, std::uint32_t connectivity_class);
using ZtkPathCallback = void (*)(void* context, const char16_t* path);
using ZtkChangeCallback = void (*)(void* context, const void* notice);

// One statistic as the communicator receives it: 24 bytes.
struct ZtkStatisticEntry {
    RvnComplexItem name;  // ATTR_TYPE_CSTRING
    std::uint64_t value = 0;
};
static_assert(sizeof(ZtkStatisticEntry) == 24);

class IZtkServerCommunication {
public:
    virtual std::uint32_t AddRef() = 0;                                                   // 0
    virtual std::uint32_t Release() = 0;                                                  // 1
    virtual std::uint32_t Reserved2() { return 0; }                                       // 2
    // The five configuration records in order, and the cache front: 0 accepted.
    virtual std::uint32_t Init(const void* const* configuration, void* cache_front) = 0;  // 3
    virtual std::uint32_t Update(const void* const* configuration) = 0;                   // 4
    virtual std::uint32_t Reserved5() { return 0; }                                       // 5
    virtual std::uint32_t Reserved6() { return 0; }                                       // 6
    virtual std::uint32_t Reserved7() { return 0; }                                       // 7
    virtual std::uint32_t SetLastChangeTime(std::uint64_t time, bool force) = 0;          // 8
    virtual std::uint32_t Lookup(std::uint32_t count, ZtkLookupRequest* request, std::uint32_t flags,
                                 std::uint32_t* status) = 0;                              // 9
    virtual std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord* record) = 0;   // 10
    virtual std::uint32_t SetPathCallback(const ZtkCallbackRecord* record) = 0;           // 11
    // `entries` follows its u64 count in one block.
    virtual std::uint32_t SendStatistics(const ZtkStatisticEntry* entries, std::uint64_t count) = 0;  // 12
    virtual std::uint32_t SetChangeCallback(const ZtkCallbackRecord* record) = 0;         // 13
    // The back-end of that id (0x201 the enterprise server) takes the payload: 14 when
    // there is no such back-end.
    virtual std::uint32_t CallBackend(std::uint32_t /*backend*/, const void* /*payload*/) { return 14; }  // 14
    virtual std::uint32_t Reserved15() { return 0; }                                      // 15
    // A synchronous cloud lookup of a key (narrow text): 0 when the server answered.
    virtual std::uint32_t LookupUrl(const char* /*key*/, std::uint16_t* /*reputation*/,
                                    std::int32_t* /*ttl*/) {
        return 14;
    }                                                                                     // 16
    // A story-graph report (narrow JSON text); nobody reads the answer.
    virtual std::uint32_t SendReport(const char* /*report*/) { return 14; }              // 17
    // The enterprise server's last change time; all ones when no back-end knows one.
    virtual std::uint64_t GetLastReputationChangeTime() { return ~std::uint64_t{0}; }  // 18
    // The changes after `since`: the file and certificate lists (allocator blocks the
    // caller releases), the new time, and whether there were more than could be fetched.
    // The lists come empty; a back-end that has none leaves them so.
    virtual std::uint32_t GetReputationChanges(std::uint64_t /*since*/, ComplexItemArray* /*files*/,
                                               ComplexItemArray* /*certificates*/, std::uint64_t* new_time,
                                               std::uint8_t* truncated) {  // 19
        if (new_time) *new_time = 0;
        if (truncated) *truncated = 0;
        return 14;
    }
    // The largest connectivity state of the back-ends (0 without any).
    virtual std::uint32_t GetStatus() { return 0; }  // 20
    // Stops every back-end; the interface stays usable.
    virtual void Stop() {}  // 21

protected:
    ~IZtkServerCommunication() = default;
};

// A list the communicator owns for the length of a call: {count; items}.
struct ZtkItemList {
    std::uint64_t count = 0;
    const RvnItem* items = nullptr;
};

// One change of the enterprise server as the reputation-change callback receives it; the
// communicator owns the lists and frees `path` (RvnAlloc) after the call.
struct ZtkReputationChange {
    std::uint64_t kind = 0;  // 1 file, 8 certificate, 0 only a new time
    ZtkItemList first;
    ZtkItemList second;           // a file's new reputation attributes
    const std::uint8_t* hash = nullptr;  // 20 bytes
    ZtkItemList third;            // the changed object's own attributes
    std::uint64_t update_time = 0;
    char16_t* path = nullptr;     // set by the callee
};

// What CallBackend hands a back-end: the items, owned by the caller for the call.
struct ZtkItemArray {
    std::uint64_t count = 0;
    const RvnItem* items = nullptr;
};

// The communicator library's export.
using GetIZtkServerCommunicationFn = IZtkServerCommunication* (*)();

}  // namespace Rvn
