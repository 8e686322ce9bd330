/*
 * Implements registry operations on a transactional store. Paths are split into components and
 * walked to numeric key ids, and the rules in a key's record are weighed against the caller. A
 * plain handle stands for one key; a merged handle lays the caller's own classes over the
 * machine's for reading and picks just one of the two for writing. Most calls that take a handle
 * pass a remote one to endpoint_client; local work runs in store transactions, finding its keys
 * through read_sides or write_side. Enumeration keeps cursors and merged lists in the handle,
 * guarded by the handle's mutex.
 */
#include "host/registry/keys.h"

#include "host/registry/endpoint_client.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/text/case.h"
#include "host/text/utf.h"

// POSIX leaves the declaration of environ to the program, so it is made here for the
// case-insensitive search in expand_environment.
extern char** environ;

namespace host::registry::detail {
namespace {

// Relative path that both halves of the merged view share: it is walked from the machine's root
// and from the caller's own root.
const std::vector<std::u16string>& classes_path() {
    static const std::vector<std::u16string> p{u"SOFTWARE", u"Classes"};
    return p;
}

// Root and the owner of the store's files pass every rule, other administrators every
// rule but root's own.
bool allowed(const Store& store, const Caller& c, const KeyRecord& r, bool write) {
    // The order matters: these two callers pass before Access::Root is tested, and Access::Root is
    // tested before the admin flag, so an administrator is still refused on a root-only key. For
    // example, with write set to OwnerAndAdmins and owner 1000, uid 1000 passes and a non-admin
    // uid 1001 does not.
    if (c.uid == 0 || c.uid == store.file_owner()) return true;
    Access a = write ? r.write : r.read;
    if (a == Access::Root) return false;
    return c.admin || a == Access::Everyone || c.uid == r.owner;
}

// Two tests must both hold: the right was granted when the handle was opened, and the key's
// present rules still let the caller in. A rule tightened after the open therefore takes effect on
// handles that already exist.
bool may(const KeyObject& o, REGSAM right, const KeyRecord& r, bool write) {
    return (o.granted & right) && allowed(*o.store, o.caller, r, write);
}

KeyRecord user_root_record(std::u16string_view sid) {
    KeyRecord r;
    r.owner = uid_from_sid(sid).value_or(0);
    r.read = Access::OwnerAndAdmins;
    r.write = Access::OwnerAndAdmins;
    r.parent = kUsersId;
    r.name = std::u16string(sid);
    return r;
}

std::uint64_t now_filetime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return host::win::to_u64(ft);
}

// "SOFTWARE\Wow6432Node" is "SOFTWARE" (and "SOFTWARE\Classes\Wow6432Node" is
// "SOFTWARE\Classes"): one store serves both views.
bool is_wow_alias(Txn& t, std::uint64_t parent, std::u16string_view comp) {
    // Cheapest test first: the parent's record is read just for a component with this name. The
    // match then goes by the names of the parent and, for Classes, of the grandparent, so a
    // Wow6432Node elsewhere is an ordinary key.
    if (!host::text::equals_nocase(comp, u"Wow6432Node")) return false;
    KeyRecord r;
    if (!t.key(parent, &r)) return false;
    if (host::text::equals_nocase(r.name, u"SOFTWARE")) return true;
    if (!host::text::equals_nocase(r.name, u"Classes")) return false;
    KeyRecord up;
    return t.key(r.parent, &up) && host::text::equals_nocase(up.name, u"SOFTWARE");
}

// Follows the components down from `id` and gives the id reached, or 0 once one is missing. An
// alias component is skipped without moving, so SOFTWARE, Wow6432Node, Vendor ends at the same key
// as SOFTWARE, Vendor. With no components the start id comes back unchanged.
std::uint64_t walk(Txn& t, std::uint64_t id, const std::vector<std::u16string>& comps) {
    for (auto& c : comps) {
        if (!id) return 0;
        if (is_wow_alias(t, id, c)) continue;
        id = t.child(id, c);
    }
    return id;
}

std::vector<std::u16string> concat(const std::vector<std::u16string>& a, const std::vector<std::u16string>& b) {
    std::vector<std::u16string> r(a);
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Gives 0 while the caller has no key of their own; callers must test for that before walking
// further.
std::uint64_t user_root(Txn& t, const KeyObject& o) { return t.child(kUsersId, o.sid); }

// One key that an operation reads or writes. `rec` can hold usable rules while `exists` is false:
// plain_side fills it for a user root not yet made, with id 0. Code that reads children or values
// must therefore look at `exists` first.
struct Side {
    std::uint64_t id = 0;
    KeyRecord rec;
    bool exists = false;
};

// Id 0 is never looked up, so the result of a failed walk can be passed in directly. On failure
// `s->id` still holds the id that was asked for, which is why plain_side sets it back to 0.
bool load(Txn& t, std::uint64_t id, Side* s) {
    s->id = id;
    s->exists = id && t.key(id, &s->rec);
    return s->exists;
}

LSTATUS plain_side(Txn& t, const KeyObject& o, Side* s) {
    // A handle with an id is tied to that key: if the record is gone the caller hears that it was
    // deleted, even if a new key has since been made under the same name. Id 0 means the caller's
    // own root, looked up by sid every time.
    if (o.id) return load(t, o.id, s) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    // The caller's own key reads as an empty key until something is written to it.
    if (!load(t, user_root(t, o), s)) {
        s->id = 0;
        s->rec = user_root_record(o.sid);
    }
    return ERROR_SUCCESS;
}

// The keys a handle reads from, in order of precedence. A plain handle has one side,
// which may be the caller's own key before it exists (id 0).
LSTATUS read_sides(Txn& t, const KeyObject& o, std::vector<Side>* sides) {
    sides->clear();
    if (!o.merged) {
        Side s;
        LSTATUS st = plain_side(t, o, &s);
        if (st) return st;
        sides->push_back(std::move(s));
        return ERROR_SUCCESS;
    }
    // Both sides are found again by path on each call, so a merged handle picks up a key that
    // appears on either side after it was opened.
    auto comps = concat(classes_path(), o.rel);
    Side user, machine;
    if (std::uint64_t root = user_root(t, o); root && load(t, walk(t, root, comps), &user)) sides->push_back(user);
    if (load(t, walk(t, kMachineId, comps), &machine)) sides->push_back(machine);
    // An empty list is a success just for the top of the merged view, which may exist on neither
    // side. Callers must not index `sides` for a merged handle without checking; for a plain one
    // there is exactly one entry.
    if (sides->empty() && !o.rel.empty()) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// Creates what is missing of `comps` under `start`. The final key gets `options` and
// `klass`; keys made on the way get `options` too.
LSTATUS create_path(Txn& t, const Caller& c, std::uint64_t start, const std::vector<std::u16string>& comps,
                    DWORD options, const std::u16string* klass, std::uint64_t* out, bool* created) {
    Store& store = t.store();
    KeyRecord cur_rec;
    // `cur_rec` is kept as the record of `cur` throughout, because the permission, volatility and
    // inheritance steps below all look at the parent of the key being made.
    if (!t.key(start, &cur_rec)) return ERROR_KEY_DELETED;
    std::uint64_t cur = start;
    *created = false;
    for (std::size_t i = 0; i < comps.size(); ++i) {
        const auto& comp = comps[i];
        // An alias names the key already reached, so nothing is created and `*created` keeps its
        // value.
        if (is_wow_alias(t, cur, comp)) continue;
        // Passing through an existing key clears `*created`, so at the end it tells whether the
        // last key reached was new, not whether something was made on the way.
        if (std::uint64_t next = t.child(cur, comp)) {
            t.key(next, &cur_rec);
            cur = next;
            *created = false;
            continue;
        }
        // A component directly under the users key may be a sid. Callers may create the root that
        // belongs to their own uid without write access to the users key; without this exception
        // an ordinary user could never store a first value.
        auto sid_uid = cur == kUsersId ? uid_from_sid(comp) : std::nullopt;
        bool own_root = sid_uid && *sid_uid == c.uid;
        if (!own_root && !allowed(store, c, cur_rec, true)) return ERROR_ACCESS_DENIED;
        // The options are for the key asked for; keys made on the way are stable unless
        // they are made under a volatile key.
        bool last = i + 1 == comps.size();
        // Asking for a volatile A\B\C under a stable key makes A and B stable and C volatile.
        // Under a volatile key all three become volatile, and leaving the flag out is refused,
        // since a stable key would outlive its parent.
        bool vol = (options & REG_OPTION_VOLATILE) && (last || cur_rec.is_volatile);
        if (cur_rec.is_volatile && !vol) return ERROR_CHILD_MUST_BE_VOLATILE;
        // A volatile key of an earlier boot may still hold the name: it goes now.
        std::string_view old;
        // t.child has found nothing usable, yet the row for the name may still be there. The old
        // subtree and link must go before the new link is written under the same name.
        if (t.get(store.children_, name_key(cur, fold(comp)), &old)) {
            if (std::uint64_t stale = id_from(old)) t.delete_subtree(stale);
            t.unlink_child(cur, comp);
        }
        KeyRecord r;
        if (sid_uid) {
            r = user_root_record(comp);
        } else {
            // Other keys inherit owner and rules from the parent. The root-only test comes after
            // this, so that it overrides an inherited write rule.
            r.owner = cur_rec.owner;
            r.read = cur_rec.read;
            r.write = cur_rec.write;
        }
        if (root_only_key(t, cur, comp)) r.write = Access::Root;
        r.is_volatile = vol;
        if (vol) r.boot = store.boot();
        r.parent = cur;
        r.name = comp;
        if (klass && last) r.klass = *klass;
        r.last_write = now_filetime();
        std::uint64_t id = t.new_id();
        // The record and the link from the parent belong together: walk needs the link to find the
        // id, and the record to accept it as a key. The change is reported on the parent, whose
        // list of names grew.
        t.put_key(id, r);
        t.link_child(cur, comp, id);
        t.changed(cur, kChangeName);
        cur = id;
        cur_rec = std::move(r);
        *created = true;
    }
    *out = cur;
    return ERROR_SUCCESS;
}

// The key writes through `o` go to: the handle's key, or for the merged view the
// machine's classes when the caller is root and the caller's own otherwise. With
// `create`, missing keys on the way are made.
LSTATUS write_side(Txn& t, const KeyObject& o, bool create, Side* s) {
    // On success `s` is an existing key in every branch. Without `create`, a user root not yet
    // made gives ERROR_FILE_NOT_FOUND here, although plain_side accepts it for reading.
    if (!o.merged) {
        LSTATUS st = plain_side(t, o, s);
        if (st || s->exists) return st;
        if (!create) return ERROR_FILE_NOT_FOUND;
        std::uint64_t id = 0;
        bool created = false;
        st = create_path(t, o.caller, kUsersId, {o.sid}, 0, nullptr, &id, &created);
        if (st) return st;
        load(t, id, s);
        return ERROR_SUCCESS;
    }
    auto comps = concat(classes_path(), o.rel);
    std::uint64_t base = kMachineId;
    // For a caller other than root the sid becomes the first component, so create_path can make
    // the user's root too. With rel {.txt}, uid 1000 gets sid\SOFTWARE\Classes\.txt under the
    // users key, and root gets SOFTWARE\Classes\.txt under the machine key.
    if (o.caller.uid != 0) {
        comps.insert(comps.begin(), o.sid);
        base = kUsersId;
    }
    if (!create) return load(t, walk(t, base, comps), s) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    std::uint64_t id = 0;
    bool created = false;
    LSTATUS st = create_path(t, o.caller, base, comps, 0, nullptr, &id, &created);
    if (st) return st;
    load(t, id, s);
    return ERROR_SUCCESS;
}

// Adds the specific rights behind each generic bit, then drops the generic bits. The WOW64 view
// bits go as well, because both views are the same keys here.
REGSAM map_generic(REGSAM sam) {
    if (sam & GENERIC_READ) sam |= KEY_READ;
    if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
    if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
    if (sam & GENERIC_ALL) sam |= KEY_ALL_ACCESS;
    return sam & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | KEY_WOW64_RES);
}

// Turns the requested access into the rights the handle will carry. Outside MAXIMUM_ALLOWED it is
// all or nothing: one read or write right that the rules do not permit refuses the whole request,
// while bits belonging to neither set are dropped silently.
LSTATUS grant(REGSAM sam, bool read_ok, bool write_ok, REGSAM* granted) {
    sam = map_generic(sam);
    REGSAM ok = (read_ok ? kReadRights : 0) | (write_ok ? kWriteRights : 0);
    // This request cannot fail: the caller gets whatever is permitted, which may be no rights at
    // all.
    if (sam & MAXIMUM_ALLOWED) {
        *granted = ok;
        return ERROR_SUCCESS;
    }
    if ((sam & (kReadRights | kWriteRights)) & ~ok) return ERROR_ACCESS_DENIED;
    *granted = sam & (kReadRights | kWriteRights);
    return ERROR_SUCCESS;
}

// Rights a new handle gets on the key(s) behind `o`.
LSTATUS grant_for(Txn& t, const KeyObject& o, REGSAM sam, REGSAM* granted) {
    std::vector<Side> sides;
    LSTATUS st = read_sides(t, o, &sides);
    if (st) return st;
    bool read_ok = true, write_ok = true;
    // One closed side is enough to withhold read rights from the whole merged view, matching
    // readable_sides, which refuses on the same condition.
    for (auto& s : sides) read_ok = read_ok && allowed(*o.store, o.caller, s.rec, false);
    if (!o.merged) {
        write_ok = allowed(*o.store, o.caller, sides[0].rec, true);
    } else {
        Side w;
        // If the write side does not exist yet, write rights are granted for now; create_path
        // makes the real check against the parent when the key is first written.
        if (write_side(t, o, false, &w) == ERROR_SUCCESS) write_ok = allowed(*o.store, o.caller, w.rec, true);
    }
    return grant(sam, read_ok, write_ok, granted);
}

// The spelling the merged view's path has in the store (the caller's side first), so
// that keys made on the other side later are spelt the same.
void respell(Txn& t, KeyObject& o) {
    // The first root on which the whole path exists supplies the spelling. If neither has all of
    // it, `o.rel` stays as the caller typed it.
    std::uint64_t roots[2] = {user_root(t, o), kMachineId};
    for (std::uint64_t root : roots) {
        std::uint64_t id = root ? walk(t, root, classes_path()) : 0;
        std::vector<std::u16string> names;
        for (const auto& comp : o.rel) {
            if (!id) break;
            // The alias has no record of its own, so the given spelling is kept. It must still be
            // pushed, or the count would fall short of `o.rel` and the match would be thrown away.
            if (is_wow_alias(t, id, comp)) {
                names.push_back(comp);
                continue;
            }
            id = t.child(id, comp);
            KeyRecord r;
            if (id && t.key(id, &r)) names.push_back(r.name);
        }
        if (id && names.size() == o.rel.size()) {
            o.rel = std::move(names);
            return;
        }
    }
}

// Copies what identifies the key, and leaves out the granted rights, cursors and merged lists. The
// new handle must get its own rights through grant_for, so opening a key again never carries over
// the base handle's.
KeyPtr derive(const KeyObject& base) {
    auto o = std::make_shared<KeyObject>();
    o->store = base.store;
    o->caller = base.caller;
    o->merged = base.merged;
    o->rel = base.rel;
    o->id = base.id;
    o->sid = base.sid;
    return o;
}

// Checks a key and everything below it before a recursive delete. A child whose record cannot be
// read does not stand in the way. Returning `ok` from the callback ends the scan at the first
// refusal, so a later child cannot overwrite a false result.
bool all_writable(Txn& t, const KeyObject& o, std::uint64_t id) {
    if (o.caller.uid == 0 || o.caller.uid == o.store->file_owner()) return true;
    KeyRecord r;
    if (t.key(id, &r) && !allowed(*o.store, o.caller, r, true)) return false;
    bool ok = true;
    t.for_each_child(id, [&](std::uint64_t kid) {
        ok = all_writable(t, o, kid);
        return ok;
    });
    return ok;
}

// Counts just those links whose record t.key accepts, so a leftover link does not keep its parent
// from being deleted. The scan stops at the first hit.
bool has_visible_child(Txn& t, std::uint64_t id) {
    bool any = false;
    t.for_each_child(id, [&](std::uint64_t kid) {
        any = t.key(kid, nullptr);
        return !any;
    });
    return any;
}

// The row at `index` among those under `prefix` that `ok` accepts.
template <typename Ok>
bool nth(Txn& t, MDB_dbi dbi, const std::string& prefix, EnumCursor& cursor, DWORD index, Ok&& ok, std::string* value) {
    std::string from;
    bool exclusive = false;
    DWORD skip = index;
    // Enumeration usually asks for 0, 1, 2 and so on, and the cursor saves counting from the start
    // each time. After index 4, a request for 4 starts at the stored row and one for 5 starts just
    // past it, both with nothing to skip. A request for 9 scans from the prefix and skips nine
    // accepted rows.
    if (cursor.valid && cursor.index == index) {
        from = cursor.key;
        skip = 0;
    } else if (cursor.valid && cursor.index + 1 == index) {
        from = cursor.key;
        exclusive = true;
        skip = 0;
    }
    bool found = false;
    std::string key;
    t.scan(
        dbi, prefix,
        [&](std::string_view k, std::string_view v) {
            // The scan can begin on the stored row itself, which was already returned. Comparing
            // keys, not dropping the first row blindly, keeps the next row from being lost when
            // the stored one has been deleted in between.
            if (exclusive && k == from) return true;
            // Rejected rows are passed over before `skip` is counted down, so an index numbers
            // accepted rows alone.
            if (!ok(v)) return true;
            if (skip) {
                --skip;
                return true;
            }
            found = true;
            key.assign(k);
            value->assign(v);
            return false;
        },
        from);
    // A miss drops the cursor, so the next request counts from the beginning again.
    if (found) cursor = EnumCursor{true, index, std::move(key)};
    else cursor.valid = false;
    return found;
}

// Builds the merged child or value list and caches it in the handle. Callers must hold the
// handle's mutex, as the lists and their sequence numbers are changed here. Keys and values have
// separate numbers, so filling one does not make the other look fresh.
LSTATUS merged_lists(Txn& t, KeyObject& o, const std::vector<Side>& sides, bool want_keys) {
    std::uint64_t seq = t.seq();
    if (want_keys && o.merged_keys_seq == seq) return ERROR_SUCCESS;
    if (!want_keys && o.merged_values_seq == seq) return ERROR_SUCCESS;
    if (want_keys) {
        // Keyed by the folded name, so names that differ in case count as one and the list comes
        // out sorted. try_emplace keeps the first entry, and the caller's side comes first: with
        // Foo there and FOO on the machine's side, the result is one entry, Foo.
        std::map<std::u16string, MergedKey> m;
        for (auto& s : sides)
            t.for_each_child(s.id, [&](std::uint64_t kid) {
                KeyRecord r;
                if (t.key(kid, &r)) m.try_emplace(fold(r.name), MergedKey{r.name, r.klass, r.last_write});
                return true;
            });
        o.merged_keys.clear();
        for (auto& [k, v] : m) o.merged_keys.push_back(std::move(v));
        o.merged_keys_seq = seq;
    } else {
        std::map<std::u16string, ValueRecord> m;
        for (auto& s : sides)
            t.for_each_value(s.id, [&](std::string_view bytes) {
                ValueRecord r;
                if (!decode(bytes, r)) throw LmdbError{MDB_CORRUPTED};
                // Moving from `r` in the same call that folds its name is sound: std::move is just
                // a cast, and the contents leave `r` inside try_emplace, after the folded key has
                // been made.
                m.try_emplace(fold(r.name), std::move(r));
                return true;
            });
        o.merged_values.clear();
        for (auto& [k, v] : m) o.merged_values.push_back(std::move(v));
        o.merged_values_seq = seq;
    }
    return ERROR_SUCCESS;
}

// Read sides the caller may use for `right`; ERROR_ACCESS_DENIED when one is closed to it.
LSTATUS readable_sides(Txn& t, const KeyObject& o, REGSAM right, std::vector<Side>* sides) {
    LSTATUS st = read_sides(t, o, sides);
    if (st) return st;
    for (auto& s : *sides)
        if (!may(o, right, s.rec, false)) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

}  // namespace

// Splits at backslashes and refuses empty components. "A\B\" gives A and B, while "\A", "A\\B" and
// "A\\" are bad paths, since just one trailing backslash is forgiven. An empty path succeeds with
// no components and means the base key itself.
LSTATUS split_path(std::u16string_view path, std::vector<std::u16string>* out) {
    out->clear();
    if (path.empty()) return ERROR_SUCCESS;
    if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
    if (path.back() == u'\\') path.remove_suffix(1);  // "Software\" names "Software"
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(u'\\', start);
        auto comp = path.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (comp.empty()) return ERROR_BAD_PATHNAME;
        if (comp.size() > MAX_REG_KEY_NAME) return ERROR_INVALID_PARAMETER;
        out->emplace_back(comp);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    if (out->size() > 512) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Opens without creating anything. `*out` is set on success alone, so a failed open leaves the
// caller's pointer as it was.
LSTATUS open_key(const KeyPtr& base, std::u16string_view subkey, REGSAM sam, KeyPtr* out) {
    if (base->remote) return endpoint_client::open_key(*base, subkey, sam, out);
    std::vector<std::u16string> comps;
    LSTATUS st = split_path(subkey, &comps);
    if (st) return st;
    auto o = derive(*base);
    st = base->store->read([&](Txn& t) -> LSTATUS {
        if (base->merged) {
            o->rel = concat(base->rel, comps);
            respell(t, *o);
        } else if (!comps.empty()) {
            Side s;
            LSTATUS r = plain_side(t, *base, &s);
            if (r) return r;
            // Below a user root that has not been made there is nothing to find. With an empty
            // subkey this branch is skipped, and the handle keeps id 0 and stands for that root.
            o->id = s.exists ? walk(t, s.id, comps) : 0;
            if (!o->id) return ERROR_FILE_NOT_FOUND;
        }
        std::vector<Side> sides;
        LSTATUS r = read_sides(t, *o, &sides);
        // For the merged view read_sides reports a path missing on both sides as deleted. When a
        // subkey was named, that simply means it was not found; with no subkey it is the base key
        // that has gone.
        if (r) return r == ERROR_KEY_DELETED && !comps.empty() ? ERROR_FILE_NOT_FOUND : r;
        return grant_for(t, *o, sam, &o->granted);
    });
    if (st == ERROR_SUCCESS) *out = std::move(o);
    return st;
}

LSTATUS create_key(const KeyPtr& base, std::u16string_view subkey, const std::u16string* klass, DWORD options,
                   REGSAM sam, KeyPtr* out, DWORD* disposition) {
    if (base->remote) return endpoint_client::create_key(*base, subkey, klass, options, sam, out, disposition);
    std::vector<std::u16string> comps;
    LSTATUS st = split_path(subkey, &comps);
    if (st) return st;
    if (options & REG_OPTION_CREATE_LINK) return ERROR_NOT_SUPPORTED;
    if (klass && klass->size() > 32767) return ERROR_INVALID_PARAMETER;
    auto o = derive(*base);
    bool created = false;
    st = base->store->write(base->caller, [&](Txn& t) -> LSTATUS {
        // Results are set back at the start, so a repeated run of this body would not build on ids
        // or paths left by an earlier one.
        created = false;
        o->rel = base->rel;
        o->id = base->id;
        if (base->merged) {
            o->rel = concat(base->rel, comps);
            respell(t, *o);
            std::vector<Side> sides;
            // A key on either side counts as existing and is opened. Just when both lack it is one
            // made, on the side that write_side picks for the caller.
            if (read_sides(t, *o, &sides) != ERROR_SUCCESS || sides.empty()) {
                if (!comps.empty() && !(base->granted & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
                Side w;
                LSTATUS r = write_side(t, *o, true, &w);
                if (r) return r;
                created = true;
            }
        } else if (!comps.empty()) {
            Side s;
            LSTATUS r = plain_side(t, *base, &s);
            if (r) return r;
            std::uint64_t existing = s.exists ? walk(t, s.id, comps) : 0;
            if (existing) {
                o->id = existing;
            } else {
                // This right is needed just when something has to be made; opening an existing key
                // through this call does not ask for it.
                if (!(base->granted & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
                if (!s.exists) {
                    // The base may be the caller's own root in name alone. It has to be made
                    // first, because create_path needs a starting key with a record.
                    r = write_side(t, *base, true, &s);
                    if (r) return r;
                }
                r = create_path(t, base->caller, s.id, comps, options, klass, &o->id, &created);
                if (r) return r;
            }
        }
        return grant_for(t, *o, sam, &o->granted);
    });
    if (st) return st;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *out = std::move(o);
    return ERROR_SUCCESS;
}

// Looks the value up side by side, so precedence works per value: if the caller's copy of a key
// has A and the machine's has A and B, A comes from the caller and B from the machine.
LSTATUS query_value(const KeyPtr& key, std::u16string_view name, ValueRecord* out) {
    if (key->remote) return endpoint_client::query_value(*key, name, out);
    // No stored value can have such a name, so a lookup reports it as not found, where set_value
    // calls the same name invalid.
    if (name.size() > MAX_REG_VALUE_NAME) return ERROR_FILE_NOT_FOUND;
    return key->store->read([&](Txn& t) -> LSTATUS {
        std::vector<Side> sides;
        LSTATUS st = readable_sides(t, *key, KEY_QUERY_VALUE, &sides);
        if (st) return st;
        for (auto& s : sides)
            if (s.exists && t.value(s.id, name, out)) return ERROR_SUCCESS;
        return ERROR_FILE_NOT_FOUND;
    });
}

namespace {
// Stores values of one key in one transaction, keeping the spelling each value was first
// given, as Windows does.
LSTATUS write_values(const KeyPtr& key, const std::vector<ValueRecord>& values) {
    if (!(key->granted & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return key->store->write(key->caller, [&](Txn& t) -> LSTATUS {
        Side s;
        LSTATUS st = write_side(t, *key, false, &s);
        // The key is made just when it is missing. In the merged view this is how a user's first
        // change to a machine class creates a private copy of the key path, which then holds the
        // new value alone.
        if (st == ERROR_FILE_NOT_FOUND || (st == ERROR_SUCCESS && !s.exists)) st = write_side(t, *key, true, &s);
        if (st) return st;
        // The granted right dates from the open, so the key's present rules are asked again before
        // anything is stored.
        if (!allowed(*key->store, key->caller, s.rec, true)) return ERROR_ACCESS_DENIED;
        // Taken by copy because the name may be replaced by the stored spelling. The change is
        // reported once after the loop, however many values were written.
        for (ValueRecord v : values) {
            ValueRecord old;
            if (t.value(s.id, v.name, &old)) v.name = old.name;
            t.put_value(s.id, v);
        }
        t.changed(s.id, kChangeLastSet);
        return ERROR_SUCCESS;
    });
}
}  // namespace

LSTATUS set_value(const KeyPtr& key, std::u16string_view name, DWORD type, std::string data) {
    if (key->remote) return endpoint_client::set_value(*key, name, type, data);
    if (name.size() > MAX_REG_VALUE_NAME) return ERROR_INVALID_PARAMETER;
    return write_values(key, {ValueRecord{type, std::u16string(name), std::move(data)}});
}

// Refuses the whole set if two names differ only in case: "Path" and "PATH" would be one value,
// and the later would overwrite the earlier. The names are checked before the remote branch, so
// both kinds of handle keep the same rule.
LSTATUS set_values(const KeyPtr& key, std::vector<ValueRecord> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].name.size() > MAX_REG_VALUE_NAME) return ERROR_INVALID_PARAMETER;
        for (std::size_t j = 0; j < i; ++j)
            if (fold(values[i].name) == fold(values[j].name)) return ERROR_INVALID_PARAMETER;
    }
    if (key->remote) return endpoint_client::set_values(*key, values);
    return write_values(key, values);
}

LSTATUS delete_value(const KeyPtr& key, std::u16string_view name) {
    if (key->remote) return endpoint_client::delete_value(*key, name);
    if (!(key->granted & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return key->store->write(key->caller, [&](Txn& t) -> LSTATUS {
        Side s;
        // Nothing is created for a deletion. In the merged view just the write side is touched, so
        // after a user deletes their own value the machine's value of that name shows through
        // again, and a value only the machine has is reported as not found.
        LSTATUS st = write_side(t, *key, false, &s);
        if (st) return st;
        if (!s.exists) return ERROR_FILE_NOT_FOUND;
        if (!allowed(*key->store, key->caller, s.rec, true)) return ERROR_ACCESS_DENIED;
        if (!t.del_value(s.id, name)) return ERROR_FILE_NOT_FOUND;
        t.changed(s.id, kChangeLastSet);
        return ERROR_SUCCESS;
    });
}

// Removes a key, its whole tree or just its contents, depending on `mode`. An empty subkey means
// the key behind the handle. Through a merged handle the path is walked on the write side alone,
// so the other side's key stays.
LSTATUS delete_key(const KeyPtr& key, std::u16string_view subkey, DeleteMode mode) {
    if (key->remote) return endpoint_client::delete_key(*key, subkey, mode);
    std::vector<std::u16string> comps;
    LSTATUS st = split_path(subkey, &comps);
    if (st) return st;
    return key->store->write(key->caller, [&](Txn& t) -> LSTATUS {
        Side base;
        LSTATUS r = write_side(t, *key, false, &base);
        if (r) return r;
        if (!base.exists) return ERROR_FILE_NOT_FOUND;
        std::uint64_t id = walk(t, base.id, comps);
        KeyRecord rec;
        if (!id || !t.key(id, &rec)) return ERROR_FILE_NOT_FOUND;
        // Emptying comes before the test for the two top keys, so those may be cleared though
        // never removed. Both names and values go, hence the two change reports.
        if (mode == DeleteMode::Contents) {
            if (!all_writable(t, *key, id)) return ERROR_ACCESS_DENIED;
            t.clear_key(id);
            t.changed(id, kChangeName);
            t.changed(id, kChangeLastSet);
            return ERROR_SUCCESS;
        }
        if (id == kMachineId || id == kUsersId) return ERROR_ACCESS_DENIED;
        if (mode == DeleteMode::Key) {
            if (!allowed(*key->store, key->caller, rec, true)) return ERROR_ACCESS_DENIED;
            if (has_visible_child(t, id)) return ERROR_ACCESS_DENIED;  // Windows' answer too
        } else if (!all_writable(t, *key, id)) {
            return ERROR_ACCESS_DENIED;
        }
        // The link is removed with the parent and name from the record, not the path the caller
        // gave, which may be spelt differently or pass through an alias.
        t.unlink_child(rec.parent, rec.name);
        t.delete_subtree(id);
        t.changed(rec.parent, kChangeName);
        return ERROR_SUCCESS;
    });
}

LSTATUS enum_key(const KeyPtr& key, DWORD index, MergedKey* out) {
    if (key->remote) return endpoint_client::enum_key(*key, index, out);
    // Even a read needs the lock: the cursor and the merged lists in the handle change during
    // enumeration, and two threads may share one handle.
    std::lock_guard<std::mutex> lock(key->mutex);
    return key->store->read([&](Txn& t) -> LSTATUS {
        std::vector<Side> sides;
        LSTATUS st = readable_sides(t, *key, KEY_ENUMERATE_SUB_KEYS, &sides);
        if (st) return st;
        if (key->merged) {
            merged_lists(t, *key, sides, true);
            if (index >= key->merged_keys.size()) return ERROR_NO_MORE_ITEMS;
            *out = key->merged_keys[index];
            return ERROR_SUCCESS;
        }
        if (!sides[0].exists) return ERROR_NO_MORE_ITEMS;
        KeyRecord r;
        std::string link;
        // The filter makes the index count just the links that lead to a readable record, so
        // leftover links cause no gaps in the numbering.
        bool found = nth(t, key->store->children_, id_key(sides[0].id), key->key_cursor, index,
                         [&](std::string_view v) { return t.key(id_from(v), nullptr); }, &link);
        if (!found || !t.key(id_from(link), &r)) return ERROR_NO_MORE_ITEMS;
        *out = MergedKey{r.name, r.klass, r.last_write};
        return ERROR_SUCCESS;
    });
}

LSTATUS enum_value(const KeyPtr& key, DWORD index, ValueRecord* out) {
    if (key->remote) return endpoint_client::enum_value(*key, index, out);
    std::lock_guard<std::mutex> lock(key->mutex);
    return key->store->read([&](Txn& t) -> LSTATUS {
        std::vector<Side> sides;
        LSTATUS st = readable_sides(t, *key, KEY_QUERY_VALUE, &sides);
        if (st) return st;
        if (key->merged) {
            merged_lists(t, *key, sides, false);
            if (index >= key->merged_values.size()) return ERROR_NO_MORE_ITEMS;
            *out = key->merged_values[index];
            return ERROR_SUCCESS;
        }
        if (!sides[0].exists) return ERROR_NO_MORE_ITEMS;
        std::string bytes;
        if (!nth(t, key->store->values_, id_key(sides[0].id), key->value_cursor, index,
                 [](std::string_view) { return true; }, &bytes))
            return ERROR_NO_MORE_ITEMS;
        // A plain listing reports an undecodable row as ERROR_BADDB for that index; the merged
        // list cannot be built around one and throws instead.
        if (!decode(bytes, *out)) return ERROR_BADDB;
        return ERROR_SUCCESS;
    });
}

LSTATUS query_info(const KeyPtr& key, KeyInfo* out) {
    if (key->remote) return endpoint_client::query_info(*key, out);
    std::lock_guard<std::mutex> lock(key->mutex);
    return key->store->read([&](Txn& t) -> LSTATUS {
        std::vector<Side> sides;
        LSTATUS st = readable_sides(t, *key, KEY_QUERY_VALUE, &sides);
        if (st) return st;
        KeyInfo info;
        // Lengths are kept in UTF-16 units and in UTF-8 bytes, each with its own maximum, since
        // the longest name may differ: "abc" is 3 units and 3 bytes, "éé" is 2 units and 4 bytes,
        // so the maxima are 3 and 4.
        auto utf8_len = [](std::u16string_view s) { return static_cast<DWORD>(host::text::to_utf8(s).size()); };
        auto add_key = [&](const std::u16string& name, const std::u16string& klass) {
            ++info.subkeys;
            info.max_subkey = std::max(info.max_subkey, static_cast<DWORD>(name.size()));
            info.max_subkey_utf8 = std::max(info.max_subkey_utf8, utf8_len(name));
            info.max_class = std::max(info.max_class, static_cast<DWORD>(klass.size()));
            info.max_class_utf8 = std::max(info.max_class_utf8, utf8_len(klass));
        };
        auto add_value = [&](const ValueRecord& v) {
            ++info.values;
            info.max_value_name = std::max(info.max_value_name, static_cast<DWORD>(v.name.size()));
            info.max_value_name_utf8 = std::max(info.max_value_name_utf8, utf8_len(v.name));
            info.max_value_data = std::max(info.max_value_data, static_cast<DWORD>(v.data.size()));
        };
        if (key->merged) {
            // Both lists are filled before counting, so a name present on both sides is counted
            // once.
            merged_lists(t, *key, sides, true);
            merged_lists(t, *key, sides, false);
            for (auto& k : key->merged_keys) add_key(k.name, k.klass);
            for (auto& v : key->merged_values) add_value(v);
        } else if (sides[0].exists) {
            t.for_each_child(sides[0].id, [&](std::uint64_t kid) {
                KeyRecord r;
                if (t.key(kid, &r)) add_key(r.name, r.klass);
                return true;
            });
            t.for_each_value(sides[0].id, [&](std::string_view bytes) {
                ValueRecord v;
                if (!decode(bytes, v)) throw LmdbError{MDB_CORRUPTED};
                add_value(v);
                return true;
            });
        }
        // Class and time come from the side with precedence, the caller's if it exists. For a
        // merged view with no sides they keep their defaults.
        if (!sides.empty()) {
            info.klass = sides[0].rec.klass;
            info.last_write = sides[0].rec.last_write;
        }
        *out = std::move(info);
        return ERROR_SUCCESS;
    });
}

// Gives the ids to watch and the sequence number to compare against. Both are read in one
// transaction, so a change committed later is not mistaken for part of the starting state.
LSTATUS watch_targets(const KeyPtr& key, std::vector<std::uint64_t>* ids, std::uint64_t* baseline) {
    if (!(key->granted & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    // The caller's own key is made first, so that there is something to watch.
    if (!key->merged && !key->id) {
        LSTATUS st = key->store->write(key->caller, [&](Txn& t) -> LSTATUS {
            Side s;
            return write_side(t, *key, true, &s);
        });
        if (st) return st;
    }
    return key->store->read([&](Txn& t) -> LSTATUS {
        std::vector<Side> sides;
        LSTATUS st = readable_sides(t, *key, KEY_NOTIFY, &sides);
        if (st) return st;
        ids->clear();
        for (auto& s : sides)
            if (s.exists) ids->push_back(s.id);
        if (ids->empty() && key->merged) ids->push_back(kMachineId);  // nothing yet: any change below HKLM
        *baseline = t.seq();
        return ERROR_SUCCESS;
    });
}

// Replaces %NAME% by the variable's value and leaves unknown names as they are. In "100% %HOME%"
// the text between the first two signs is a space, which names nothing; the second sign is then
// tried as an opening one, and HOME is expanded. Inserted values are not searched again.
std::u16string expand_environment(std::u16string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find(u'%', i);
        if (open == std::u16string_view::npos) break;
        std::size_t close = text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) break;
        out.append(text.substr(i, open - i));
        auto name = text.substr(open + 1, close - open - 1);
        std::string n8 = host::text::to_utf8(name);
        // An empty name is never looked up, so "%%" stays "%%". The exact spelling is tried first,
        // and the slower search follows because variable names ignore case on Windows.
        const char* v = name.empty() ? nullptr : std::getenv(n8.c_str());
        if (!v && !name.empty()) {
            for (char** e = environ; e && *e; ++e) {
                std::string_view entry(*e);
                auto eq = entry.find('=');
                if (eq != std::string_view::npos && host::text::equals_nocase(entry.substr(0, eq), n8)) {
                    v = *e + eq + 1;
                    break;
                }
            }
        }
        // A variable that is set but empty has a non-null value, so its reference is replaced by
        // nothing.
        if (v) {
            out += host::text::to_utf16(v);
            i = close + 1;
        } else {
            out.append(text.substr(open, close - open));  // keep "%NAME" and look again from the closing '%'
            i = close;
        }
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

}  // namespace host::registry::detail

namespace host::registry {

using namespace detail;

LSTATUS get_key_attributes(HKEY key, KeyAttributes* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    KeyPtr o;
    LSTATUS st = resolve(key, &o);
    if (st) return st;
    if (o->remote) return endpoint_client::get_attributes(*o, out);
    return o->store->read([&](Txn& t) -> LSTATUS {
        std::vector<Side> sides;
        LSTATUS r = readable_sides(t, *o, KEY_QUERY_VALUE, &sides);
        if (r) return r;
        // A merged view can have no sides at all, and then there is no record to report.
        if (sides.empty()) return ERROR_FILE_NOT_FOUND;
        const KeyRecord& rec = sides[0].rec;
        out->rules = KeyRules{rec.owner, rec.read, rec.write};
        out->is_volatile = rec.is_volatile;
        return ERROR_SUCCESS;
    });
}

LSTATUS set_key_rules(HKEY key, const KeyRules& rules, bool subtree) {
    KeyPtr o;
    LSTATUS st = resolve(key, &o);
    if (st) return st;
    if (o->remote) return endpoint_client::set_rules(*o, rules, subtree);
    return o->store->write(o->caller, [&](Txn& t) -> LSTATUS {
        Side s;
        LSTATUS r = write_side(t, *o, false, &s);
        if (r == ERROR_SUCCESS && !s.exists) r = write_side(t, *o, true, &s);
        if (r) return r;
        bool admin = o->caller.admin || o->caller.uid == o->store->file_owner();
        // Walks the tree with a list of its own instead of recursion. Each key is checked by its
        // own rules, not the top key's, so a single key below that the caller may not change ends
        // the call with an error.
        std::vector<std::uint64_t> todo{s.id};
        while (!todo.empty()) {
            std::uint64_t id = todo.back();
            todo.pop_back();
            KeyRecord rec;
            if (!t.key(id, &rec)) continue;
            // Only administrators give keys away; root's own keys stay root's.
            if (!admin && (rec.owner != o->caller.uid || rules.owner != rec.owner)) return ERROR_ACCESS_DENIED;
            // The caller needs write access under the old rules, and just root or the owner of the
            // store's files may make a key root-only; an administrator could otherwise set a rule
            // that locks administrators out.
            if (!allowed(*o->store, o->caller, rec, true) ||
                ((rules.read == Access::Root || rules.write == Access::Root) &&
                 !(o->caller.uid == 0 || o->caller.uid == o->store->file_owner())))
                return ERROR_ACCESS_DENIED;
            rec.owner = rules.owner;
            rec.read = rules.read;
            if (rec.write != Access::Root) rec.write = rules.write;  // a root-only key stays so
            t.put_key(id, rec);
            t.changed(id, kChangeSecurity, false);
            if (subtree)
                t.for_each_child(id, [&](std::uint64_t kid) {
                    todo.push_back(kid);
                    return true;
                });
        }
        return ERROR_SUCCESS;
    });
}

}  // namespace host::registry
