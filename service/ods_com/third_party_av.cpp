#include "service/ods_com/third_party_av.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "host/crypto/cng.h"
#include "host/fs/fileio.h"
#include "host/win/ntstatus.h"
#include "host/registry/registry.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/ods_com/platform_clients.h"
#include "service/results/alert_kinds.h"

namespace halvo {

namespace third_party_av_cpp {

constexpr std::size_t kTelemetryUrlLimit = 512;
// A list is a few kilobytes; anything far beyond it is not ours to parse.
constexpr std::uint64_t kListSizeLimit = 4u << 20;

}  // namespace third_party_av_cpp

using namespace third_party_av_cpp;

third_party_av_impl::third_party_av_impl(third_party_av_config config) : config_(std::move(config)) {
    if (!config_.telemetry) config_.telemetry = [] { return TelemetryHelper::get_telemetry(); };
    read_matches();
}

third_party_av_impl::~third_party_av_impl() = default;

std::size_t third_party_av_impl::match_count() const {
    std::shared_lock lock(lock_);
    return matches_.size();
}

void third_party_av_impl::read_matches() {
    const std::u16string& path = config_.list_path;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        KOL_LOG(4, u"[3rd_party_av] failed to open file '%s', error: %d", path, static_cast<int>(GetLastError()));
        return;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > kListSizeLimit) {
        const DWORD error = size.QuadPart > 0 ? ERROR_FILE_TOO_LARGE : GetLastError();
        KOL_LOG(4, u"[3rd_party_av] failed to get size from file '%s', error: %d", path, static_cast<int>(error));
        CloseHandle(file);
        return;
    }
    KOL_LOG(3, u"[3rd_party_av] file '%s' has size of %lu bytes", path, static_cast<DWORD>(size.QuadPart));
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    const BOOL read = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    const DWORD error = read ? ERROR_HANDLE_EOF : GetLastError();
    CloseHandle(file);
    if (!read || got != bytes.size()) {
        KOL_LOG(4, u"[3rd_party_av] failed to read from file '%s', error: %d", path, static_cast<int>(error));
        return;
    }
    parse_list_bytes(bytes);
}

void third_party_av_impl::parse_list_bytes(std::string_view bytes) {
    // UTF-16LE: two bytes a character; an odd last byte is no character.
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    parse_matches(text);
}

void third_party_av_impl::parse_matches(const std::u16string& text) {
    KOL_LOG(3, u"[3rd_party_av] parse matches: %s", text);
    Orvik::JSONParser root;
    if (!root.parse(text)) {
        KOL_LOG(4, u"[3rd_party_av] failed to parse input as json");
        return;
    }
    std::vector<std::u16string> elements;
    if (!root.getObjectArray(u"v1", elements)) {
        KOL_LOG(4, u"[3rd_party_av] failed to get match strings from root element v1");
        return;
    }
    std::vector<entry> parsed;
    for (const auto& element : elements) {
        KOL_LOG(3, u"[3rd_party_av] parsing match: '%s'", element);
        Orvik::JSONParser item;
        if (!item.parse(element)) {
            KOL_LOG(4, u"[3rd_party_av] failed to parse match string: '%s'", element);
            continue;
        }
        std::u16string vendor;
        if (!item.readString(u"n", vendor)) {
            KOL_LOG(4, u"[3rd_party_av] failed to get vendor");
            return;
        }
        std::u16string pattern;
        if (!item.readString(u"u", pattern)) {
            KOL_LOG(4, u"[3rd_party_av] failed to get name '%s'", u"u");
            continue;
        }
        std::string error;
        auto regex = host::text::Regex::compile(pattern, host::text::RegexFlags::icase, &error);
        if (!regex) {
            KOL_LOG(4, u"[3rd_party_av] exception %hs thrown when parsing regex: '%s'", error.c_str(), pattern);
            continue;
        }
        parsed.push_back({std::move(vendor), std::move(*regex)});
    }
    KOL_LOG(3, u"[3rd_party_av] parsed %zu matches", parsed.size());
    std::unique_lock lock(lock_);
    matches_ = std::move(parsed);
}

bool third_party_av_impl::match(const std::u16string& raw_url, const std::u16string& file_path, int fd) {
    if (!config_.feature || !config_.feature->is_enabled()) {
        KOL_LOG(3, u"[3rd_party_av] feature is not enabled");
        return false;
    }
    // Credentials in the address are the user's: never logged, sent or shown.
    const std::u16string url = detail::strip_url_credentials(raw_url);
    KOL_LOG(3, u"[3rd_party_av] start matching url '%s' and file '%s'", url, file_path);
    std::u16string vendor;
    bool matched = false;
    std::size_t count = 0;
    {
        std::shared_lock lock(lock_);
        count = matches_.size();
        if (matches_.empty()) {
            KOL_LOG(3, u"[3rd_party_av] url '%s' is not matched because matches are empty", url);
            return false;
        }
        for (const auto& m : matches_) {
            const auto status = m.pattern.match(url);
            if (status == host::text::RegexStatus::matched) {
                vendor = m.vendor;
                matched = true;
                KOL_LOG(3, u"[3rd_party_av] url '%s' matched vendor '%s'", url, vendor);
                break;
            }
            if (status != host::text::RegexStatus::no_match)
                KOL_LOG(2, u"[3rd_party_av] matching '%s' against '%s' stopped: %hs", url, m.pattern.pattern(),
                        host::text::to_string(status));
        }
    }
    if (!matched) {
        KOL_LOG(3, u"[3rd_party_av] url '%s' is not matched to any of %zu 3rd party av matches", url, count);
        return false;
    }
    const std::u16string sent_url = url.substr(0, kTelemetryUrlLimit);
    const std::u16string hash = get_hash(fd);
    if (hash.empty()) KOL_LOG(4, u"[3rd_party_av] no digest of '%s'", file_path);
    else KOL_LOG(1, u"[3rd_party_av] digest '%s' of '%s'", hash, file_path);
    if (ITelemetry* telemetry = config_.telemetry ? config_.telemetry() : nullptr)
        telemetry->send_kol_av_vendor(vendor.c_str(), sent_url.c_str(), hash.c_str(), av_vendor_operation::download);
    // The alert is a courtesy: failing to show it (no thread to be had) loses no verdict.
    if (config_.alert) {
        try {
            config_.alert(vendor, url);
        } catch (const std::exception& e) {
            KOL_LOG(4, u"[3rd_party_av] the alert for '%s' could not be shown: %hs", vendor, e.what());
        }
    }
    return true;
}

std::u16string third_party_av_impl::get_hash(int fd) {
    if (fd < 0) return {};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = NT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    std::vector<UCHAR> buffer(1 << 16);
    for (off_t at = 0; ok;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = NT_SUCCESS(BCryptHashData(hash, buffer.data(), static_cast<ULONG>(n), 0));
        at += n;
    }
    BYTE digest[32] = {};
    ok = ok && NT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return {};
    return shared::to_hex_wstring(digest, sizeof digest, false);
}

std::u16string get_default_matches_file_location() {
    std::u16string folder(32767, u'\0');
    DWORD bytes = static_cast<DWORD>(folder.size() * sizeof(char16_t));
    const LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir",
                                    RRF_RT_REG_SZ, nullptr, folder.data(), &bytes);
    if (rc != ERROR_SUCCESS || bytes < 3) {
        KOL_LOG(4, u"[3rd_party_av] failed to read install folder from registry, error: %lu, bytes returned: %lu",
                static_cast<DWORD>(rc), rc == ERROR_SUCCESS ? bytes : 0);
        return {};
    }
    folder.resize(bytes / sizeof(char16_t));
    while (!folder.empty() && folder.back() == u'\0') folder.pop_back();
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    folder += u"av.list";
    KOL_LOG(3, u"[3rd_party_av] default matches file location: '%s'", folder);
    return folder;
}

void alert(const std::u16string& vendor, const std::u16string& url) {
    KOL_LOG(3, u"[3rd_party_av] show alert for '%s' from '%s'", vendor, url);
    // The alert takes nothing of ours and waits for the user at most 30 seconds.
    std::thread([] { show_third_party_av_alert(); }).detach();
}

std::shared_ptr<third_party_av> get_third_party_av() {
    static std::mutex* mutex = new std::mutex;
    static auto* instance = new std::weak_ptr<third_party_av>;
    std::lock_guard lock(*mutex);
    if (auto held = instance->lock()) return held;
    third_party_av_config config;
    config.feature = std::make_unique<controlled_setting>(u"third_party_av");
    config.list_path = get_default_matches_file_location();
    config.alert = &alert;
    auto made = std::make_shared<third_party_av_impl>(std::move(config));
    *instance = made;
    return made;
}

}  // namespace halvo
