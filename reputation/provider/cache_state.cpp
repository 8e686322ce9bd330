// The cache state dump, the statistics list, and saving and loading the cache file.
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <json/json.h>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/path/path.h"
#include "host/paths/shell.h"
#include "host/win/errors.h"
#include "host/text/hex.h"
#include "host/text/utf.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/statistics.h"

namespace rvn_provider {

using namespace Rvn;

namespace {

// The service runs as root: a file a caller names must lie inside the data folder (the
// folder the cache file's own place is under), or the caller would choose what root
// writes, truncates or reads. Null or empty names the cache file's own place.
bool caller_path_allowed(const char16_t* path) {
    // Null and empty pass here and go on unchanged to save_cache_file and load_cache_file.
    // DumpCacheState tests for them itself, because a dump has no default place.
    if (!path || !*path) return true;
    char16_t data[260] = {};
    // The call fills a buffer of MAX_PATH (260) characters. If the data folder cannot be found the
    // path is refused, since there is nothing to compare it with.
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data))) return false;
    const std::u16string given = host::path::strip_long_prefix(path);
    // Refused before normalising: on Linux ".." after a link is not the textual parent.
    for (std::size_t start = 0; start <= given.size();) {
        // Both separators end a component, so "a/..\b" is split into "a", ".." and "b" and
        // refused. A name such as "..a" is a different component and passes.
        std::size_t end = given.find_first_of(u"\\/", start);
        if (end == std::u16string::npos) end = given.size();
        if (std::u16string_view(given).substr(start, end - start) == u"..") return false;
        start = end + 1;
    }
    std::error_code ec;
    const std::u16string file = host::path::normalize(given, ec);
    if (ec) return false;
    const std::u16string folder(host::path::without_trailing_separator(host::path::normalize(data, ec)));
    if (ec || folder.empty() || !host::path::is_absolute(file)) return false;
    // The folder itself is refused as well as anything outside it: the path must name something
    // below the folder.
    if (!host::path::starts_with_folder(file, folder) || host::path::equals(file, folder)) return false;
    // Linux names are case-sensitive: past the drive, "C:\VAR\..." is another folder here.
    const std::size_t root = host::path::root(folder).size();
    // Compares the folder part of the path again, character by character. With the folder
    // "C:\ProgramData", "C:\PROGRAMDATA\x" is refused here, while the case of the drive letter
    // does not matter.
    return std::u16string_view(file).substr(root, folder.size() - root) == std::u16string_view(folder).substr(root);
}

class RepStatisticListImpl final : public IRvnProviderV1::RepStatisticList {
public:
    std::uint32_t AddRef() override {
        // fetch_add returns the count before the change, so 1 is added to report the new one. The
        // count is a plain integer, and atomic_ref makes each change to it atomic.
        return std::atomic_ref<std::uint32_t>(refs).fetch_add(1) + 1;
    }
    std::uint32_t Release() override {
        std::uint32_t left = std::atomic_ref<std::uint32_t>(refs).fetch_sub(1) - 1;
        // Just the thread that takes the count from 1 to 0 sees 0 here, so the list is deleted
        // once. left is a local copy, so returning it does not touch the deleted object.
        if (left == 0) DeletingDestructor();
        return left;
    }
    // The list must have been made with new, as GetStatistics does.
    void DeletingDestructor() override { delete this; }

    // Frees the first count names and then the array. Whoever fills the list must therefore keep
    // count equal to the number of names already set.
    ~RepStatisticListImpl() {
        for (std::uint64_t i = 0; i < count; ++i) delete[] entries[i].name;
        delete[] entries;
        entries = reinterpret_cast<RepStatisticEntry*>(kDestroyedStatistics);
    }
};

// Copies the text with its final zero, so "abc" takes 4 bytes. The caller owns the array and must
// free it with delete[], as the list's destructor does.
char* copy_name(const std::string& name) {
    char* out = new char[name.size() + 1];
    std::memcpy(out, name.c_str(), name.size() + 1);
    return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    // 63 bytes are still converted; 64 or more give an empty text, not a shortened one.
    if (bytes.size() > 63) return {};
    return host::text::hex(bytes.data(), bytes.size());
}

// One member per attribute with a value, named by its signed decimal id.
Json::Value attribute_map_json(const std::vector<CacheAttribute>& attributes) {
    Json::Value map(Json::objectValue);
    for (const CacheAttribute& a : attributes) {
        // An attribute without a value leaves no trace in the map, whatever its type.
        if (!a.has_value) continue;
        Json::Value item(Json::objectValue);
        // The type decides which field holds the value: scalar for 2 to 5, wide for 6, narrow for
        // 7, bytes for 8. A scalar of 0xFFFFFFFF is written as -1 under type 2 and as 4294967295
        // under type 4.
        switch (a.type) {
        case 2: item["Type"] = "INT32"; item["Value"] = static_cast<std::int32_t>(a.scalar); break;
        case 3: item["Type"] = "INT64"; item["Value"] = static_cast<Json::Int64>(a.scalar); break;
        case 4: item["Type"] = "UINT32"; item["Value"] = static_cast<std::uint32_t>(a.scalar); break;
        case 5: item["Type"] = "UINT64"; item["Value"] = static_cast<Json::UInt64>(a.scalar); break;
        case 6: item["Type"] = "STRING"; item["Value"] = host::text::to_utf8(a.wide); break;
        case 7: item["Type"] = "STRING"; item["Value"] = a.narrow; break;
        case 8: item["Type"] = "BUFFER"; item["Value"] = hex(a.bytes); break;
        // An unlisted type still gets a member, but one without "Value".
        default: item["Type"] = "null"; break;
        }
        // An id of 0xFFFFFFFF becomes the name "-1". If an id occurs twice, the later attribute
        // replaces the earlier one.
        map[std::to_string(static_cast<std::int32_t>(a.id))] = item;
    }
    return map;
}

Json::Value packed_json(const CacheEntryView& e) {
    Json::Value p(Json::objectValue);
    // The low seven bits are the reputation; for files the top bit is written separately as
    // m_isfinal. A byte of 0xB2 gives reputation 50 and, for a file, m_isfinal 1.
    Json::UInt reputation = e.reputation & 0x7F;
    Json::UInt connectivity = e.flag_byte & 3;
    p["m_createEpoch"] = static_cast<Json::UInt64>(e.create_epoch);
    // The member names differ between the classes, for instance m_connectivity for certificates
    // and connectivity for the others. Anything that reads the dump depends on these exact names.
    switch (e.object_class) {
    case CacheEntryView::Class::cert:
        p["m_connectivity"] = connectivity;
        p["m_reputation"] = reputation;
        break;
    case CacheEntryView::Class::file:
        p["connectivity"] = connectivity;
        p["fileType"] = static_cast<Json::UInt64>(e.file_type);
        p["localRep"] = reputation;
        p["m_isfinal"] = (e.reputation & 0x80) ? 1 : 0;
        p["m_reputationCount"] = e.reputation_count;
        p["_ruleFlags"] = e.rule_flags;
        p["_usn"] = static_cast<Json::UInt64>(e.usn);
        break;
    // Reached for hash entries, because cache_state_text does not pass entries whose key tag maps
    // to other.
    default:
        p["connectivity"] = connectivity;
        p["m_reputation"] = reputation;
        break;
    }
    return p;
}

CacheEntryView::Class class_of_tag(const std::u16string& key) {
    // The comparison is case-sensitive. A key shorter than two characters gives a shorter tag and
    // so ends as other.
    std::u16string_view tag = std::u16string_view(key).substr(0, 2);
    if (tag == u"CR") return CacheEntryView::Class::cert;
    if (tag == u"FR") return CacheEntryView::Class::file;
    if (tag == u"HR") return CacheEntryView::Class::hash;
    return CacheEntryView::Class::other;
}

// Reads big-endian hex digits in either case: "00e9" gives 0xE9. Four digits reach at most 0xFFFF,
// so the failure value ~0u cannot be mistaken for a number.
unsigned hex4(std::string_view s) {
    unsigned v = 0;
    for (char ch : s) {
        v <<= 4;
        if (ch >= '0' && ch <= '9') v |= ch - '0';
        else if (ch >= 'a' && ch <= 'f') v |= ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v |= ch - 'A' + 10;
        else return ~0u;
    }
    return v;
}

// The styled writer escapes every non-ASCII character; the document keeps texts in
// UTF-8, so those escapes (not the control characters', nor an escaped backslash's
// text) are written back as UTF-8.
std::string unescape_non_ascii(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Ordinary characters, and a backslash that ends the text, are copied as they are.
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out += in[i];
            continue;
        }
        // Copies a two-character escape as a pair and steps over both. An escaped backslash
        // followed by the letters u00e9 is thus not taken for a Unicode escape.
        if (in[i + 1] != 'u' || i + 6 > in.size()) {
            out.append(in, i, 2);
            ++i;
            continue;
        }
        unsigned unit = hex4(std::string_view(in).substr(i + 2, 4));
        std::u16string units;
        std::size_t used = 6;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u') {
            unsigned low = hex4(std::string_view(in).substr(i + 8, 4));
            if (low >= 0xDC00 && low < 0xE000) {
                units.push_back(static_cast<char16_t>(unit));
                units.push_back(static_cast<char16_t>(low));
                used = 12;
            }
        }
        // Values below 0x80 stay escaped, since a raw control character would make the JSON
        // invalid. A surrogate without its partner also stays escaped, as it has no UTF-8 form.
        if (units.empty() && unit >= 0x80 && (unit < 0xD800 || unit >= 0xE000))
            units.push_back(static_cast<char16_t>(unit));
        if (units.empty()) {
            out.append(in, i, 6);
        } else {
            out += host::text::to_utf8(units);
        }
        // The loop's own increment supplies the last step, so used - 1 moves past the 6 or 12
        // characters read.
        i += used - 1;
    }
    return out;
}

// Holds the cache's lock for a scope, so it is also given back when building the JSON throws in
// the middle of the walk. The cache must outlive the hold.
struct CacheHold {
    explicit CacheHold(IHashPaths& cache) : cache_(cache) { cache_.lock(); }
    ~CacheHold() { cache_.unlock(); }
    CacheHold(const CacheHold&) = delete;
    CacheHold& operator=(const CacheHold&) = delete;
    IHashPaths& cache_;
};

}  // namespace

std::string RvnScanner::cache_state_text() {
    Json::Value root(Json::objectValue);
    // The array is made before the cache is tested, so without a cache the document still has an
    // empty cacheList.
    Json::Value& list = root["cacheList"] = Json::Value(Json::arrayValue);
    if (cache_) {
        // Another thread may remove entries while we read them: walk under the cache's mutex.
        CacheHold hold(*cache_);
        cache_->for_each_entry([&](const CacheEntryView& e) {
            Json::Value entry(Json::objectValue);
            entry["Key"] = host::text::to_utf8(e.key);
            CacheEntryView::Class tagged = class_of_tag(e.key);
            // The details are written when the key's tag and the entry's class agree. Otherwise
            // the entry shows just its Key.
            if (tagged != CacheEntryView::Class::other && tagged == e.object_class) {
                entry["_thePackedData"] = packed_json(e);
                entry["Attributes"] = attribute_map_json(e.attributes);
            }
            list.append(entry);
        });
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    // The text is made after the hold has ended; by then all that is needed has been copied into
    // root.
    return unescape_non_ascii(writer.write(root));
#pragma GCC diagnostic pop
}

void RvnScanner::DumpCacheState(const char16_t* path) {
    try {
        // The text is complete before the file is opened, so a failure while building it leaves an
        // existing file untouched.
        std::string text = cache_state_text();
        if (!path || !*path || !caller_path_allowed(path)) return;
        std::error_code ec;
        host::LinuxPath file = host::fs::to_linux(host::WinPath(path), ec);
        if (ec) return;
        // The service runs as root and the path is the caller's: a link there is refused.
        host::fs::UniqueFd fd = host::fs::open_nofollow(file, O_WRONLY | O_CREAT | O_TRUNC, 0600, ec);
        if (!fd) return;
        host::fs::write_all(fd.get(), text, ec);
    } catch (...) {
        // Nothing crosses the interface; the dump reports nothing.
    }
}

RepErrorType RvnScanner::GetStatistics(IRvnProviderV1::RepStatisticList** out) {
    return guarded([&]() -> RepErrorType {
        // A null out is the one case where nothing is written through it. After this check it is
        // set to null first, so a later failure leaves the caller with null and not an old
        // pointer.
        if (!out) return kRepGeneralFailure;
        *out = nullptr;
        std::vector<std::pair<std::string, std::uint64_t>> values;
        // Without an engine the values stay empty, and the caller gets an empty list with code 0,
        // not an error.
        if (IEngineHostSeam* engine = neighbours().engine) values = engine->statistics();
        auto* list = new RepStatisticListImpl();
        try {
            list->entries = new RepStatisticEntry[values.size()];
            for (const auto& [name, value] : values) {
                // count grows after the entry is complete. If copying the third name throws, count
                // is 2 and the destructor frees two names.
                list->entries[list->count] = {copy_name(name), value};
                ++list->count;
            }
        } catch (...) {
            // Gives up the partly filled list before the exception goes on to guarded; out is
            // still null then.
            list->Release();
            throw;
        }
        *out = list;
        return 0;
    });
}

RepErrorType RvnScanner::SaveCache(const char16_t* path) {
    return guarded([&]() -> RepErrorType {
        if (!caller_path_allowed(path)) return kRepInvalidParameter;
        // Any nonzero status from the file step is reported as the one general failure code.
        return save_cache_file(path) == 0 ? 0 : kRepGeneralFailure;
    });
}

RepErrorType RvnScanner::LoadCache(const char16_t* path, std::uint32_t save_switch) {
    return guarded([&]() -> RepErrorType {
        if (!caller_path_allowed(path)) return kRepInvalidParameter;
        // Set before the load and kept even if the load fails. A refused path returns earlier and
        // leaves the switch as it was.
        cache_save_ = save_switch != 0;
        return load_cache_file(path) == 0 ? 0 : kRepGeneralFailure;
    });
}

}  // namespace rvn_provider
