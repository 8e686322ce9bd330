// When a cached reputation has expired: at once after the module reached a better
// connectivity class, never while it fell back to a worse one, else after a life that
// depends on the entry's kind and reputation and the class in force.
#include "reputation/storage/file_rep_entry.h"

namespace {

// 90 days of 86400 seconds; the longest life that certificate, address and hash entries can get.
constexpr std::uint32_t kLifeCap = 7776000;

// The end itself counts as expired: created at 1000 with a life of 60, an entry is live at 1059
// and expired at 1060. A clock set back before the creation time leaves it live.
bool elapsed(std::uint64_t now, std::uint64_t created, std::uint32_t life) {
    const std::uint64_t end = created + life;  // unsigned, as stored
    return now >= end;
}

std::uint32_t capped(std::uint32_t life) { return life >= kLifeCap ? kLifeCap : life; }

}  // namespace

// Class values other than 1 and 2 fall to table 0, which keeps the index inside the three tables.
// Without a settings record the initial lives apply.
const LifeTable& ExpiryContext::life_table() const {
    const CacheSettings& s = settings ? *settings : CacheSettings::initial();
    if (current_class == 1 || current_class == 2) return s.tables[current_class];
    return s.tables[0];
}

bool HashPathsEntries::ExpiryManager::IsExpired(const ExpiryContext& context) const {
    if (ExpiredAtOnce(context)) return true;
    if (NeverExpires(context)) return false;
    return LifeElapsed(context, context.now);
}

// Strictly below: with class 2 in force an entry of class 1 goes at once, while one of class 2 is
// left to its life.
bool HashPathsEntries::expired_at_once(const ExpiryContext& context, std::uint32_t entry_class) {
    return entry_class < context.current_class;
}

// With class 0 in force, entries stored under another class are kept however old they are. An
// enterprise server also keeps class 2 entries while in class 1; elsewhere these age by table 1.
bool HashPathsEntries::never_expires(const ExpiryContext& context, std::uint32_t entry_class) {
    if (context.current_class == 0 && entry_class != 0) return true;
    return context.enterprise_server && context.current_class == 1 && entry_class == 2;
}

bool HashPathsEntries::FileRepEntry::NeverExpires(const ExpiryContext& context) const {
    return never_expires(context, connectivity_class());
}

// The network bit is tested first, so an entry with both bits set takes the network row. Unlike
// the other kinds, the configured life is used without the cap.
bool HashPathsEntries::FileRepEntry::LifeElapsed(const ExpiryContext& context, std::uint64_t now) const {
    LifeTable::Row row = LifeTable::kFileNonCacheEvent;
    if (block.state & kStateNetworkFile)
        row = LifeTable::kNetworkFile;
    else if (block.state & kStateCacheEvent)
        row = LifeTable::kFileCacheEvent;
    const std::uint32_t life = context.life_table().life(row, LifeTable::column_of(reputation_value()));
    return elapsed(now, block.created, life);
}

namespace {

// Shared by the three kinds that differ just in their row. A configured life of 10000000 seconds
// counts as 7776000 here.
bool reputation_life_elapsed(const ExpiryContext& context, const HashPathsEntries::ReputationEntry& entry,
                             LifeTable::Row row, std::uint64_t now) {
    const std::uint32_t life = context.life_table().life(row, LifeTable::column_of(entry.reputation_value()));
    return elapsed(now, entry.block.created, capped(life));
}

}  // namespace

bool HashPathsEntries::CertRepEntry::ExpiredAtOnce(const ExpiryContext& context) const {
    return expired_at_once(context, connectivity_class());
}
bool HashPathsEntries::CertRepEntry::NeverExpires(const ExpiryContext& context) const {
    return never_expires(context, connectivity_class());
}
bool HashPathsEntries::CertRepEntry::LifeElapsed(const ExpiryContext& context, std::uint64_t now) const {
    return reputation_life_elapsed(context, *this, LifeTable::kCertificate, now);
}

bool HashPathsEntries::IPRepEntry::ExpiredAtOnce(const ExpiryContext& context) const {
    return expired_at_once(context, connectivity_class());
}
bool HashPathsEntries::IPRepEntry::LifeElapsed(const ExpiryContext& context, std::uint64_t now) const {
    return reputation_life_elapsed(context, *this, LifeTable::kAddress, now);
}

bool HashPathsEntries::HashRepEntry::ExpiredAtOnce(const ExpiryContext& context) const {
    return expired_at_once(context, connectivity_class());
}
bool HashPathsEntries::HashRepEntry::NeverExpires(const ExpiryContext& context) const {
    return never_expires(context, connectivity_class());
}
bool HashPathsEntries::HashRepEntry::LifeElapsed(const ExpiryContext& context, std::uint64_t now) const {
    return reputation_life_elapsed(context, *this, LifeTable::kHash, now);
}

HashPathsEntries::ScanHistoryEntry::ScanHistoryEntry(std::uint32_t reputation, std::uint32_t scan_flags,
                                                     std::uint64_t usn, std::uint64_t now) {
    // Whole days since the epoch, held at 65535 so that a later day does not wrap in 16 bits.
    const std::uint64_t day = now / 86400;
    block.first_day = static_cast<std::uint16_t>(day > 0xFFFF ? 0xFFFF : day);
    block.flags = static_cast<std::uint16_t>(scan_flags);
    block.last_reputation = static_cast<std::uint8_t>(reputation > 255 ? 255 : reputation);
    block.count = 1;
    block.days_seen = 0;
    block.usn = usn;
}

// Days are counted from the first scan: first day 20000 and a scan on day 20003 give 3, and a
// clock set back gives 0. Flags add up over the scans while the reputation is replaced. The USN
// stays that of the first record.
void HashPathsEntries::ScanHistoryEntry::record_scan(std::uint32_t reputation, std::uint32_t scan_flags,
                                                     std::uint64_t now) {
    const std::uint64_t day = now / 86400;
    const std::uint64_t seen = day > block.first_day ? day - block.first_day : 0;
    block.days_seen = static_cast<std::uint8_t>(seen > 255 ? 255 : seen);
    block.last_reputation = static_cast<std::uint8_t>(reputation > 255 ? 255 : reputation);
    block.flags |= static_cast<std::uint16_t>(scan_flags);
    // Stops at 255; one more step would wrap the byte to 0.
    if (block.count < 255) ++block.count;
}
