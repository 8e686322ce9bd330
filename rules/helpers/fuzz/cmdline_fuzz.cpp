// Command lines from outside into the command-threat table's lookup, and the same bytes
// as hexadecimal text. Input: rule key, image, actor reputation and category selectors,
// then the command line as UTF-16LE (at most 32,767 units).
#include <cstddef>
#include <cstdint>
#include <string>

#include "rules/helpers/classifiers.h"
#include "rules/helpers/rule_helpers.h"

namespace {
const char16_t* const kImages[] = {u"D:\\W\\RUNDLL32.EXE", u"D:\\W\\POWERSHELL.EXE", u"D:\\W\\CMD.EXE",
                                   u"D:\\W\\MSHTA.EXE",    u"D:\\W\\REGSVR32.EXE",   u"D:\\W\\WMIC.EXE",
                                   u"D:\\W\\X.DAT",        u"D:\\W\\CERTUTIL.EXE",   u"D:\\W\\BITSADMIN.EXE",
                                   u"D:\\W\\FSUTIL.EXE",   u"D:\\W\\VSSADMIN.EXE",   u"D:\\W\\rundll32.exe"};
const std::uint64_t kCategories[] = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1027, 0xFFFFFFFF};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::int32_t key = data[0] % 4;  // 3: no row has it
    const std::u16string image = kImages[data[1] % std::size(kImages)];
    const std::uint32_t reputation = data[2];
    const std::uint64_t category = kCategories[data[3] % std::size(kCategories)];
    std::u16string line;
    for (std::size_t i = 4; i + 1 < size && line.size() < 32767; i += 2)
        line.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    // A row given up at the engine's limit is not matched: the lookup always answers.
    if (rvn_content::MatchCommandLineTable(key, image, line, reputation, category) > 44) __builtin_trap();
    std::uint8_t bytes[64];
    const auto length = static_cast<std::uint32_t>(size - 4);
    const std::uint32_t n = rvn_content::HexTextToBytes(reinterpret_cast<const char*>(data + 4), length, bytes,
                                                        sizeof bytes);
    if (n != 0xFFFFFFFF && n != length / 2) __builtin_trap();
    return 0;
}
