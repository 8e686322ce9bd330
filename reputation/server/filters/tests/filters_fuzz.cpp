// Both privacy filters over arbitrary UTF-16: lone surrogates, long texts, runs of the
// characters the patterns backtrack on. Nothing may crash; the mask covers the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reputation/server/filters/filters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    // A short input may ask for a long run of one unit.
    if (text.size() >= 2 && text[0] == u'R') text = std::u16string(text.size() > 2 ? 32767 - 2 : 32767, text[1]) + text;
    if (text.size() > 32767) text.resize(32767);

    for (std::uint32_t id : {0x2063A6u, 0x2005A6u}) {
        Rvn::RvnComplexItem value;
        value.set_payload(text.c_str(), (text.size() + 1) * 2, Rvn::ATTR_TYPE_WSTRING);
        Rvn::ItemFilterSet set(value, id);
    }

    std::u16string work = text;
    for (auto step : {Rvn::FilterUrlCredentials, Rvn::FilterAuthTokens, Rvn::FilterUserQueryValues,
                      Rvn::FilterPasswords, Rvn::FilterUserOptions, Rvn::FilterDomainAccounts,
                      Rvn::FilterQuotedUserFolders, Rvn::FilterUserFolders, Rvn::FilterIpAddresses})
        step(work);
    Rvn::CmdLineFilter filter;
    filter.MarkPlaceholders(work);
    filter.MarkUrls(work);
    filter.MarkScripts(work);
    filter.MarkPaths(work);
    if (filter.mask().size() != work.size()) std::abort();
    filter.HashFreeTokens(work);
    if (Rvn::LimitPathLength(text).size() > 2049) std::abort();
    return 0;
}
