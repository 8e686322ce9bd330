#include "communicator/records/telemetry_records.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "host/text/utf.h"
#include "host/loader/loader.h"
#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/server/filters/filters.h"
#include "reputation/utils/file_version_info.h"

namespace Rvn {

namespace {

constexpr std::uint32_t kFileMd5 = 0x200268;

bool Present(const RvnComplexItem& v) { return v.has_value != 0; }

// A u32 value that must fit one byte.
std::uint8_t ByteOf(const RvnComplexItem& v) { return TelemetryWriter::ToU8(v.get_uint32()); }

const std::uint8_t* BufferOf(const RvnComplexItem& v) {
    v.check_type(ATTR_TYPE_BUFFER);
    return static_cast<const std::uint8_t*>(v.payload_bytes());
}

// Wide text as UTF-8; a text that cannot be converted gives the empty text.
std::string Utf8Of(const RvnComplexItem& v) {
    const char16_t* w = v.get_wstring();
    if (!w) return std::string();
    std::size_t n = 0;
    while (n < v.length / 2 && w[n]) ++n;
    std::string out;
    if (!host::text::to_utf8_strict(std::u16string_view(w, n), out)) return std::string();
    return out;
}

// Hash and one byte: the layout of the primary certificate and parent records.
void WriteHashAndByte(TelemetryWriter& w, IRvnAttributeProvider& p, std::uint32_t hash_id, std::uint32_t byte_id) {
    const RvnComplexItem hash = p.GetAttribute(hash_id);
    const RvnComplexItem byte = p.GetAttribute(byte_id);
    if (!Present(hash) || !Present(byte)) return;
    const std::uint8_t* bytes = BufferOf(hash);
    const std::uint8_t b = ByteOf(byte);
    w.PutBytes(bytes, bytes ? hash.length : 0).PutU8(b);
}

std::uint64_t Scaled(double x) {
    const double v = x * 10000.0;
    if (!(v >= 0)) return 0;
    if (v >= 18446744073709551616.0) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(v);
}

// A NUL-terminated text inside a field of `size` bytes (never read past it).
std::string_view FieldText(const std::uint8_t* field, std::size_t size) {
    const char* c = reinterpret_cast<const char*>(field);
    return std::string_view(c, strnlen(c, size));
}

struct VersionState {
    std::mutex lock;
    ProductVersionTexts sources;
    bool have_content = false;
    std::string content;
    std::once_flag module_once;
    std::string module;
};
VersionState& versions() {
    static VersionState v;
    return v;
}

std::string OwnModuleVersion() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&OwnModuleVersion), &self))
        return "<error>";
    char16_t path[1024];
    const DWORD n = GetModuleFileNameW(self, path, 1024);
    if (n == 0 || n >= 1024) return "<error>";
    std::uint16_t a, b, c, d;
    if (!GetFileVersionNumbers(std::u16string(path, n), a, b, c, d)) return "<error>";
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

ProductVersionTexts DefaultSources() {
    return {get_engine_version, [] {
                // The library's own copy: a start-up empties it so the next record reads it again.
                reset_component_version_cache();
                return get_content_version();
            },
            get_system_core_version, OwnModuleVersion};
}

}  // namespace

std::uint16_t RepCategory(std::uint32_t a, std::uint32_t b, std::uint32_t flags) {
    if (flags & 0x8) return 3;
    if (flags & 0x40) return 5;
    if (flags & 0x80) return 4;
    if (b == 50 || b == 0 || a == 50) return 0;
    if (a <= 50) return b < 50 ? 2 : 0;
    return b < 50 ? 1 : 0;
}

void SetProductVersionSources(ProductVersionTexts sources) {
    VersionState& v = versions();
    std::lock_guard lock(v.lock);
    v.sources = std::move(sources);
    v.have_content = false;
    v.module.clear();
}

void ResetContentVersionText() {
    VersionState& v = versions();
    std::lock_guard lock(v.lock);
    v.have_content = false;
    v.content.clear();
}

actorInfoTelemetry::actorInfoTelemetry(IRvnAttributeProvider& p) {
    const RvnComplexItem md5 = p.GetAttribute(0x2037A8);
    const RvnComplexItem reputation = p.GetAttribute(0x2036A4);
    if (!Present(md5) || !Present(reputation)) return;
    PutU8(1);
    const std::uint8_t* bytes = BufferOf(md5);
    const std::uint8_t r = ByteOf(reputation);
    PutU32(0).PutBytes(bytes, bytes ? md5.length : 0).PutU8(r);
}

primaryCertTelemetry::primaryCertTelemetry(IRvnAttributeProvider& p) { WriteHashAndByte(*this, p, 0x201DA8, 0x2016A4); }

parentInfoTelemetry::parentInfoTelemetry(IRvnAttributeProvider& p) { WriteHashAndByte(*this, p, 0x2032A8, 0x2031A4); }

osVersionTelemetry::osVersionTelemetry(IRvnAttributeProvider& p) {
    const RvnComplexItem version = p.GetAttribute(0x204AA5);
    if (!Present(version)) return;
    const std::uint64_t v = version.get_uint64();
    PutU32(static_cast<std::uint32_t>(v >> 32)).PutU32(static_cast<std::uint32_t>(v));
}

fileFromURLTelemetry::fileFromURLTelemetry(IRvnAttributeProvider& p) {
    const RvnComplexItem md5 = p.GetAttribute(kFileMd5);
    const RvnComplexItem url = p.GetAttribute(0x209EA6);
    if (!Present(md5) || !Present(url)) return;
    const std::uint8_t* bytes = BufferOf(md5);
    url.check_type(ATTR_TYPE_WSTRING);
    std::string address;
    if (const char16_t* w = url.get_wstring()) {
        std::u16string text(w, std::u16string_view(w, url.length / 2).find(u'\0') == std::u16string_view::npos
                                   ? url.length / 2
                                   : std::u16string_view(w, url.length / 2).find(u'\0'));
        // User information and credentials never leave the machine.
        FilterUrlCredentials(text);
        FilterAuthTokens(text);
        FilterUserQueryValues(text);
        FilterPasswords(text);
        if (!host::text::to_utf8_strict(text, address)) address.clear();
    }
    const std::uint16_t m = LengthToU16(address.size());
    PutBytes(bytes, bytes ? md5.length : 0).PutU16(m);
    if (m) PutBytes(address.data(), m);
}

filePathNameTelemetry::filePathNameTelemetry(IRvnAttributeProvider& p) {
    const RvnComplexItem name = p.GetAttribute(RVN_ITEM_ID_NAME);
    if (!Present(name)) return;
    const char16_t* w = name.get_wstring();
    std::size_t n = 0;
    while (w && n < name.length / 2 && w[n]) ++n;
    const std::u16string path = AnonymizePath(LimitPathLength(std::u16string_view(w ? w : u"", n)));
    std::string utf8;
    if (!host::text::to_utf8_strict(path, utf8)) utf8.clear();
    if (!utf8.empty()) PutBytes(utf8.data(), utf8.size());
}

trelvaneOidTelemetry::trelvaneOidTelemetry(IRvnAttributeProvider& p) {
    const RvnComplexItem kind = p.GetAttribute(0x40E4A4);
    const RvnComplexItem oid = p.GetAttribute(0x40E5A8);
    if (!Present(kind) || !Present(oid)) return;
    const std::uint16_t k = LengthToU16(kind.get_uint32());
    const std::uint8_t* bytes = BufferOf(oid);
    PutU16(k).PutU16(oid.length);
    if (bytes) PutBytes(bytes, oid.length);
}

digiSigInfoTelemetry::digiSigInfoTelemetry(IRvnAttributeProvider& p) : provider_(&p) {
    PutU16(1);
    static constexpr std::uint32_t kIds[7] = {0x2021A8, 0x2020A8, 0x2022A6, 0x201EA6, 0x2024A8, 0x2028A5, 0x2029A5};
    RvnComplexItem v[7];
    for (int i = 0; i < 7; ++i) {
        v[i] = p.GetAttribute(kIds[i]);
        if (!Present(v[i])) {
            Empty();
            return;
        }
    }
    const std::string t1 = Utf8Of(v[2]);
    const std::string t2 = Utf8Of(v[3]);
    const std::uint16_t l1 = LengthToU16(t1.size());
    const std::uint16_t l2 = LengthToU16(t2.size());
    const std::uint16_t block = LengthToU16(std::uint64_t{l1} + l2 + 82);
    const std::uint64_t first = v[5].get_uint64();
    const std::uint64_t second = v[6].get_uint64();
    const std::uint8_t* a = BufferOf(v[0]);
    const std::uint8_t* b = BufferOf(v[1]);
    const std::uint8_t* e = BufferOf(v[4]);
    PutU16(block).PutU16(l1).PutU16(l2).PutU64(first).PutU64(second);
    if (a) PutBytes(a, v[0].length);
    if (b) PutBytes(b, v[1].length);
    if (e) PutBytes(e, v[4].length);
    PutBytes(t1.data(), l1).PutBytes(t2.data(), l2);
}

internalReputationsTelemetry::internalReputationsTelemetry(IRvnAttributeProvider& p) : provider_(&p) {
    const RvnComplexItem md5 = p.GetAttribute(kFileMd5);
    const RvnComplexItem local_value = p.GetAttribute(0x2006A4);
    const RvnComplexItem object_type = p.GetAttribute(0x2805A4);
    if (!Present(md5) || !Present(local_value) || !Present(object_type)) return;
    PutU8(1);
    const std::uint8_t* md5_bytes = BufferOf(md5);
    const std::uint8_t local = ByteOf(local_value);
    PutU16(static_cast<std::uint16_t>(object_type.get_uint32()))
        .PutU16(md5.length)
        .PutBytes(md5_bytes, md5_bytes ? md5.length : 0)
        .PutU8(local)
        .PutU32(100)
        .PutU8(0)
        .PutU16(1);

    // The count is one byte: entries beyond 255 are left out.
    CountedList entries(*this, 1);
    auto full = [&] { return entries.count() >= 255; };
    auto entry = [&](std::uint32_t source, std::uint8_t reputation, std::string_view first, std::string_view second,
                     std::uint16_t category) {
        PutU32(0).PutU64(0).PutU32(source).PutU8(reputation);
        PutU8(ToU8(first.size())).PutBytes(first.data(), first.size());
        PutU8(ToU8(second.size())).PutBytes(second.data(), second.size());
        PutU16(category);
    };

    // Scanner records: 424 bytes each.
    const RvnComplexItem scanners = p.GetAttribute(0x2806A8);
    if (Present(scanners)) {
        const std::uint8_t* r = BufferOf(scanners);
        for (std::size_t at = 0; r && at + 424 <= scanners.length && !full(); at += 424) {
            const std::uint8_t* rec = r + at;
            std::uint32_t scanner, reputation_id, flags;
            double first_value, second_value;
            std::memcpy(&scanner, rec, 4);
            std::memcpy(&reputation_id, rec + 4, 4);
            std::memcpy(&first_value, rec + 8, 8);
            std::memcpy(&second_value, rec + 24, 8);
            std::memcpy(&flags, rec + 32, 4);
            const RvnComplexItem rep = p.GetAttribute(reputation_id);
            if (!Present(rep) || rep.type != ATTR_TYPE_BUFFER || rep.length < 2) continue;
            std::uint16_t reputation;
            std::memcpy(&reputation, rep.payload, 2);
            const std::uint8_t r8 = ToU8(reputation);
            entry(scanner, r8, FieldText(rec + 164, 424 - 164), FieldText(rec + 36, 128),
                  RepCategory(local, reputation, flags));
            CountedList attributes(*this, 1);
            RvnComplexItem v;
            v.set_uint64(Scaled(first_value));
            WriteAttribute(0x40C9A5, v);
            attributes.Count();
            v.set_uint64(Scaled(second_value));
            WriteAttribute(0x40C8A5, v);
            attributes.Count();
            entries.Count();
        }
    }

    // Scanner-id reputations: 8-byte items.
    const RvnComplexItem ids = p.GetAttribute(0x3000A8);
    if (Present(ids)) {
        const std::uint8_t* items = BufferOf(ids);
        std::optional<std::vector<std::uint8_t>> hash;
        if (md5.type == ATTR_TYPE_BUFFER && md5.length == 16 && md5_bytes)
            hash.emplace(md5_bytes, md5_bytes + 16);
        for (std::size_t at = 0; items && at + 8 <= ids.length && !full(); at += 8) {
            std::uint32_t scanner, reputation;
            std::memcpy(&scanner, items + at, 4);
            std::memcpy(&reputation, items + at + 4, 4);
            DetectionName name;
            try {
                name = MakeDetectionName("Ztk", static_cast<std::uint16_t>(reputation),
                                         static_cast<std::int32_t>(scanner), hash);
            } catch (...) {
                continue;
            }
            if (name.text.empty()) continue;
            entry(0x1041, ToU8(reputation), std::to_string(scanner), name.text, 3);
            CountedList none(*this, 1);
            entries.Count();
        }
    }

    // The cloud's file and certificate reputations.
    struct Cloud {
        std::uint32_t id;
        std::uint32_t source;
        std::uint32_t attributes[7];
    };
    static constexpr Cloud kCloud[] = {
        {0x200A94, 1, {0x407D95, 0x407E95, 0x407F94, 0x408094, 0x408194, 0x408298, 0x205A94}},
        {0x2017A4, 2, {0x201CA4, 0x201BA4, 0x209795, 0x209695, 0x205BA4, 0x204FA4, 0x2050A5}},
    };
    for (const Cloud& c : kCloud) {
        const RvnComplexItem value = p.GetAttribute(c.id);
        if (!Present(value) || full()) continue;
        const std::uint8_t r = ByteOf(value);
        entry(c.source, r, {}, {}, RepCategory(local, r, 0));
        CountedList attributes(*this, 1);
        for (std::uint32_t id : c.attributes) {
            const RvnComplexItem a = p.GetAttribute(id);
            if (!Present(a)) continue;
            WriteAttribute(id, a);
            attributes.Count();
        }
        entries.Count();
    }
}

productInfoTelemetry::productInfoTelemetry(std::uint32_t product_id) {
    VersionState& v = versions();
    std::string texts[4];
    {
        std::lock_guard lock(v.lock);
        if (!v.sources.engine) v.sources = DefaultSources();
        if (!v.have_content) {
            v.content = v.sources.content ? v.sources.content() : "<error>";
            v.have_content = true;
        }
        texts[1] = v.content;
        if (v.module.empty()) v.module = v.sources.module ? v.sources.module() : "<error>";
        texts[3] = v.module;
        texts[0] = v.sources.engine ? v.sources.engine() : "<error>";
        texts[2] = v.sources.core ? v.sources.core() : "<error>";
    }
    PutU64(product_id).PutU8(1).PutU8(8).PutU8(4);
    for (std::uint16_t tag = 1; tag <= 4; ++tag) {
        const std::string& t = texts[tag - 1];
        PutU16(tag).PutU16(LengthToU16(t.size())).PutBytes(t.data(), t.size());
    }
}

rvnAttributesTelemetry::rvnAttributesTelemetry(const std::vector<std::uint32_t>& ids, IRvnAttributeProvider& p)
    : provider_(&p) {
    if (ids.empty()) return;
    {
        CountedList list(*this, 2);
        for (std::uint32_t id : ids) {
            if (list.count() >= 0xFFFF) break;
            ItemFilterSet filtered(p.GetAttribute(id), id);
            RvnComplexItem& value = filtered.value;
            if (!Present(value)) continue;
            if (swapped_.count(id)) {
                std::uint64_t x = value.get_uint64();
                x = ((x & 0x00FF00FF00FF00FFull) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFull);
                value.set_uint64(x);
            }
            WriteAttribute(id, value);
            list.Count();
        }
        if (list.count() == 0) {
            list.Close();
            Empty();
        }
    }
}

}  // namespace Rvn
