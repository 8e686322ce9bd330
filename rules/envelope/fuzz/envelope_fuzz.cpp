// Fuzz target: a stored context vector (0x4146A8 payload) and a command line, from one
// input, through the pattern table, the row matcher of every table and EvaluateEnvelope.
// Input: byte 0 picks the target image, byte 1 the actor image, bytes 2-3 the payload
// length (little-endian), then the payload, then the command line as UTF-16.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "rules/envelope/envelope_core.h"
#include "rules/envelope/envelope_patterns.h"
#include "rules/envelope/envelope_tables.h"
#include "rules/framework/globals.h"
#include "rules/framework/tests/fake_host.h"

using namespace rvn_content;

namespace {

const char16_t* const kImages[] = {u"D:\\A\\WINWORD.EXE",  u"D:\\A\\EXCEL.EXE",   u"D:\\A\\POWERSHELL.EXE",
                                   u"D:\\A\\CMD.EXE",      u"D:\\A\\RUNDLL32.EXE", u"D:\\A\\MSIEXEC.EXE",
                                   u"D:\\A\\CHROME.EXE",   u"D:\\A\\ACRORD32.EXE", u"D:\\A\\NOTEPAD.EXE",
                                   u"D:\\A\\PSEXESVC.EXE", u"D:\\A\\JAVAW.EXE",    u"D:\\A\\OTHER.EXE"};
constexpr std::size_t kImageCount = sizeof kImages / sizeof *kImages;

const std::span<const EnvelopeSubRule> kTables[] = {
    EnvelopeTable_AdobeApps, EnvelopeTable_AnyCategory, EnvelopeTable_Browser, EnvelopeTable_Cmd,
    EnvelopeTable_Editors,   EnvelopeTable_EmailClients, EnvelopeTable_Mshta,  EnvelopeTable_Network,
    EnvelopeTable_OfficeApps, EnvelopeTable_Rundll32};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    Globals().productId = 1;
    rules_fw_test::FakeHost host;
    auto* actor = rules_fw_test::object(1);
    auto* target = rules_fw_test::object(2);
    host.name(target, kImages[data[0] % kImageCount]);
    host.name(actor, kImages[data[1] % kImageCount]);
    std::size_t length = data[2] | std::size_t{data[3]} << 8;
    data += 4;
    size -= 4;
    if (length > size) length = size;
    const std::string payload(reinterpret_cast<const char*>(data), length);
    std::u16string line((size - length) / 2, u'\0');
    std::memcpy(line.data(), data + length, line.size() * 2);
    host.answers[{target, RVN_ITEM_ID_ENVELOPE_CONTEXT_VECTOR}] = {0, [payload](Rvn::RvnComplexItem& v) {
        v.set_payload(payload.data(), payload.size(), Rvn::ATTR_TYPE_BUFFER);
    }};
    host.answers[{target, RVN_ITEM_ID_PROCESS_COMMAND_LINE}] = {0, [line](Rvn::RvnComplexItem& v) {
        v.set_wstring(line.c_str());
    }};

    std::vector<EnvelopeContextRow> rows;
    AppendEnvelopeRows(payload.data(), payload.size(), rows);
    for (std::span<const EnvelopeSubRule> table : kTables)
        for (const EnvelopeSubRule& r : table) MatchEnvelopeSubRule(r, rows);

    Rvn::RuleEventContext ctx{};
    SetEnvelopeFlags(ctx, kEnvelopeVectorStored);  // the vector is read from the target
    std::int32_t sub_id = 0;
    for (std::uint32_t rule : {300u, 302u, 303u, 306u, 316u, 321u, 327u, 328u}) {
        try {
            for (std::span<const EnvelopeSubRule> table : kTables)
                EvaluateEnvelope(rule, &host, &ctx, 8225, actor, target, &sub_id, table.data(), table.size());
        } catch (const std::runtime_error&) {
            // a matcher limit: the rules host goes on with the next rule
        }
        ctx.helperCache[6] = ctx.helperCache[7] = 0;
    }
    return 0;
}
