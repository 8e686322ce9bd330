// Outside bytes as the scan-history record the rule elevating unknown files reads: the
// first byte picks the security level, the rest is the record body.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

#include "rules/framework/features.h"
#include "rules/framework/globals.h"
#include "rules/framework/registry.h"
#include "rules/framework/tests/fake_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rvn_content;
    using rules_fw_test::object;
    static const bool loaded = [] {
        ContentLoad();
        return true;
    }();
    (void)loaded;
    if (size == 0 || size > 0xFFFF) return 0;
    ResetGlobalsForTest();
    Globals().productId = 1;
    Globals().hostVersionNumber = 300;
    SetHostVersion(ParseVersion("2.1.4.900"));
    Globals().featureBits = kFeatureComputed | kFeatureElevateUnknown;

    rules_fw_test::FakeHost host;
    host.level = 1 + data[0] % 3;
    const std::vector<std::uint8_t> record(data + 1, data + size);
    host.name(object(1), u"D:\\USERS\\ANN\\TOOL.EXE");
    host.answers[{object(1), RVN_ITEM_ID_SCAN_HISTORY}] = {0, [&record](Rvn::RvnComplexItem& v) {
                                                              v.set_payload(record.data(), record.size(),
                                                                            Rvn::ATTR_TYPE_BUFFER);
                                                          }};
    Rvn::RuleEventContext ctx{};
    const std::uint32_t result =
        Get_Rule_ElevateUnknown()->Execute(&host, &ctx, Rvn::RVN_EVENT_LOAD_LIBRARY_PRE, object(0), object(1));
    // A reputation is set only from a whole record.
    if ((result & Rvn::RULE_RESULT_VERDICT) && record.size() < 7) std::abort();
    return 0;
}
