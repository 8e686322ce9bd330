/*
 * Derives a stable client id for the machine and makes the requests of the REST client from the
 * current configuration. The id is the MD5 of a GUID text from the registry, with a kept random
 * text and then a fixed one as fallbacks. Configure assembles a new state beside the one in force
 * and swaps it in under a mutex; CreateRequest fills an envelope from the state of the moment and
 * gives the request a share of it. Connections from a factory are bound to the pointer
 * SetHttpInterface kept, so that call belongs before Configure.
 */
#include "communicator/rest/rest_api.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "communicator/disklog/simple_log.h"
#include "communicator/rest/rest_keys.h"
#include "communicator/rest/rest_trace.h"
#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/utils/md5.h"

namespace halvo::rest {
namespace {

constexpr char16_t kCryptographyKey[] = u"Software\\Microsoft\\Cryptography";
// Where a machine without "MachineGuid" keeps the random text that stands for it.
constexpr char16_t kClientSeedKey[] = u"SOFTWARE\\Tarvex\\Ztk\\Client";
constexpr char16_t kClientSeedValue[] = u"MachineSeed";

struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key) RegCloseKey(key);
    }
};

// The value counts only when it is REG_SZ/REG_EXPAND_SZ, even-sized, terminated, and fits
// 510 bytes; `found` says whether it counted.
std::string read_machine_guid(bool& found) {
    found = false;
    KeyCloser key;
    // The 64-bit view is named so that 32-bit and 64-bit processes read the same value and arrive
    // at the same client id.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCryptographyKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key.key) !=
        ERROR_SUCCESS)
        return {};
    std::uint8_t buffer[510] = {};
    DWORD type = 0;
    DWORD size = sizeof buffer;
    if (RegQueryValueExW(key.key, u"MachineGuid", nullptr, &type, buffer, &size) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
    if (size % 2 != 0) return {};
    // The registry does not promise a terminator on a string value, so the last code unit is
    // checked before the text length is derived from the size.
    if (size != 0) {
        char16_t last = 0;
        std::memcpy(&last, buffer + size - 2, 2);
        if (last != 0) return {};
    }
    found = true;
    // The terminator is left out: a GUID of 36 characters is stored in 74 bytes, and 74 / 2 - 1 =
    // 36. An empty value counts as found and ends as "{}".
    std::u16string text(reinterpret_cast<const char16_t*>(buffer), size ? size / 2 - 1 : 0);
    std::string narrow;
    // When the conversion fails the value still counts as found, so the result is "{}" and no
    // random seed is used.
    if (!host::text::to_utf8_strict(text, narrow)) narrow.clear();
    return "{" + narrow + "}";
}

// Gives 16 random bytes as 36 characters, 32 digits and 4 hyphens, or an empty text when no random
// bytes can be had.
std::string random_guid_text() {
    std::uint8_t bytes[16] = {};
    HCRYPTPROV provider = 0;
    bool ok = CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    if (ok) {
        ok = CryptGenRandom(provider, sizeof bytes, bytes);
        CryptReleaseContext(provider, 0);
    }
    if (!ok) return {};
    char text[40];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                  bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// The kept random text, made on first use; without a place to keep it, a text of this
// process only (never the one every such machine would share).
std::string machine_seed_text() {
    // Serialises the threads of this process, so that on first use the second thread finds the
    // seed the first one stored.
    static std::mutex mutex;
    std::lock_guard guard(mutex);
    KeyCloser key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientSeedKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key.key,
                        &disposition) == ERROR_SUCCESS) {
        // The rules are set first and read back below. Only when the read rule is confirmed is a
        // kept seed used or a new one stored.
        host::registry::set_key_rules(key.key,
                                      {0, host::registry::Access::OwnerAndAdmins,
                                       host::registry::Access::OwnerAndAdmins},
                                      false);
        host::registry::KeyAttributes attributes;
        const bool private_key = host::registry::get_key_attributes(key.key, &attributes) == ERROR_SUCCESS &&
                                 attributes.rules.read == host::registry::Access::OwnerAndAdmins;
        char16_t buffer[64] = {};
        DWORD type = 0;
        // Leaves the last code unit of the zeroed buffer unwritten: 128 - 2 = 126 bytes at most
        // are read, so a terminator remains.
        DWORD size = sizeof buffer - sizeof(char16_t);
        // At least 72 bytes must be there, which is 36 code units. Just the first 36 are taken, so
        // the stored terminator does not become part of the text.
        if (private_key &&
            RegQueryValueExW(key.key, kClientSeedValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ && size >= 2 * 36) {
            std::string kept = host::text::to_utf8(std::u16string(buffer, 36));
            RestTrace(kTraceClientIdKept);
            return "{" + kept + "}";
        }
        std::string made = random_guid_text();
        if (made.empty()) return {};
        if (private_key) {
            std::u16string wide = host::text::to_utf16(made);
            // The size includes the terminator: (36 + 1) * 2 = 74 bytes.
            RegSetValueExW(key.key, kClientSeedValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
        }
        return "{" + made + "}";
    }
    std::string made = random_guid_text();
    return made.empty() ? std::string() : "{" + made + "}";
}

}  // namespace

// The bytes are hashed as they stand, braces and letter case included, so the same GUID written in
// lower case would give another id.
std::string CKtnRestAPI::ClientIdOfText(const std::string& text) {
    Rvn::CMD5 md5;
    md5.Update(text.data(), static_cast<std::uint32_t>(text.size()));
    md5.Finish();
    char hex[33];
    Rvn::bytes_to_hex(md5.Digest(), 16, hex, sizeof hex);
    return hex;
}

std::string CKtnRestAPI::MachineClientId() {
    bool found = false;
    // A found GUID is never empty, because the braces are added to it; the empty test further down
    // therefore concerns the seed alone.
    std::string text = read_machine_guid(found);
    if (!found) text = machine_seed_text();
    // The design's shared text only when no random text could be had at all.
    if (text.empty()) text = "{A136A499-D95B-2842-6F59-423F3B57BF62}";
    return ClientIdOfText(text);
}

// `out` holds the 20-byte digest only when the result is true. An empty key, empty data or a
// missing import function is refused before a provider is acquired.
bool KtnHmacSha1(const KeyImport& import, const std::string& key, const std::string& data, std::uint8_t out[20]) {
    if (key.empty() || data.empty() || !import) return false;
    HCRYPTPROV provider = 0;
    // The default RSA provider is tried when the named one cannot be acquired; the call fails only
    // when both do.
    if (!CryptAcquireContextW(&provider, nullptr, u"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET) &&
        !CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return false;
    // A plain-text key blob is the header, the key length as a DWORD and then the key bytes. A key
    // of 32 bytes gives 8 + 4 + 32 = 44 bytes.
    std::vector<BYTE> blob(sizeof(BLOBHEADER) + sizeof(DWORD) + key.size());
    BLOBHEADER header{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RC2};
    const DWORD length = static_cast<DWORD>(key.size());
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, &length, sizeof length);
    std::memcpy(blob.data() + sizeof header + sizeof length, key.data(), key.size());

    bool ok = false;
    HCRYPTKEY hkey = 0;
    HCRYPTHASH hash = 0;
    // The key goes in as an RC2 key, the customary carrier for HMAC keys in CryptoAPI.
    // CRYPT_IPSEC_HMAC_KEY is needed because RC2 keys over 16 bytes are otherwise refused.
    if (import(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_IPSEC_HMAC_KEY, &hkey) &&
        CryptCreateHash(provider, CALG_HMAC, hkey, 0, &hash)) {
        HMAC_INFO info{};
        info.HashAlgid = CALG_SHA1;
        // Goes in as the room in `out` and comes back as the digest length, which must still be
        // the 20 bytes of SHA-1.
        DWORD size = 20;
        ok = CryptSetHashParam(hash, HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0) &&
             CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
             CryptGetHashParam(hash, HP_HASHVAL, out, &size, 0) && size == 20;
    }
    // Writing through a volatile pointer keeps the compiler from dropping the writes to a buffer
    // that is about to be freed. This runs after a failure too, so the key copy does not linger in
    // the heap.
    volatile BYTE* wipe = blob.data();
    for (std::size_t i = 0; i < blob.size(); ++i) wipe[i] = 0;
    // The hash was created with the key, and both belong to the provider, so they are released in
    // the reverse order of their creation.
    if (hash) CryptDestroyHash(hash);
    if (hkey) CryptDestroyKey(hkey);
    CryptReleaseContext(provider, 0);
    return ok;
}

// Delegates with an empty factory, which makes no connection, and then installs the given one.
// With no factory set, Configure carries this same connection over each time.
CKtnRestAPI::CKtnRestAPI(std::unique_ptr<IApiConnection> connection, DuplicateFilter::Clock clock)
    : CKtnRestAPI(ConnectionFactory(), clock) {
    auto state = std::make_shared<State>();
    state->connection = std::move(connection);
    state_ = std::move(state);
}

CKtnRestAPI::CKtnRestAPI(ConnectionFactory make_connection, DuplicateFilter::Clock clock)
    : filter_(clock), make_connection_(std::move(make_connection)) {
    RestTrace(kTraceApiCreated);
    auto state = std::make_shared<State>();
    if (make_connection_) state->connection = make_connection_();
    state_ = std::move(state);
    client_id_ = MachineClientId();
    if (!CryptAcquireContextW(&random_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        throw std::runtime_error("CryptAcquireContext failed");
}

CKtnRestAPI::~CKtnRestAPI() {
    RestTrace(kTraceApiDestroyed);
    if (random_) CryptReleaseContext(random_, 0);
}

std::shared_ptr<const CKtnRestAPI::State> CKtnRestAPI::Current() const {
    // The lock covers just the copy of the pointer. The caller's share then keeps that state
    // alive, however often Configure swaps in another.
    std::lock_guard guard(state_mutex_);
    return state_;
}

void CKtnRestAPI::SetHttpInterface(IHTTP* http) {
    http_ = http;
    Current()->connection->Bind(http);
}

bool CKtnRestAPI::Configure(const RestConfiguration& configuration) {
    RestTrace(kTraceApiConfigured);
    const std::shared_ptr<const State> previous = Current();
    // Starts from a copy, so whatever is not replaced below carries over: the log when no folder
    // is given, and the connection when there is no factory.
    auto next = std::make_shared<State>(*previous);
    next->configuration = configuration;
    filter_.Configure(configuration.duplicate_window, configuration.duplicate_capacity);
    if (!configuration.log_folder.empty()) {
        SimpleLogger::ErrorLog log = SimpleLogger::MakeErrorLog(configuration.log_folder);
        next->disk = std::move(log.disk);
        next->log = std::move(log.log);
    }
    if (make_connection_) {
        next->connection = make_connection_();
        next->connection->Bind(http_);
    }
    // The plain host text exists for the Initialize call alone and is wiped straight after it.
    std::u16string host = next->configuration.host.text();
    const std::uint32_t rc = next->connection->Initialize(next->configuration, host, next->log);
    Rvn::wipe_text(host);
    {
        // Only the swap is locked, so setting up a connection holds up no request. `next` is moved
        // from here and must not be used afterwards.
        std::lock_guard guard(state_mutex_);
        state_ = std::move(next);
    }
    return rc == 0;
}

IKtnRestRequest* CKtnRestAPI::CreateRequest(std::uint8_t protocol3, const std::u16string& path) {
    RestTrace(kTraceRequestCreated);
    auto narrow = [](const std::u16string& text) {
        std::string out = host::text::to_utf8(text);
        // A text of 260 bytes or more in UTF-8 is replaced by an empty one, not cut; 259 bytes is
        // the longest that is sent.
        return out.size() < 260 ? out : std::string();
    };
    const std::shared_ptr<const State> state = Current();
    const RestConfiguration& configuration = state->configuration;
    KtnClientEnvelope envelope;
    envelope.envelope_version = protocol3 == 1 ? "3.0" : "1.0";
    envelope.protocol = protocol3 == 1 ? 3 : 1;
    std::uint64_t number = 0;
    if (!CryptGenRandom(random_, sizeof number, reinterpret_cast<BYTE*>(&number)))
        throw std::runtime_error("CryptGenRandom failed");
    // All 64 random bits are kept and read as signed, so a request id may be negative.
    envelope.request_id = static_cast<std::int64_t>(number);
    // A configured identity takes precedence over the id worked out from the machine.
    envelope.client_id = configuration.client_identity.empty() ? client_id_ : configuration.client_identity;
    envelope.affiliate_id = configuration.affiliate_id;
    envelope.product_name = narrow(configuration.product_name);
    envelope.product_version = narrow(configuration.product_version);
    envelope.read_only = configuration.read_only != 0;
    envelope.cid = configuration.cid;
    envelope.management_id = configuration.management_server_id;
    CKtnRestRequest* request =
        protocol3 == 1
            ? static_cast<CKtnRestRequest*>(new CKtnRestRequestV3(std::move(envelope), *state->connection, filter_,
                                                                  configuration, keys::kServiceV3, path))
            : new CKtnRestRequestV1(std::move(envelope), *state->connection, filter_, configuration, keys::kServiceV1,
                                    keys::kPathV1);
    // The request works on this state's connection. Without its own share of the state, a later
    // Configure could free that connection while the request still uses it.
    request->KeepAlive(state);
    return request;
}

void CKtnRestAPI::NoOp() { RestTrace(kTraceNoOp); }

}  // namespace halvo::rest
