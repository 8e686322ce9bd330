/*
 * Runs rules for events and answers reputation queries for several kinds of target. A query checks
 * readiness, builds the target's object and, for addresses, hashes and certificates, tries the
 * cache first. On a miss it collects the wanted items through the data provider host, if a server
 * lookup is allowed. Either way the items end in one shared step that fills the provider's result,
 * so the first item must be the reputation. Exceptions derived from std::exception become the
 * answer 7 in the queries.
 */
#include "reputation/engine/host/statistics_communicator_queries/queries.h"

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "reputation/engine/config/settings.h"
#include "reputation/engine/host/statistics_communicator_queries/communicator.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/attribute_operations.h"
#include "reputation/runtime/rvn_rts.h"
#include "reputation/utils/module_paths.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kDone = 0, kNotReady = 5, kFailed = 7, kNotCachedNoServer = 11, kFileNotAccessible = 16;

constexpr std::uint32_t kUrlReputation = 0x401994;
constexpr std::uint32_t kIpReputation = 0x404B94;

// Turns the items into the result, replacing the detection, scanner ids and bag left by an earlier
// use. Flags are assigned, not added to, so a caller that wants the cache flag must set it
// afterwards.
void fill_result(IRvnProviderV1::Result& result, const RvnItem* items, std::uint32_t n,
                 const RvnItem* optional = nullptr, std::uint32_t m = 0) {
    result.final_mark = true;
    result.flags = kFromReputationEngine;
    delete[] result.detection;
    // Cleared at once, so an exception from a later allocation cannot leave a pointer to freed
    // memory behind.
    result.detection = nullptr;
    delete[] result.scanner_ids;
    result.scanner_ids = new std::uint32_t[1]{kReputationEngineScannerId};
    result.scanner_id_count = 1;
    result.reputation = items[0].value.get_uint32();
    if (result.bag) result.bag->Release();
    // Cleared before the vector is built, because a throw there would otherwise leave a released
    // bag in the result.
    result.bag = nullptr;
    // The optional items that have a value follow the required ones.
    std::vector<RvnItem> all(items, items + n);
    for (std::uint32_t i = 0; i < m; ++i)
        if (optional[i].value.has_value) all.push_back(optional[i]);
    create_attribute_bag_from_items(all.data(), all.size(), result.bag);
}

// The first id is the one that becomes the result's reputation, so it must stay first. A cached
// entry has to hold all six, while the optional ids below may be absent: the bag gets between 6
// and 15 items.
constexpr std::uint32_t kCertificateRequired[] = {0x202694, 0x200D94, 0x204F94, 0x205B94, 0x206495,
                                                  RVN_ITEM_ID_ZTK_NETWORK_STATUS};
constexpr std::uint32_t kCertificateOptional[] = {0x202D95, 0x202E95, 0x205095, 0x200E94, 0x201595,
                                                  0x202F95, 0x203095, 0x205195, 0x20A495};

// The certificate record's attributes, in the record's order.
void describe_certificate(IRvnBaseObject& object, const std::uint8_t* record) {
    auto buffer = [&](std::uint32_t id, std::size_t at) {
        RvnItem item;
        item.id = id;
        item.value.set_payload(record + at, 20, ATTR_TYPE_BUFFER);
        object.SetAttribute(item);
    };
    auto text = [&](std::uint32_t id, std::size_t at) {
        const char16_t* p = nullptr;
        // Copied bytewise because the record is a plain byte pointer with no promised alignment.
        // The field holds a pointer to the text, not the text itself.
        std::memcpy(&p, record + at, sizeof p);
        RvnItem item;
        item.id = id;
        item.value.set_wstring(p);  // a text too long for a value is stored empty
        object.SetAttribute(item);
    };
    auto time = [&](std::uint32_t id, std::size_t at) {
        std::uint64_t v = 0;
        std::memcpy(&v, record + at, sizeof v);
        RvnItem item;
        item.id = id;
        item.value.set_uint64(v);
        object.SetAttribute(item);
    };
    buffer(0x2021A8, 20);
    text(0x201EA6, 40);
    text(0x2022A6, 48);
    time(0x2028A5, 56);
    time(0x2029A5, 64);
    buffer(0x2024A8, 72);
}

// Copies the entry's values into the items; false (a miss) when an id is missing.
bool copy_from_entry(const AttributeMap& entry, RvnItem* items, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto it = entry.find(items[i].id);
        if (it == entry.end()) {
            config_trace(3, "cached entry lacks 0x%x: treated as a miss", items[i].id);
            return false;
        }
        items[i].value.assign(it->second.value);
    }
    return true;
}

// Bytes in a hash of the given kind; 0 marks an unknown kind. The hash query then skips the cache,
// and the content signature query rejects the request.
std::uint32_t hash_key_length(std::uint32_t kind) {
    switch (kind) {
        case 0: return 16;
        case 1: return 20;
        case 2: return 32;
        default: return 0;
    }
}

}  // namespace

// The tests run in order of precedence, so the first match decides: 0x1000080 gives 3 and 0x82
// gives 2. An engine answer of 0x2000000 alone gives 4, and with the cache flag, 0x3000000, it
// gives 3.
std::uint32_t reputation_flags_to_status(std::uint64_t flags) {
    if (flags & 0x1000000) return 3;
    if (flags & 0x80) return 2;
    if (flags & 2) return 1;
    return flags ? 4 : 0;
}

std::uint32_t run_rules_for_event(IRvnEventManager& rules, RuleRunRecord& record, IRvnBaseObject* actor,
                                  IRvnBaseObject& target, std::uint32_t* connectivity) {
    std::vector<BetaRuleRecord> dry_run;
    const std::uint32_t answer =
        rules.ExecuteRules(record, record.event_id, actor, &target, {}, {}, {}, dry_run);
    RvnItem status;
    status.id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
    std::uint32_t cls = current_connectivity();
    if (target.GetAttribute(status) == 0 && status.value.has_value) {
        const std::int32_t v = status.value.get_int32();  // throws for another type
        // The item's numbering is the reverse of the connectivity classes: 1 becomes class 2, 2
        // becomes class 1, and any other value becomes 0. This overrides the module's current
        // class, which stands only when the target has no status.
        cls = v == 1 ? 2 : v == 2 ? 1 : 0;
    }
    if (connectivity) *connectivity = cls;
    // Done after the rules have run, so 0 here means that none of them left a reputation; one they
    // did set is kept.
    if (target.GetReputation() == 0) target.SetReputation(50);
    return answer;
}

std::uint32_t evaluate_process_query(const ProcessQuerySteps& steps, const QPID& actor, const std::u16string& path,
                                     IRvnProviderV1::Result& result) {
    // A missing readiness function counts as not ready.
    if (!steps.ready || !steps.ready()) return kNotReady;
    try {
        bool reachable = false;
        if (steps.reachable_as) {
            reachable = steps.reachable_as(actor, path);
        } else {
            // The actor's identity is needed only for the path test. The object ends with this
            // block, before the scan program starts.
            ImpersonateProcess as_actor(::QPID{actor.pid, 0, actor.value});
            reachable = PathExists(path);
        }
        if (!reachable) {
            // Only these four fields change; the detection, scanner ids, bag and flags stay as the
            // caller passed them.
            result.code = 0xC0300039;
            result.reputation = 0;
            result.final_mark = false;
            result.file_type_class = 0;
            return kFileNotAccessible;
        }
        const std::uint64_t start = performance_ticks();
        // A missing scan program counts as a failure. Time is added only on success, so failed
        // runs do not affect the statistic.
        if (steps.run_program && steps.run_program()) {
            get_stats_provider().add_time(RvnVeStatsProvider::kHandleEventSectionPre, performance_ticks() - start);
            return kDone;
        }
        config_trace(3, "file evaluation failed (%zu characters of path)", path.size());
        return kFailed;
    } catch (const std::exception& e) {
        config_trace(2, "file evaluation: %s", e.what());
        return kFailed;
    } catch (...) {
        return kFailed;
    }
}

// Collects required items only and passes the host's answer through, where 0 means the items are
// filled. The callers return any other answer at once, leaving the result unfilled.
std::uint32_t ReputationQueries::collect(std::uint32_t event, bool no_server, IRvnBaseObject& object,
                                         RvnItem* items, std::uint32_t n) {
    RuleRunRecord run{};
    run.event_id = event;
    run.flag = no_server ? 1 : 0;
    return parts_.data ? parts_.data->CollectRequired(&run, &object, items, n) : kNotReady;
}

std::uint32_t ReputationQueries::QueryUrlReputation(const char16_t* url, IRvnProviderV1::Result& result,
                                                    bool no_server) {
    if (!ready()) return kNotReady;
    try {
        RvnUrlObject object(url);
        RvnItem items[2];
        items[0].id = kUrlReputation;
        items[1].id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
        // URLs are not looked up in the cache here, so there is no answer 11 from this query
        // itself and the cache flag is not set.
        if (const std::uint32_t r = collect(0x9032, no_server, object, items, 2)) return r;
        fill_result(result, items, 2);
        return kDone;
    } catch (const std::exception& e) {
        config_trace(2, "URL query: %s", e.what());
        return kFailed;
    }
}

std::uint32_t ReputationQueries::QueryIpReputation(const std::uint8_t* address, IRvnProviderV1::Result& result,
                                                   bool allow_server, bool no_server) {
    if (!ready()) return kNotReady;
    try {
        RvnIpObject object(address);
        RvnItem items[2];
        items[0].id = kIpReputation;
        items[1].id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
        bool hit = false;
        // A null address skips the cache but still goes on to the collection when a server lookup
        // is allowed.
        if (parts_.cache && address) {
            std::uint16_t reputation = 0;
            std::uint32_t connectivity = 0;
            AttributeMap entry;
            // The entry supplies both items; the separate reputation and connectivity outputs are
            // not used for the answer.
            if (parts_.cache->lookup_ip(format_ip_address(address), reputation, connectivity, entry))
                hit = copy_from_entry(entry, items, 2);
        }
        if (!hit) {
            if (!allow_server) {
                result.reputation = 0;
                return kNotCachedNoServer;
            }
            if (const std::uint32_t r = collect(0x9033, no_server, object, items, 2)) return r;
        }
        fill_result(result, items, 2);
        // Must follow fill_result, which overwrites the flags. A cached answer carries 0x2000000 |
        // 0x1000000 = 0x3000000.
        if (hit) result.flags |= kFromReputationCache;
        return kDone;
    } catch (const std::exception& e) {
        config_trace(2, "IP query: %s", e.what());
        return kFailed;
    }
}

std::uint32_t ReputationQueries::QueryHashReputation(const RvnHashRecord& hash, IRvnProviderV1::Result& result,
                                                     bool allow_server, bool no_server) {
    if (!ready()) return kNotReady;
    try {
        RvnVeStatsProvider& stats = get_stats_provider();
        // Adds the query to the total before its outcome is known; a hit adds its success at the
        // end. One hit in four queries gives 1 of 4, and a query that ends with 11 or a failure
        // still counts in the total.
        stats.add_ratio(RvnVeStatsProvider::kFileCacheHit, 0, 1);
        RvnItem items[2];
        items[0].id = RVN_ITEM_ID_ZTK_REPUTATION;
        items[1].id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
        const std::uint32_t length = hash_key_length(hash.type);
        bool hit = false;
        if (parts_.cache && hash.bytes && length) {
            std::uint16_t reputation = 0;
            std::uint32_t connectivity = 0;
            AttributeMap entry;
            if (parts_.cache->lookup_file(std::vector<std::uint8_t>(hash.bytes, hash.bytes + length), reputation,
                                          connectivity, entry))
                hit = copy_from_entry(entry, items, 2);
        }
        if (!hit) {
            if (!allow_server) {
                result.reputation = 0;
                return kNotCachedNoServer;
            }
            RvnHashObject object(hash);
            if (const std::uint32_t r = collect(0x9035, no_server, object, items, 2)) return r;
        }
        // Changed in the item before the result is filled, so the reputation field and the
        // attribute bag both show 50 instead of 0. This applies to cached and collected values
        // alike.
        if (items[0].value.get_uint32() == 0) items[0].value.set_uint32(50);
        fill_result(result, items, 2);
        if (hit) {
            result.flags |= kFromReputationCache;
            stats.add_ratio(RvnVeStatsProvider::kFileCacheHit, 1, 0);
        }
        return kDone;
    } catch (const std::exception& e) {
        config_trace(2, "hash query: %s", e.what());
        return kFailed;
    }
}

std::uint32_t ReputationQueries::QueryCertificateReputation(const std::uint8_t* record,
                                                            IRvnProviderV1::Result& result, bool allow_server,
                                                            bool no_server) {
    if (!ready()) return kNotReady;
    if (!record) return 1;
    try {
        RvnCertificateObject object(record);
        describe_certificate(object, record);
        RvnVeStatsProvider& stats = get_stats_provider();
        stats.add_ratio(RvnVeStatsProvider::kCertCacheHit, 0, 1);
        constexpr std::uint32_t n = std::size(kCertificateRequired), m = std::size(kCertificateOptional);
        RvnItem items[n], optional[m];
        for (std::uint32_t i = 0; i < n; ++i) items[i].id = kCertificateRequired[i];
        for (std::uint32_t i = 0; i < m; ++i) optional[i].id = kCertificateOptional[i];
        bool hit = false;
        if (parts_.cache) {
            std::uint16_t reputation = 0;
            std::uint32_t connectivity = 0;
            AttributeMap entry;
            // The first 20 bytes of the record are the key. An entry that lacks a required id
            // fails the second test and counts as a miss.
            if (parts_.cache->lookup_certificate(std::vector<std::uint8_t>(record, record + 20), reputation,
                                                 connectivity, entry) &&
                copy_from_entry(entry, items, n)) {
                hit = true;
                // An optional id missing from the entry does not spoil the hit. Items without a
                // value are left out of the bag by fill_result.
                for (RvnItem& item : optional)
                    if (const auto it = entry.find(item.id); it != entry.end()) item.value.assign(it->second.value);
            }
        }
        if (!hit) {
            if (!allow_server) {
                result.reputation = 0;
                return kNotCachedNoServer;
            }
            RuleRunRecord run{};
            run.event_id = 0x9031;
            run.flag = no_server ? 1 : 0;
            // Tested only after the cache, so a cached certificate can be answered without a data
            // provider host.
            if (!parts_.data) return kNotReady;
            if (const std::uint32_t r = parts_.data->CollectWithOptional(&run, &object, items, n, optional, m))
                return r;
        }
        fill_result(result, items, n, optional, m);
        if (hit) {
            result.flags |= kFromReputationCache;
            stats.add_ratio(RvnVeStatsProvider::kCertCacheHit, 1, 0);
        }
        return kDone;
    } catch (const std::exception& e) {
        config_trace(2, "certificate query: %s", e.what());
        return kFailed;
    }
}

std::uint32_t ReputationQueries::QueryContentSignatureReputation(const ContentSignatureRequest* request,
                                                                 IRvnProviderV1::Result& result, bool no_server) {
    if (!ready()) return kNotReady;
    if (!request) return 1;
    try {
        // An empty subject means that the signature is evaluated alone. The switch fills the bytes
        // and their kind together or returns early on a bad request.
        std::vector<std::uint8_t> subject;
        std::uint32_t subject_kind = 0;
        switch (request->subject_kind) {
            case 0:
            case 9:
            case 1: {
                if (!parts_.subject_md5) break;
                // A non-zero answer, such as 11 for an unknown process, ends the query. Without
                // the digest function the subject stays empty and the query goes on.
                if (const std::uint32_t r = parts_.subject_md5(request->subject_kind, request->subject, subject))
                    return r;
                // The stored kind differs from the request's: processes (0 and 9) become 4, while
                // a file keeps 1.
                subject_kind = request->subject_kind == 1 ? 1 : 4;
                break;
            }
            case 2: {
                const auto* url = static_cast<const char16_t*>(request->subject);
                if (!url) return 1;
                // The terminating zero is part of the subject: a URL of 2 characters gives (2 + 1)
                // * 2 = 6 bytes.
                const std::size_t bytes = (std::char_traits<char16_t>::length(url) + 1) * sizeof(char16_t);
                subject.assign(reinterpret_cast<const std::uint8_t*>(url),
                               reinterpret_cast<const std::uint8_t*>(url) + bytes);
                subject_kind = 2;
                break;
            }
            case 5: {
                const auto* hash = static_cast<const RvnHashRecord*>(request->subject);
                const std::uint32_t length = hash ? hash_key_length(hash->type) : 0;
                if (!length || !hash->bytes) return 1;
                subject.assign(hash->bytes, hash->bytes + length);
                // A hash given directly gets the same kind as a file, whose subject is also a
                // hash.
                subject_kind = 1;
                break;
            }
            case 3:
            case 4:
                return 10;
            default:
                return 1;
        }
        RvnContentSignatureObject object(request->record);
        // Both attributes are set together or not at all, so the kind never appears without its
        // bytes. An empty digest from a successful call also ends up here as no subject.
        if (!subject.empty()) {
            RvnItem bytes;
            bytes.id = 0x40E5A8;
            bytes.value.set_payload(subject.data(), subject.size(), ATTR_TYPE_BUFFER);
            object.SetAttribute(bytes);
            RvnItem kind;
            kind.id = 0x40E4A4;
            kind.value.set_uint32(subject_kind);
            object.SetAttribute(kind);
        }
        RvnItem items[4];
        items[0].id = 0x40EB94;
        items[1].id = RVN_ITEM_ID_ZTK_NETWORK_STATUS;
        items[2].id = 0x40ED94;
        items[3].id = 0x40EE97;
        // There is no cache step for signatures, so the answer comes from the data provider host
        // each time.
        if (const std::uint32_t r = collect(0x9036, no_server, object, items, 4)) return r;
        fill_result(result, items, 4);
        return kDone;
    } catch (const std::exception& e) {
        config_trace(2, "content signature query: %s", e.what());
        return kFailed;
    }
}

}  // namespace Rvn
