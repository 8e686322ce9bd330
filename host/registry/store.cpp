/*
 * Keeps the registry in an LMDB environment: it encodes keys and values as byte records, runs the
 * transactions over them and shares open stores by folder within a process. A key is a record
 * under a numeric id; the children table leads from parent id and folded name to child id, and
 * values are filed under key id and folded name. Puts and deletes in a Txn gather usage deltas
 * that settle() must book before commit(), while changed() stamps the counters that watchers
 * compare. Once a commit is done, after_commit() wakes watchers here and in other processes.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include "host/log/log.h"
#include "host/process/ioprio.h"
#include "host/paths/paths.h"
#include "host/registry/store_impl.h"
#include "host/registry/watcher.h"
#include "host/text/case.h"
#include "host/text/number.h"
#include "host/text/utf.h"

namespace host::registry {
namespace detail {

namespace io = host::process::ioprio;

// Lifts a caller in the idle I/O class to the lowest best-effort level while the object lives.
// Idle-class I/O is served when the disk has nothing else to do, so a writer left there could keep
// others waiting. Callers in another class are left alone, and saved_ is set only if the change
// succeeded.
WriterIoClass::WriterIoClass() {
    const long current = io::get();
    if (current < 0 || io::class_of(current) != io::kClassIdle) return;
    if (io::set(io::value(io::kClassBestEffort, io::kLowestLevel))) saved_ = current;
}

// Puts the old priority back if the constructor changed it.
WriterIoClass::~WriterIoClass() {
    if (saved_ >= 0) io::set(saved_);
}

namespace {

constexpr std::uint8_t kRecordVersion = 1;
constexpr std::size_t kMaxInlineKey = 400;   // LMDB keys stop at 511 bytes
// A shortened key is 360 bytes of prefix, one marker byte and an 8-byte hash, 369 bytes in all.
constexpr std::size_t kLongKeyPrefix = 360;
constexpr std::uint64_t kDefaultMapSize = 32ull << 20;
constexpr unsigned kMaxReaders = 1024;

// Record fields are written low byte first whatever the machine, so 0x1234 becomes 34 12; Reader
// takes them apart the same way.
void put_u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_units(std::string& s, std::u16string_view u) {
    for (char16_t c : u) put_u16(s, static_cast<std::uint16_t>(c));
}

// Bounds-checked little-endian reader.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    // pos_ never passes the end, so the subtraction cannot wrap. Each read checks the remaining
    // length first, and one that does not fit returns false without moving the position.
    bool u8(std::uint8_t& v) {
        if (b_.size() - pos_ < 1) return false;
        v = static_cast<std::uint8_t>(b_[pos_++]);
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (b_.size() - pos_ < 2) return false;
        v = static_cast<std::uint16_t>(byte(0) | (byte(1) << 8));
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (b_.size() - pos_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte(i)) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (b_.size() - pos_ < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte(i)) << (8 * i);
        pos_ += 8;
        return true;
    }
    bool units(std::size_t n, std::u16string& out) {
        // Dividing the remaining bytes, rather than doubling n, keeps the test free of overflow.
        // It also runs before the resize, so a damaged length cannot cause a large allocation.
        if ((b_.size() - pos_) / 2 < n) return false;
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(byte(2 * i) | (byte(2 * i + 1) << 8));
        pos_ += 2 * n;
        return true;
    }
    bool bytes(std::size_t n, std::uint8_t* out) {
        if (b_.size() - pos_ < n) return false;
        std::memcpy(out, b_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    std::string_view rest() const { return b_.substr(pos_); }
    bool done() const { return pos_ == b_.size(); }

private:
    unsigned byte(std::size_t i) const { return static_cast<unsigned char>(b_[pos_ + i]); }
    std::string_view b_;
    std::size_t pos_ = 0;
};

// Hashes both bytes of each unit, low byte first. The result becomes part of stored keys for long
// names, so a change to the constants or the byte order would make those entries unfindable.
std::uint64_t fnv1a(std::u16string_view s, std::uint64_t h = 1469598103934665603ull) {
    for (char16_t c : s) {
        h ^= static_cast<std::uint8_t>(c & 0xFF);
        h *= 1099511628211ull;
        h ^= static_cast<std::uint8_t>(c >> 8);
        h *= 1099511628211ull;
    }
    return h;
}

// High byte first, unlike the record fields: LMDB compares keys bytewise, and this makes byte
// order equal numeric order.
void put_be64(std::string& s, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// What a key takes: its record and the link in its parent.
std::int64_t key_bytes(const KeyRecord& r, std::size_t record_size) {
    // The link counts its own key plus the 8-byte id it holds. A key "Run" has a link of 8 + 3 + 8
    // = 19 bytes, so it takes 8 + record + 19; a root has no parent and so no link.
    std::size_t link = r.parent ? name_key(r.parent, fold(r.name)).size() + 8 : 0;
    return static_cast<std::int64_t>(8 + record_size + link);
}

// Four bytes, high byte first; verify_store rebuilds the uid from them in the same order.
std::string usage_key(std::uint32_t owner) {
    std::string s;
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((owner >> (8 * i)) & 0xFF));
    return s;
}

std::string encode_usage(const StoreUsage& u) {
    std::string s;
    put_u64(s, u.bytes);
    put_u64(s, u.keys);
    return s;
}

// A row too short for both numbers reads as zero usage.
StoreUsage decode_usage(std::string_view b) {
    StoreUsage u;
    Reader in(b);
    if (!in.u64(u.bytes) || !in.u64(u.keys)) return {};
    return u;
}

std::uint64_t add_clamped(std::uint64_t v, std::int64_t d) {
    if (d >= 0) return v + static_cast<std::uint64_t>(d);
    // Negating d + 1 instead of d avoids overflow for the lowest 64-bit value. For d = -5 this
    // gives 4 + 1 = 5, and a result below zero is held at 0.
    std::uint64_t down = static_cast<std::uint64_t>(-(d + 1)) + 1;
    return down > v ? 0 : v - down;
}

// Each owner's usage counted from the records; records that do not decode count nowhere.
std::map<std::uint32_t, StoreUsage> recount(Txn& t, StoreUsage* total) {
    Store& store = t.store();
    // The first scan fills this map and the second needs it, because a value's record names no
    // owner; the owner comes from the key id that starts the value's key.
    std::map<std::uint64_t, std::uint32_t> owners;
    std::map<std::uint32_t, StoreUsage> per;
    *total = {};
    t.scan(store.keys_, "", [&](std::string_view k, std::string_view v) {
        KeyRecord r;
        if (!decode(v, r)) return true;
        owners[id_from(k)] = r.owner;
        auto n = static_cast<std::uint64_t>(key_bytes(r, v.size()));
        per[r.owner].bytes += n;
        ++per[r.owner].keys;
        total->bytes += n;
        ++total->keys;
        return true;
    });
    t.scan(store.values_, "", [&](std::string_view k, std::string_view v) {
        auto it = owners.find(id_from(k.substr(0, 8)));
        // Values whose key was not found in the first scan are counted for uid 0.
        std::uint32_t owner = it == owners.end() ? 0 : it->second;
        per[owner].bytes += k.size() + v.size();
        total->bytes += k.size() + v.size();
        return true;
    });
    return per;
}

// One line now and then, however often users run into a limit.
void log_refusal(const std::string& what) {
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point last{};
    static std::uint64_t unlogged = 0;
    auto now = std::chrono::steady_clock::now();
    std::uint64_t before = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Within ten seconds of the last logged refusal, further ones are just counted. With five
        // refusals in three seconds the first is logged, and the next line after the pause reports
        // 4 unlogged. The comparison with an empty time point lets the very first refusal through.
        if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(10)) {
            ++unlogged;
            return;
        }
        last = now;
        before = std::exchange(unlogged, 0);
    }
    host::log::warning("registry", what + (before ? " (and " + std::to_string(before) + " refusals unlogged)" : ""));
}

}  // namespace

// The order of fields here is the stored format and must match decode() step by step. Everything
// before the name and class has a fixed width, so updating counters or the write time does not
// change a record's size.
std::string encode(const KeyRecord& r) {
    std::string s;
    s.reserve(128 + 2 * (r.name.size() + r.klass.size()));
    s.push_back(static_cast<char>(kRecordVersion));
    s.push_back(static_cast<char>(r.is_volatile ? 1 : 0));
    s.push_back(static_cast<char>(r.read));
    s.push_back(static_cast<char>(r.write));
    put_u32(s, r.owner);
    put_u64(s, r.parent);
    put_u64(s, r.last_write);
    s.append(reinterpret_cast<const char*>(r.boot.data()), r.boot.size());
    for (auto v : r.direct) put_u64(s, v);
    for (auto v : r.subtree) put_u64(s, v);
    // Both lengths come before both texts and count UTF-16 units, not bytes.
    put_u16(s, static_cast<std::uint16_t>(r.name.size()));
    put_u16(s, static_cast<std::uint16_t>(r.klass.size()));
    put_units(s, r.name);
    put_units(s, r.klass);
    return s;
}

// Fills r as it goes, so after a false return r may be partly overwritten and must not be used.
bool decode(std::string_view bytes, KeyRecord& r) {
    Reader in(bytes);
    std::uint8_t version = 0, flags = 0, read = 0, write = 0;
    std::uint16_t name_len = 0, class_len = 0;
    if (!in.u8(version) || version != kRecordVersion || !in.u8(flags) || !in.u8(read) || !in.u8(write)) return false;
    // Values outside the known range are refused before the casts to Access below.
    if (read > 2 || write > 2 || flags > 1) return false;
    r.is_volatile = flags & 1;
    r.read = static_cast<Access>(read);
    r.write = static_cast<Access>(write);
    if (!in.u32(r.owner) || !in.u64(r.parent) || !in.u64(r.last_write) || !in.bytes(r.boot.size(), r.boot.data()))
        return false;
    for (auto& v : r.direct)
        if (!in.u64(v)) return false;
    for (auto& v : r.subtree)
        if (!in.u64(v)) return false;
    if (!in.u16(name_len) || !in.u16(class_len) || !in.units(name_len, r.name) || !in.units(class_len, r.klass))
        return false;
    // Left-over bytes mean the lengths do not fit the record, so it is refused as well.
    return in.done();
}

// Type, name length, name, then the data up to the end of the record, which is why no data length
// is stored. A value "Run" with 4 bytes of data takes 4 + 2 + 6 + 4 = 16 bytes.
std::string encode(const ValueRecord& r) {
    std::string s;
    s.reserve(6 + 2 * r.name.size() + r.data.size());
    put_u32(s, r.type);
    put_u16(s, static_cast<std::uint16_t>(r.name.size()));
    put_units(s, r.name);
    s += r.data;
    return s;
}

bool decode(std::string_view bytes, ValueRecord& r) {
    Reader in(bytes);
    std::uint16_t name_len = 0;
    if (!in.u32(r.type) || !in.u16(name_len) || !in.units(name_len, r.name)) return false;
    // Whatever follows the name is the data; nothing following means empty data, which is valid.
    r.data.assign(in.rest());
    return true;
}

// Eight bytes, high byte first: 258 becomes 00 00 00 00 00 00 01 02. The same bytes start each
// child and value key, so a scan with this prefix finds everything filed under one key.
std::string id_key(std::uint64_t id) {
    std::string s;
    s.reserve(8);
    put_be64(s, id);
    return s;
}

// Any length other than eight gives 0, which callers such as child() treat as no key.
std::uint64_t id_from(std::string_view b) {
    if (b.size() != 8) return 0;
    std::uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

// Makes name lookups ignore case. Index keys are built from the folded name while records keep the
// name as written, so a change in folding would hide names already stored.
std::u16string fold(std::u16string_view name) { return host::text::to_upper(name); }

// Builds the index key of a child or value: the owner's id, then the folded name. The caller must
// fold the name first, or the entry is filed where lookups do not find it. The unit U+00C9, for
// example, is stored as C3 89.
std::string name_key(std::uint64_t owner_id, std::u16string_view folded) {
    std::string s = id_key(owner_id);
    s.reserve(8 + folded.size());
    // Unit by unit, so every unit (a lone surrogate too) has one form and order is kept.
    for (char16_t c : folded) {
        if (c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (c >> 6)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xE0 | (c >> 12)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    // The limit includes the 8 id bytes, so 392 ASCII characters still fit and 393 are shortened.
    // Two long names can then share a key, which is why child() and value() compare the full name
    // in the record they find.
    if (s.size() > kMaxInlineKey) {
        s.resize(kLongKeyPrefix);
        s.push_back(static_cast<char>(0xFF));  // never in the unit form: long names sort apart
        put_be64(s, fnv1a(folded));
    }
    return s;
}

// Keeps the hexadecimal digits and drops everything else, such as dashes. Exactly 32 digits give
// the 16 bytes directly, a text starting "3f" having 0x3F as its first byte.
BootId parse_boot_id(std::string_view text) {
    BootId id{};
    std::string hex;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
    if (hex.size() == 32) {
        for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        return id;
    }
    // Any other text is hashed twice, the second time seeded from the first result, to fill all 16
    // bytes. Equal texts thus give equal ids.
    std::u16string u = host::text::to_utf16(text);
    std::uint64_t a = fnv1a(u), b = fnv1a(u, a ^ 0x9E3779B97F4A7C15ull);
    for (int i = 0; i < 8; ++i) {
        id[i] = static_cast<std::uint8_t>(a >> (8 * i));
        id[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    return id;
}

BootId current_boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    // Without a boot id volatile keys last until deleted; every Linux we run on has one.
    return text.empty() ? BootId{} : parse_boot_id(text);
}

// LMDB returns its own errors as negative numbers and system errors as positive errno values, so
// both kinds are handled in one switch.
LSTATUS status_from_lmdb(int rc) {
    switch (rc) {
        case 0: return ERROR_SUCCESS;
        case MDB_NOTFOUND: return ERROR_FILE_NOT_FOUND;
        case MDB_CORRUPTED:
        case MDB_INVALID:
        case MDB_PAGE_NOTFOUND:
        case MDB_VERSION_MISMATCH: return ERROR_BADDB;
        case MDB_PANIC: return ERROR_REGISTRY_IO_FAILED;
        case MDB_READERS_FULL: return ERROR_BUSY;
        case ENOMEM: return ERROR_OUTOFMEMORY;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENOSPC: return ERROR_DISK_FULL;
        // LMDB codes without a case of their own, MDB_MAP_FULL among them, end up as
        // ERROR_REGISTRY_IO_FAILED; code that can react to them must look at the raw code first.
        default: return rc > 0 ? static_cast<LSTATUS>(host::win::win32_from_errno(rc)) : ERROR_REGISTRY_IO_FAILED;
    }
}

// ---- transactions -------------------------------------------------------------------

bool Txn::get(MDB_dbi dbi, std::string_view key, std::string_view* value) {
    // The view handed back points into LMDB's pages and holds until the next write in this
    // transaction or its end. Callers that go on to write must copy what they need first.
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{};
    int rc = mdb_get(txn_, dbi, &k, &v);
    if (rc == MDB_NOTFOUND) return false;
    if (rc) throw LmdbError{rc};
    *value = std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
    return true;
}

// Replaces an existing entry. It books no usage: put_key and put_value do that before they come
// here.
void Txn::put(MDB_dbi dbi, std::string_view key, std::string_view value) {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
    int rc = mdb_put(txn_, dbi, &k, &v, 0);
    if (rc) throw LmdbError{rc};
}

bool Txn::del(MDB_dbi dbi, std::string_view key) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    int rc = mdb_del(txn_, dbi, &k, nullptr);
    if (rc == MDB_NOTFOUND) return false;
    if (rc) throw LmdbError{rc};
    return true;
}

// The normal way to read a key. A volatile key from an earlier boot counts as absent although its
// record may still be stored, and a record that does not decode raises a corruption error. Pass
// null for out to test existence alone.
bool Txn::key(std::uint64_t id, KeyRecord* out) {
    std::string_view bytes;
    if (!get(store_.keys_, id_key(id), &bytes)) return false;
    KeyRecord r;
    if (!decode(bytes, r)) throw LmdbError{MDB_CORRUPTED};
    if (r.is_volatile && r.boot != store_.boot()) return false;
    if (out) *out = std::move(r);
    return true;
}

// Also returns volatile keys of an earlier boot, whose owner is still needed to book their values
// while they are being purged.
bool Txn::raw_key(std::uint64_t id, KeyRecord* out) {
    std::string_view bytes;
    if (!get(store_.keys_, id_key(id), &bytes)) return false;
    if (!decode(bytes, *out)) throw LmdbError{MDB_CORRUPTED};
    return true;
}

// Collects deltas in memory only; nothing reaches the usage table until settle().
void Txn::charge(std::uint32_t owner, std::int64_t bytes, std::int64_t keys) {
    if (!bytes && !keys) return;
    Delta& d = usage_[owner];
    d.bytes += bytes;
    d.keys += keys;
}

// Stores the record and books the difference from the one it replaces. It does not touch the
// parent's link, so creating or renaming a key also needs link_child or unlink_child.
void Txn::put_key(std::uint64_t id, const KeyRecord& r) {
    std::string bytes = encode(r);
    std::string_view old_bytes;
    KeyRecord old;
    if (get(store_.keys_, id_key(id), &old_bytes) && decode(old_bytes, old)) {
        // Taken now because old_bytes is no longer valid once something is written.
        const std::size_t old_size = old_bytes.size();
        if (old.owner == r.owner && old.parent == r.parent && old.name == r.name) {
            // Same place and owner: just the size difference counts. A class name longer by three
            // units adds 6 bytes and no key.
            charge(r.owner, static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(old_size), 0);
        } else {
            // After a move, rename or change of owner, the old record is taken off in full and the
            // new one added in full. With the same owner the key count cancels out and the
            // difference in link size remains.
            charge(old.owner, -key_bytes(old, old_size), -1);
            charge(r.owner, key_bytes(r, bytes.size()), 1);
            if (old.owner != r.owner) {
                // The key's values go with it to the new owner.
                std::int64_t values = 0;
                scan(store_.values_, id_key(id), [&](std::string_view k, std::string_view v) {
                    values += static_cast<std::int64_t>(k.size() + v.size());
                    return true;
                });
                charge(old.owner, -values, 0);
                charge(r.owner, values, 0);
            }
        }
    } else {
        charge(r.owner, key_bytes(r, bytes.size()), 1);
    }
    put(store_.keys_, id_key(id), bytes);
}

// Returns 0 when there is no such child, when it is a volatile key of an earlier boot, or when the
// entry found belongs to another long name.
std::uint64_t Txn::child(std::uint64_t parent, std::u16string_view name) {
    std::u16string folded = fold(name);
    std::string_view v;
    if (!get(store_.children_, name_key(parent, folded), &v)) return 0;
    std::uint64_t id = id_from(v);
    KeyRecord r;
    if (!id || !key(id, &r)) return 0;
    // A long name is found by its hash: make sure it is this name.
    if (r.parent != parent || fold(r.name) != folded) return 0;
    return id;
}

void Txn::link_child(std::uint64_t parent, std::u16string_view name, std::uint64_t id) {
    put(store_.children_, name_key(parent, fold(name)), id_key(id));
}

void Txn::unlink_child(std::uint64_t parent, std::u16string_view name) {
    del(store_.children_, name_key(parent, fold(name)));
}

// The counter moves in the same transaction, so an aborted one gives its id back, while a
// committed id is not handed out again even after its key is deleted.
std::uint64_t Txn::new_id() {
    std::string_view v;
    std::uint64_t next = kFirstFreeId;
    if (get(store_.meta_, "next_id", &v) && v.size() == 8) next = id_from(v);
    put(store_.meta_, "next_id", id_key(next + 1));
    return next;
}

bool Txn::value(std::uint64_t key_id, std::u16string_view name, ValueRecord* out) {
    std::u16string folded = fold(name);
    std::string_view bytes;
    if (!get(store_.values_, name_key(key_id, folded), &bytes)) return false;
    ValueRecord r;
    if (!decode(bytes, r)) throw LmdbError{MDB_CORRUPTED};
    if (fold(r.name) != folded) return false;  // a different long name with the same hash
    if (out) *out = std::move(r);
    return true;
}

// The key's size cancels out when a value is replaced: with a 12-byte key, a record growing from
// 20 to 30 bytes is booked as 42 - 32 = 10.
void Txn::put_value(std::uint64_t key_id, const ValueRecord& r) {
    std::string k = name_key(key_id, fold(r.name));
    std::string bytes = encode(r);
    auto delta = static_cast<std::int64_t>(k.size() + bytes.size());
    std::string_view old;
    if (get(store_.values_, k, &old)) delta -= static_cast<std::int64_t>(k.size() + old.size());
    KeyRecord owner;
    charge(raw_key(key_id, &owner) ? owner.owner : 0, delta, 0);
    put(store_.values_, k, bytes);
}

bool Txn::del_value(std::uint64_t key_id, std::u16string_view name) {
    // Looking the value up by its full name first keeps a long name with the same hash from being
    // deleted in its place.
    if (!value(key_id, name, nullptr)) return false;
    std::string k = name_key(key_id, fold(name));
    std::string_view old;
    if (get(store_.values_, k, &old)) {
        KeyRecord owner;
        charge(raw_key(key_id, &owner) ? owner.owner : 0, -static_cast<std::int64_t>(k.size() + old.size()), 0);
    }
    return del(store_.values_, k);
}

// Removes the key with everything below it, but not the link in its parent; the caller has to
// remove that, as clear_key does for the children it deletes.
void Txn::delete_subtree(std::uint64_t id) {
    // This comes first because clear_key reads the key's own record to learn whose usage its
    // values reduce.
    clear_key(id);
    std::string_view bytes;
    KeyRecord r;
    if (get(store_.keys_, id_key(id), &bytes) && decode(bytes, r)) charge(r.owner, -key_bytes(r, bytes.size()), -1);
    del(store_.keys_, id_key(id));
}

// Empties a key but keeps its record. It recurses through delete_subtree, so the call depth
// follows the depth of the tree.
void Txn::clear_key(std::uint64_t id) {
    std::vector<std::uint64_t> kids;
    std::vector<std::string> links;
    scan(store_.children_, id_key(id), [&](std::string_view k, std::string_view v) {
        // Keys are copied into lists and deleted after the scan, since a deletion would invalidate
        // the views and disturb the cursor being walked.
        links.emplace_back(k);
        kids.push_back(id_from(v));
        return true;
    });
    for (auto kid : kids)
        if (kid) delete_subtree(kid);
    for (auto& k : links) del(store_.children_, k);
    std::vector<std::string> values;
    std::int64_t value_bytes = 0;
    scan(store_.values_, id_key(id), [&](std::string_view k, std::string_view v) {
        values.emplace_back(k);
        value_bytes += static_cast<std::int64_t>(k.size() + v.size());
        return true;
    });
    if (value_bytes) {
        KeyRecord owner;
        // Booked in one sum, while the key's record still exists to name the owner.
        charge(raw_key(id, &owner) ? owner.owner : 0, -value_bytes, 0);
    }
    for (auto& k : values) del(store_.values_, k);
}

// Turns the gathered deltas into stored usage and applies the limits for who; null means no
// limits. Call it after the last change and before commit(). On a refusal some owners' rows may
// already be updated in this transaction, so it must be aborted, not committed.
LSTATUS Txn::settle(const Caller* who) {
    if (usage_.empty()) return ERROR_SUCCESS;
    const StoreLimits& limits = store_.limits();
    const bool limited = who && !store_.unlimited(who->uid);
    Delta all;
    std::string_view v;
    for (const auto& [owner, d] : usage_) {
        all.bytes += d.bytes;
        all.keys += d.keys;
        const std::string k = usage_key(owner);
        StoreUsage u = get(store_.usage_, k, &v) ? decode_usage(v) : StoreUsage{};
        u.bytes = add_clamped(u.bytes, d.bytes);
        u.keys = add_clamped(u.keys, d.keys);
        // Growth alone is refused. With a limit of 120 bytes, going from 100 to 130 fails, while
        // shrinking from 150 to 140 passes although it is still above the limit. The limit is that
        // of the keys' owner, who need not be the caller.
        if (limited && !store_.unlimited(owner) &&
            ((d.bytes > 0 && u.bytes > limits.owner_bytes) || (d.keys > 0 && u.keys > limits.owner_keys))) {
            log_refusal("refused a write of uid " + std::to_string(who->uid) + ": the keys of uid " +
                        std::to_string(owner) + " would hold " + std::to_string(u.bytes) + " bytes in " +
                        std::to_string(u.keys) + " keys (at most " + std::to_string(limits.owner_bytes) + " in " +
                        std::to_string(limits.owner_keys) + ")");
            return ERROR_NOT_ENOUGH_QUOTA;
        }
        // An owner left with nothing loses the row; verify_store reports rows of owners without
        // records.
        if (u.bytes || u.keys) put(store_.usage_, k, encode_usage(u));
        else del(store_.usage_, k);
    }
    StoreUsage total = get(store_.meta_, "usage", &v) ? decode_usage(v) : StoreUsage{};
    total.bytes = add_clamped(total.bytes, all.bytes);
    total.keys = add_clamped(total.keys, all.keys);
    // The total includes what root holds, yet it is tested just for limited callers whose
    // transaction adds bytes overall.
    if (limited && all.bytes > 0 && total.bytes > limits.shared_bytes) {
        log_refusal("refused a write of uid " + std::to_string(who->uid) + ": the registry holds " +
                    std::to_string(total.bytes) + " bytes, the most other users than root may fill is " +
                    std::to_string(limits.shared_bytes));
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    put(store_.meta_, "usage", encode_usage(total));
    usage_.clear();
    return ERROR_SUCCESS;
}

// Rebuilds the usage rows from the records themselves. Deltas still pending are dropped at the
// end, because the records just counted already include those writes.
void Txn::count_usage() {
    StoreUsage total;
    auto per = recount(*this, &total);
    std::vector<std::string> stale;
    scan(store_.usage_, "", [&](std::string_view k, std::string_view) {
        stale.emplace_back(k);
        return true;
    });
    for (const auto& k : stale) del(store_.usage_, k);
    for (const auto& [owner, u] : per) put(store_.usage_, usage_key(owner), encode_usage(u));
    put(store_.meta_, "usage", encode_usage(total));
    usage_.clear();
}

// In a write transaction this is the stored number plus one, read once, so all changes of a
// transaction carry the same number. A read transaction gets the stored number itself.
std::uint64_t Txn::seq() {
    if (!seq_loaded_) {
        std::string_view v;
        seq_ = get(store_.meta_, "seq", &v) ? id_from(v) : 0;
        if (write_) ++seq_;
        seq_loaded_ = true;
    }
    return seq_;
}

// Call this after changing a key. With 41 stored, a change to B under A sets B's direct and
// subtree counters of this kind to 42 and the subtree counters of A and the root to 42, which is
// how a watch on a parent notices it.
void Txn::changed(std::uint64_t id, ChangeKind kind, bool touch) {
    std::uint64_t s = seq();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    bool self = true;
    for (std::uint64_t cur = id; cur;) {
        KeyRecord r;
        std::string_view bytes;
        if (!get(store_.keys_, id_key(cur), &bytes)) break;
        if (!decode(bytes, r)) throw LmdbError{MDB_CORRUPTED};
        if (self) {
            r.direct[kind] = s;
            // The write time moves on the changed key alone, not on its ancestors.
            if (touch) r.last_write = host::win::to_u64(now);
        }
        r.subtree[kind] = s;
        put_key(cur, r);
        self = false;
        cur = r.parent;
    }
    // The new number is stored once, with the first change; a transaction that reports no change
    // leaves the sequence as it was.
    if (!changed_) {
        changed_ = true;
        put(store_.meta_, "seq", id_key(s));
    }
}

int Txn::commit() {
    int rc = mdb_txn_commit(txn_);
    // LMDB frees the transaction even when the commit fails, so the pointer is cleared in both
    // cases and a later abort() does nothing.
    txn_ = nullptr;
    return rc;
}

void Txn::abort() {
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
}

namespace {

// What the values under these keys name, root runs or loads: service records, class
// registrations, the update programs' folders, the former product's folder.
const std::vector<std::vector<std::u16string>>& root_only_paths() {
    static const std::vector<std::vector<std::u16string>> paths{
        {u"SYSTEM", u"CurrentControlSet", u"Services"},
        {u"SOFTWARE", u"Classes", u"CLSID"},
        {u"SOFTWARE", u"Tarvex", u"Qsc"},
        {u"SOFTWARE", u"Tarvex", u"UPDMGR", u"InstallSettings"},
        {u"SOFTWARE", u"TarvexFreeAV"},
    };
    return paths;
}

constexpr std::u16string_view kRootSid = u"S-1-5-18";

// Restricts writing to root on a key and everything below it, using a list instead of recursion.
// Records already restricted are not rewritten, so repeating this costs reads only, and since
// changed() is not called no watcher fires.
void make_root_only(Txn& t, std::uint64_t id) {
    std::vector<std::uint64_t> todo{id};
    while (!todo.empty()) {
        std::uint64_t k = todo.back();
        todo.pop_back();
        KeyRecord r;
        if (!t.key(k, &r)) continue;
        if (r.write != Access::Root) {
            r.write = Access::Root;
            t.put_key(k, r);
        }
        t.for_each_child(k, [&](std::uint64_t kid) {
            todo.push_back(kid);
            return true;
        });
    }
}

}  // namespace

// Tells whether a child called name under parent is one of the restricted keys; the child need not
// exist. Under the users root that is root's own name; elsewhere the path is rebuilt by walking up
// to the machine root. Given the key for SYSTEM\CurrentControlSet and "services", the path
// matches, as case is ignored.
bool root_only_key(Txn& t, std::uint64_t parent, std::u16string_view name) {
    if (parent == kUsersId) return host::text::equals_nocase(name, kRootSid);
    std::vector<std::u16string> path{std::u16string(name)};
    for (std::uint64_t id = parent; id != kMachineId;) {
        KeyRecord r;
        // Reaching the users root, a missing ancestor or a path far longer than any listed one
        // ends the walk with no.
        if (id == kUsersId || !t.key(id, &r) || path.size() > 8) return false;
        path.insert(path.begin(), r.name);
        id = r.parent;
    }
    for (const auto& p : root_only_paths()) {
        // Equal length is required, so keys below a listed one give false here; make_root_only
        // reaches those through their parent.
        if (p.size() != path.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < p.size(); ++i) same = host::text::equals_nocase(p[i], path[i]);
        if (same) return true;
    }
    return false;
}

// Runs at each opening of a store, so keys made before a path was listed are restricted too. Once
// a component is missing, id stays 0 and the path is skipped.
void keep_root_only_keys(Txn& t) {
    for (const auto& p : root_only_paths()) {
        std::uint64_t id = kMachineId;
        for (const auto& c : p)
            if (id) id = t.child(id, c);
        if (id) make_root_only(t, id);
    }
    if (std::uint64_t id = t.child(kUsersId, kRootSid)) make_root_only(t, id);
}

KeyRecord root_record(std::uint64_t id) {
    KeyRecord r;
    r.owner = 0;
    r.read = Access::Everyone;
    r.write = Access::OwnerAndAdmins;
    r.name = id == kMachineId ? u"MACHINE" : u"USER";
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    r.last_write = host::win::to_u64(now);
    return r;
}

}  // namespace detail

// ---- the store ---------------------------------------------------------------------------

namespace {

// Throws with a Win32 code, so that callers such as notify_change can hand the code back as a
// status.
[[noreturn]] void fail(DWORD code, const std::string& what) {
    throw std::system_error(host::win::make_win32_error(code), what);
}

}  // namespace

// Opens or creates the store in dir and throws if that fails. Map size, table count and reader
// count are set before mdb_env_open, as LMDB requires for the latter two.
Store::Store(std::filesystem::path dir, const StoreOptions& options)
    : dir_(std::move(dir)), pid_(getpid()), limits_(options.limits) {
    using namespace detail;
    boot_ = options.boot_id.empty() ? current_boot_id() : parse_boot_id(options.boot_id);
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) fail(host::win::win32_from_errno(ec.value()), "cannot create the registry folder " + dir_.string());

    int rc = mdb_env_create(&env_);
    if (rc) fail(status_from_lmdb(rc), "mdb_env_create");
    mdb_env_set_maxdbs(env_, 8);
    mdb_env_set_maxreaders(env_, kMaxReaders);
    mdb_env_set_mapsize(env_, options.initial_map_size ? options.initial_map_size : kDefaultMapSize);
    // NOMETASYNC: one fsync per commit; a system crash may lose the last commit but
    // never the store's integrity. NOTLS: transactions are not tied to threads.
    rc = mdb_env_open(env_, dir_.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0644);
    if (rc) {
        mdb_env_close(env_);
        env_ = nullptr;
        fail(status_from_lmdb(rc), "cannot open the registry store in " + dir_.string());
    }
    int dead = 0;
    mdb_reader_check(env_, &dead);  // readers left by processes that died

    struct stat st{};
    if (::stat((dir_ / "data.mdb").c_str(), &st) == 0) file_owner_ = st.st_uid;
    // If this open fails the descriptor stays negative, and after_commit then skips the write to
    // the file.
    changed_fd_ = ::open((dir_ / "changed").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);

    try {
        initialise();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the file and the
        // environment are released here.
        if (changed_fd_ >= 0) ::close(changed_fd_);
        mdb_env_close(env_);
        env_ = nullptr;
        throw;
    }
}

void Store::initialise() {
    // Another process may have grown the map (MDB_MAP_RESIZED) or the map may be too
    // small for the purge (MDB_MAP_FULL): adjust and go again.
    for (int attempt = 0;; ++attempt) {
        int rc = initialise_once();
        if (rc == 0) return;
        if (attempt < 20 && rc == MDB_MAP_RESIZED) {
            // A size of 0 tells LMDB to take over the size found in the file. No other thread has
            // the store yet, so no lock is needed for changing the map.
            mdb_env_set_mapsize(env_, 0);
        } else if (attempt < 20 && rc == MDB_MAP_FULL) {
            MDB_envinfo info{};
            mdb_env_info(env_, &info);
            mdb_env_set_mapsize(env_, info.me_mapsize * 2);
        } else {
            fail(detail::status_from_lmdb(rc), "cannot initialise the registry store in " + dir_.string() + ": " +
                                                   mdb_strerror(rc));
        }
    }
}

// Prepares the store in a single write transaction and returns LMDB's code. LMDB admits one writer
// at a time, so processes opening the store together take turns, and the later ones find the work
// done.
int Store::initialise_once() {
    using namespace detail;
    MDB_txn* raw = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &raw);
    if (rc) return rc;
    Txn txn(*this, raw, true);
    try {
        for (auto [name, dbi] : {std::pair{"meta", &meta_}, {"keys", &keys_}, {"children", &children_},
                                 {"values", &values_}, {"usage", &usage_}}) {
            // LMDB keeps these handles only if the transaction commits, so another attempt opens
            // all of them again.
            rc = mdb_dbi_open(raw, name, MDB_CREATE, dbi);
            if (rc) throw LmdbError{rc};
        }
        std::string_view v;
        if (!txn.get(meta_, "format", &v)) {
            txn.put(meta_, "format", id_key(1));
            txn.put(meta_, "next_id", id_key(kFirstFreeId));
            txn.put(meta_, "seq", id_key(0));
        } else if (id_from(v) != 1) {
            throw LmdbError{MDB_VERSION_MISMATCH};
        }
        // What each owner holds is counted once, then kept up to date by every write.
        if (!txn.get(meta_, "usage", &v)) txn.count_usage();
        for (auto id : {kMachineId, kUsersId})
            if (!txn.get(keys_, id_key(id), &v)) txn.put_key(id, root_record(id));
        keep_root_only_keys(txn);

        // Volatile keys of an earlier boot go once per boot.
        std::string boot_bytes(reinterpret_cast<const char*>(boot_.data()), boot_.size());
        if (!txn.get(meta_, "boot", &v) || v != boot_bytes) {
            std::vector<std::pair<std::uint64_t, KeyRecord>> stale;
            txn.scan(keys_, "", [&](std::string_view k, std::string_view val) {
                KeyRecord r;
                // The plain records are scanned, because key() would hide the very keys looked
                // for.
                if (decode(val, r) && r.is_volatile && r.boot != boot_) stale.emplace_back(id_from(k), r);
                return true;
            });
            for (auto& [id, r] : stale) {
                std::string_view still;
                if (!txn.get(keys_, id_key(id), &still)) continue;  // went with a stale parent
                // The link goes first and separately, as delete_subtree leaves the parent's table
                // entry in place.
                txn.unlink_child(r.parent, r.name);
                txn.delete_subtree(id);
            }
            txn.put(meta_, "boot", boot_bytes);
        }
        // Books the usage of the roots created and the keys purged above, without limits, so that
        // opening a full store does not fail on quota.
        txn.settle(nullptr);
        return txn.commit();
    } catch (const LmdbError& e) {
        return e.rc;
    }
}

Store::~Store() {
    {
        std::lock_guard<std::mutex> lock(watcher_mutex_);
        // The watcher's thread reads through the environment, so it has to end before the
        // environment is closed.
        watcher_.reset();
    }
    if (changed_fd_ >= 0) ::close(changed_fd_);
    if (env_) mdb_env_close(env_);
}

// Returns true with the transaction begun and the shared lock held. False with ERROR_SUCCESS means
// the map size was adopted and the caller should try again; false with another status is a
// failure. The lock must come in unlocked.
bool Store::begin(bool write, MDB_txn** txn, std::shared_lock<std::shared_mutex>& lock, LSTATUS* status) {
    lock.lock();
    int rc = mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, txn);
    if (rc == 0) return true;
    // Released before adopt_map_size, which needs the map mutex exclusively.
    lock.unlock();
    if (rc == MDB_MAP_RESIZED) {
        adopt_map_size();
        *status = ERROR_SUCCESS;
        return false;
    }
    *status = detail::status_from_lmdb(rc);
    return false;
}

// Doubles the map up to the limit. seen_map_size is the size at which the caller ran out of room.
// From 32 MiB with a limit of 48 MiB the map grows to 48, and the next call returns false.
bool Store::grow(std::size_t seen_map_size) {
    // LMDB allows a new map size only while this process has no transaction open; taking the mutex
    // exclusively waits for those begun under the shared lock.
    std::unique_lock<std::shared_mutex> lock(map_mutex_);
    int dead = 0;
    // Readers left by dead processes keep old pages from being reused, so they are cleared here
    // too.
    mdb_reader_check(env_, &dead);
    MDB_envinfo info{};
    mdb_env_info(env_, &info);
    if (info.me_mapsize != seen_map_size) return true;  // another thread grew it already
    std::size_t next = std::min<std::uint64_t>(info.me_mapsize * 2, limits_.max_map_size);
    if (next <= info.me_mapsize) {
        detail::log_refusal("the registry is full: its map is at its limit of " + std::to_string(info.me_mapsize) +
                            " bytes");
        return false;
    }
    int rc = mdb_env_set_mapsize(env_, next);
    if (rc) host::log::error("registry", "cannot grow the registry map: " + std::string(mdb_strerror(rc)));
    else host::log::verbose("registry", "registry map grown to " + std::to_string(next) + " bytes");
    return true;
}

void Store::adopt_map_size() {
    std::unique_lock<std::shared_mutex> lock(map_mutex_);
    mdb_env_set_mapsize(env_, 0);  // takes the size another process grew the map to
}

// Call this once the commit is done: a watcher woken earlier would read the old counters and go
// back to sleep. Writing the file wakes the watchers of other processes through inotify; this
// process's own watcher is poked directly.
void Store::after_commit(std::uint64_t seq) {
    if (changed_fd_ >= 0) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(seq >> (8 * i));
        // Writing at offset 0 each time keeps the file at eight bytes.
        [[maybe_unused]] auto n = ::pwrite(changed_fd_, b, sizeof b, 0);
    }
    std::lock_guard<std::mutex> lock(watcher_mutex_);
    if (watcher_) watcher_->poke();
}

LSTATUS Store::flush() {
    std::shared_lock<std::shared_mutex> lock(map_mutex_);
    // The forced sync also writes out the last commit's meta page, which MDB_NOMETASYNC leaves
    // behind.
    int rc = mdb_env_sync(env_, 1);
    return detail::status_from_lmdb(rc);
}

// Created on first use, so a store without notifications has no extra thread.
Watcher& Store::watcher() {
    std::lock_guard<std::mutex> lock(watcher_mutex_);
    if (!watcher_) watcher_ = std::make_unique<Watcher>(*this);
    return *watcher_;
}

// Returns null instead of starting a watcher; the store keeps ownership of what it returns.
Watcher* Store::existing_watcher() {
    std::lock_guard<std::mutex> lock(watcher_mutex_);
    return watcher_.get();
}

// ---- stores by folder -------------------------------------------------------------------

namespace {

// The map holds weak references, so a store closes when its last user lets go. The default store
// is held strongly and stays open between calls.
struct Stores {
    std::mutex mutex;
    std::map<std::filesystem::path, std::weak_ptr<Store>> open;
    std::filesystem::path default_dir;
    std::shared_ptr<Store> default_store;
};

// Never destroyed: a store must not be closed by a forked child or during exit.
Stores& stores() {
    static Stores* s = new Stores;
    return *s;
}

// The caller must hold s.mutex. The options count only when the store is really opened here; a
// store already open is returned with the options it was first given.
std::shared_ptr<Store> open_locked(Stores& s, const std::filesystem::path& dir, const StoreOptions& options) {
    auto it = s.open.find(dir);
    if (it != s.open.end()) {
        if (auto existing = it->second.lock()) {
            if (existing->pid() == getpid()) return existing;
            // Inherited across fork(): LMDB environments are not; keep the parent's
            // object alive (never closed here) and open our own.
            new std::shared_ptr<Store>(existing);
        }
    }
    auto store = std::make_shared<Store>(dir, options);
    s.open[dir] = store;
    return store;
}

}  // namespace

std::shared_ptr<Store> open_store(const std::filesystem::path& dir, const StoreOptions& options) {
    auto& s = stores();
    std::lock_guard<std::mutex> lock(s.mutex);
    return open_locked(s, dir, options);
}

std::shared_ptr<Store> default_store() {
    std::filesystem::path dir = host::paths::data_dir() / "registry";
    auto& s = stores();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The folder is compared on each call, so a changed data folder leads to another store, and a
    // forked child fails the pid test and opens its own.
    if (s.default_store && s.default_dir == dir && s.default_store->pid() == getpid()) return s.default_store;
    if (s.default_store && s.default_store->pid() != getpid()) new std::shared_ptr<Store>(std::move(s.default_store));
    s.default_store.reset();
    auto store = open_locked(s, dir, {});
    s.default_store = store;
    s.default_dir = dir;
    return store;
}

std::filesystem::path store_dir(const Store& store) { return store.dir(); }

LSTATUS flush_store(Store& store) { return store.flush(); }

// An owner without a row gets zeros.
StoreUsage owner_usage(Store& store, std::uint32_t owner) {
    StoreUsage u;
    store.read([&](detail::Txn& t) -> LSTATUS {
        std::string_view v;
        if (t.get(store.usage_, detail::usage_key(owner), &v)) u = detail::decode_usage(v);
        return ERROR_SUCCESS;
    });
    return u;
}

StoreUsage total_usage(Store& store) {
    StoreUsage u;
    store.read([&](detail::Txn& t) -> LSTATUS {
        std::string_view v;
        if (t.get(store.meta_, "usage", &v)) u = detail::decode_usage(v);
        return ERROR_SUCCESS;
    });
    return u;
}

// ---- identities ----------------------------------------------------------------------------

namespace {

// The gid of "halvo-admin", looked up again after a while (the group may be made later).
std::optional<gid_t> admin_gid() {
    static std::mutex mutex;
    static std::optional<gid_t> cached;
    static std::chrono::steady_clock::time_point when{};
    std::lock_guard<std::mutex> lock(mutex);
    auto now = std::chrono::steady_clock::now();
    // The cached answer is used for ten seconds, and that includes the answer that there is no
    // such group.
    if (when != std::chrono::steady_clock::time_point{} && now - when < std::chrono::seconds(10)) return cached;
    struct group gr{}, *res = nullptr;
    std::vector<char> buf(16384);
    cached.reset();
    if (getgrnam_r("halvo-admin", &gr, buf.data(), buf.size(), &res) == 0 && res) cached = res->gr_gid;
    when = now;
    return cached;
}

}  // namespace

// Membership is decided once, here; a Caller kept for longer does not notice later changes to the
// admin group.
Caller Caller::make(std::uint32_t uid, std::vector<std::uint32_t> gids) {
    Caller c;
    c.uid = uid;
    c.gids = std::move(gids);
    c.admin = uid == 0;
    if (!c.admin) {
        auto g = admin_gid();
        c.admin = g && std::find(c.gids.begin(), c.gids.end(), *g) != c.gids.end();
    }
    return c;
}

Caller Caller::current() {
    // The effective group is added by hand, because getgroups need not include it.
    std::vector<std::uint32_t> gids{static_cast<std::uint32_t>(getegid())};
    int n = getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(n));
        // If this second call fails, n is negative and the loop adds nothing.
        n = getgroups(n, groups.data());
        for (int i = 0; i < n; ++i) gids.push_back(groups[static_cast<std::size_t>(i)]);
    }
    return make(geteuid(), std::move(gids));
}

std::u16string user_sid(std::uint32_t uid) {
    if (uid == 0) return u"S-1-5-18";
    return host::text::to_utf16("S-1-22-1-" + std::to_string(uid));
}

// The way back from user_sid. After the prefix come one to ten digits, enough for any 32-bit
// number.
std::optional<std::uint32_t> uid_from_sid(std::u16string_view sid) {
    if (host::text::equals_nocase(sid, u"S-1-5-18")) return 0u;
    constexpr std::u16string_view prefix = u"S-1-22-1-";
    if (sid.size() <= prefix.size() || sid.size() > prefix.size() + 10 ||
        !host::text::starts_with_nocase(sid, prefix))
        return std::nullopt;
    const auto v = host::text::parse_decimal_u32(sid.substr(prefix.size()));
    // Leading zeros are refused, so "S-1-22-1-007" is not a second name for uid 7. The highest
    // 32-bit value is refused too, as system calls use it to mean no uid.
    if (!v || *v > 0xFFFFFFFEu || (sid.size() > prefix.size() + 1 && sid[prefix.size()] == u'0')) return std::nullopt;
    return *v;
}

// Low byte first whatever the machine: "A" becomes 41 00. No terminator is added.
std::string utf16_bytes(std::u16string_view u) {
    std::string b(u.size() * 2, '\0');
    for (std::size_t i = 0; i < u.size(); ++i) {
        b[2 * i] = static_cast<char>(u[i] & 0xFF);
        b[2 * i + 1] = static_cast<char>(u[i] >> 8);
    }
    return b;
}

// An odd last byte is dropped, so five bytes give two units. The bytes go through unsigned char so
// that one above 0x7F does not spread its sign into the high half.
std::u16string utf16_units(std::string_view bytes) {
    std::u16string u(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < u.size(); ++i)
        u[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return u;
}

// ---- consistency ---------------------------------------------------------------------------

std::vector<std::string> verify_store(Store& store) {
    using namespace detail;
    // One line for each inconsistency; an empty list means none was found. All checks run in one
    // read transaction, so a write in progress elsewhere cannot look like damage.
    std::vector<std::string> problems;
    LSTATUS st = store.read([&](Txn& txn) -> LSTATUS {
        std::map<std::uint64_t, KeyRecord> keys;
        std::string_view v;
        std::uint64_t next_id = txn.get(store.meta_, "next_id", &v) ? id_from(v) : 0;
        std::uint64_t seq = txn.seq();
        // Every record decodes; ids are below next_id; counters never pass the sequence.
        std::vector<std::pair<std::string, std::string>> rows;
        // Refills rows with copies of a whole table; each call replaces the table before, so every
        // check finishes with its rows before the next one loads.
        auto all = [&](MDB_dbi dbi) {
            rows.clear();
            txn.scan(dbi, "", [&](std::string_view k, std::string_view val) {
                rows.emplace_back(k, val);
                return true;
            });
        };
        all(store.keys_);
        for (auto& [k, val] : rows) {
            KeyRecord r;
            std::uint64_t id = id_from(k);
            if (!decode(val, r)) {
                problems.push_back("key record " + std::to_string(id) + " does not decode");
                // The key is left out of the map, so its links and values are reported below as
                // belonging to a missing key.
                continue;
            }
            if (!id || id >= next_id) problems.push_back("key id " + std::to_string(id) + " out of range");
            for (int i = 0; i < 4; ++i)
                if (r.direct[i] > seq || r.subtree[i] > seq)
                    problems.push_back("key " + std::to_string(id) + " has a change counter past the sequence");
            keys[id] = r;
        }
        for (auto id : {kMachineId, kUsersId})
            if (!keys.count(id)) problems.push_back("root key " + std::to_string(id) + " is missing");
        // Every non-root key is linked once from its parent, under its own name.
        std::map<std::uint64_t, int> links;
        all(store.children_);
        for (auto& [k, val] : rows) {
            std::uint64_t parent = id_from(std::string_view(k).substr(0, 8));
            std::uint64_t child = id_from(val);
            auto it = keys.find(child);
            if (it == keys.end()) {
                problems.push_back("link to missing key " + std::to_string(child));
                continue;
            }
            // The name is compared through name_key, so shortened long names are checked as well.
            if (it->second.parent != parent || name_key(parent, fold(it->second.name)) != k)
                problems.push_back("link to key " + std::to_string(child) + " does not match its record");
            ++links[child];
        }
        for (auto& [id, r] : keys) {
            // The two roots have no parent, so they are not expected to be linked.
            if (id == kMachineId || id == kUsersId) continue;
            if (links[id] != 1) problems.push_back("key " + std::to_string(id) + " is linked " + std::to_string(links[id]) + " times");
            if (!keys.count(r.parent)) problems.push_back("key " + std::to_string(id) + " has no parent");
            else if (keys[r.parent].is_volatile && !r.is_volatile)
                problems.push_back("key " + std::to_string(id) + " is stable under a volatile parent");
        }
        // Every value belongs to a key and is filed under its own name.
        all(store.values_);
        for (auto& [k, val] : rows) {
            std::uint64_t owner = id_from(std::string_view(k).substr(0, 8));
            ValueRecord r;
            if (!decode(val, r)) {
                problems.push_back("value record of key " + std::to_string(owner) + " does not decode");
                continue;
            }
            if (!keys.count(owner)) problems.push_back("value of missing key " + std::to_string(owner));
            if (name_key(owner, fold(r.name)) != k)
                problems.push_back("value of key " + std::to_string(owner) + " filed under another name");
        }
        // The usage kept by each write is what the records hold.
        StoreUsage total;
        // Compares what settle() kept up to date with a fresh count, in both directions: owners
        // whose row is missing or wrong, then rows whose owner has no records.
        auto per = recount(txn, &total);
        all(store.usage_);
        std::map<std::uint32_t, StoreUsage> kept;
        for (auto& [k, val] : rows) {
            std::uint32_t owner = 0;
            for (unsigned char c : k) owner = (owner << 8) | c;
            kept[owner] = decode_usage(val);
        }
        auto same = [](const StoreUsage& a, const StoreUsage& b) { return a.bytes == b.bytes && a.keys == b.keys; };
        for (auto& [owner, u] : per)
            if (!kept.count(owner) || !same(kept[owner], u))
                problems.push_back("the usage kept for uid " + std::to_string(owner) + " differs from its records");
        for (auto& [owner, u] : kept)
            if (!per.count(owner))
                problems.push_back("usage kept for uid " + std::to_string(owner) + ", who owns nothing");
        StoreUsage kept_total = txn.get(store.meta_, "usage", &v) ? decode_usage(v) : StoreUsage{};
        if (!same(kept_total, total)) problems.push_back("the usage kept for the store differs from its records");
        return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) problems.push_back("cannot read the store: " + host::win::win32_message(static_cast<DWORD>(st)));
    return problems;
}

}  // namespace host::registry
