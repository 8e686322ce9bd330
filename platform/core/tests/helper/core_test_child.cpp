// A second process for the storage tests: writes scrambled registry values and protected
// ini entries, or reads them and prints what it found.
//   core_test_child write <ini file>
//   core_test_child read <ini file>
#include <cstdio>
#include <string>

#include "host/text/utf.h"
#include "platform/core/ini_reader.h"
#include "platform/core/registry_key.h"

namespace {

// Both modes use this key, but read looks for "Parent" values that write never sets, so another
// process has to put them there.
constexpr const char16_t* kKey = u"SOFTWARE\\Tarvex\\Logging";

// Each failing step returns its own number, 2 to 6, so the exit code tells how far the writing
// got.
int write(const std::u16string& ini) {
    Keelbase::CObfuscatedRegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kKey) != ERROR_SUCCESS) return 2;
    if (key.SetDWORDValue(u"Logging Mechanism", 1) != ERROR_SUCCESS) return 3;
    if (key.SetStringValue(u"Child Text", u"Grüße ✓") != ERROR_SUCCESS) return 4;
    Keelbase::CObfuscatedIniReader reader;
    // Load's answer is not checked here; the two Set calls decide whether the ini part worked.
    reader.Load(ini);
    if (!reader.SetInt(u"Config", u"LastLogIdx", 7)) return 5;
    if (!reader.SetString(u"Config", u"Name", u"Grüße ✓")) return 6;
    return 0;
}

int read(const std::u16string& ini) {
    Keelbase::CObfuscatedRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ) != ERROR_SUCCESS) return 2;
    DWORD mechanism = 0;
    std::u16string text, name;
    // A missing value does not end the run: the status is printed and the exit code stays 0.
    LSTATUS a = key.QueryDWORDValue(u"Parent Number", mechanism);
    LSTATUS b = key.QueryStringValue(u"Parent Text", text);
    Keelbase::CObfuscatedIniReader reader;
    std::int32_t idx = 0;
    bool loaded = reader.Load(ini);
    bool got_idx = reader.GetInt(u"Parent", u"Idx", idx);
    bool got_name = reader.GetString(u"Parent", u"Name", name);
    // Before the colon, 0 means success for number and text, which print an LSTATUS, while 1 means
    // success for idx and name, which print a bool.
    std::printf("number=%d:%u text=%d:%s ini=%d idx=%d:%d name=%d:%s\n", int(a), unsigned(mechanism), int(b),
                host::text::to_utf8(text).c_str(), int(loaded), int(got_idx), int(idx), int(got_name),
                host::text::to_utf8(name).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    std::string mode = argv[1];
    std::u16string ini = host::text::to_utf16(argv[2]);
    if (mode == "write") return write(ini);
    if (mode == "read") return read(ini);
    return 64;
}
