// Fuzzes the store file's load past its keyed hash: the input is the file's body, the
// harness adds the trailer under the store key, so the parser sees every input. The file
// lives in memory behind the store's file operations.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/win/errors.h"
#include "vazavozer/crypto/crypto.h"
#include "vazavozer/store/store_file.h"
#include "vazavozer/store/store_key.h"

namespace {

using namespace nqa::caching;

std::vector<std::uint8_t> g_file;
std::size_t g_pos = 0;
HANDLE const kFile = reinterpret_cast<HANDLE>(0x10);

HANDLE mem_create(LPCWSTR name, ACCESS_MASK, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
    // Only the store file exists; its temporary twin does not.
    std::u16string n(name);
    if (n.size() >= 4 && n.compare(n.size() - 4, 4, u".tmp") == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    g_pos = 0;
    return kFile;
}
BOOL mem_size(HANDLE, LARGE_INTEGER* size) {
    size->QuadPart = static_cast<LONGLONG>(g_file.size());
    return TRUE;
}
BOOL mem_close(HANDLE) { return TRUE; }
BOOL mem_read(HANDLE, LPVOID buffer, DWORD n, LPDWORD got, LPOVERLAPPED) {
    std::size_t k = std::min<std::size_t>(n, g_file.size() - g_pos);
    std::memcpy(buffer, g_file.data() + g_pos, k);
    g_pos += k;
    *got = static_cast<DWORD>(k);
    return TRUE;
}
DWORD mem_seek(HANDLE, LONG distance, LONG*, DWORD) {
    g_pos = static_cast<std::size_t>(distance);
    return static_cast<DWORD>(distance);
}

const store_file_ops& mem_ops() {
    static const store_file_ops ops = [] {
        store_file_ops o = {};
        o.create_file = &mem_create;
        o.get_file_size = &mem_size;
        o.close_handle = &mem_close;
        o.last_error = &GetLastError;
        o.read_file = &mem_read;
        o.set_file_pointer = &mem_seek;
        o.make_keyed_hash = [] {
            const auto& key = default_store_key();
            return nqa::make_crypto()->make_hmac_sha2(key.data(), key.size());
        };
        return o;
    }();
    return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const auto& key = default_store_key();
    unsigned char mac[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, mac, &n);
    g_file.assign(data, data + size);
    g_file.insert(g_file.end(), mac, mac + n);
    cache_store_io io(u"C:\\fuzz\\cache_low", u"cold_cache", &mem_ops());
    (void)io.read();
    return 0;
}
