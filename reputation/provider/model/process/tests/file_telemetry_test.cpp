/*
 * Checks that a telemetry attribute provider asks its data source for a fixed list of ids on
 * construction and then answers from its own map. Ids the source had no value for are asked again
 * on later reads, and Clear empties the map so that a known one is asked again too. DataProviders
 * plays the source, and its record of the ids asked is what the counts are checked against.
 */
#include "reputation/provider/model/process/file_telemetry_provider.h"

#include <gtest/gtest.h>

namespace file_telemetry_test {

// Knows the SHA-1 and the size of every file; counts what it is asked.
class DataProviders final : public rvn_provider::IDataProvidersSeam {
public:
    void register_name_cache_creator() override {}
    bool process_image_name(std::uint32_t, std::u16string&) override { return false; }
    std::uint32_t collect_item(void* context, Rvn::IRvnBaseObject&, Rvn::RvnItem& item) override {
        asked.push_back(item.id);
        EXPECT_EQ(context, this);
        // The provider must set the type before it asks: the low four bits of the id, so 0x200168
        // asks for 8 and 0x205925 for 5.
        EXPECT_EQ(item.value.type, item.id & 0xF);
        if (item.id == 0x200168) {
            std::uint8_t sha1[20] = {1, 2, 3};
            item.value.set_payload(sha1, sizeof sha1, Rvn::ATTR_TYPE_BUFFER);
            return 0;
        }
        if (item.id == 0x205925) {
            item.value.set_uint64(4096);
            return 0;
        }
        return 1;
    }
    std::vector<std::uint32_t> asked;
};

TEST(FileTelemetryAttributes, FixedSetCollectedOnceMissingOnesAskedAgain) {
    DataProviders data;
    Rvn::RvnFileObject file(u"C:\\f.exe", nullptr, 0, Rvn::QPID{});
    Rvn::RvnItem own;
    own.id = 0x2005A6;
    own.value.set_wstring(u"f.exe");
    file.SetAttribute(own);

    Rvn::CRvnFileTelemetryAttributeProvider provider(&data, file, &data);
    EXPECT_EQ(data.asked, std::vector<std::uint32_t>(std::begin(provider.kCollected), std::end(provider.kCollected)));

    auto sha1 = provider.GetAttribute(0x200168);
    EXPECT_EQ(sha1.type, Rvn::ATTR_TYPE_BUFFER);
    EXPECT_EQ(sha1.length, 20);
    EXPECT_EQ(provider.GetAttribute(0x205925).get_uint64(), 4096u);
    EXPECT_EQ(data.asked.size(), 21u);  // from the map

    EXPECT_EQ(provider.GetAttribute(0x200268).type, Rvn::ATTR_TYPE_NONE);
    EXPECT_EQ(provider.GetAttribute(0x200268).type, Rvn::ATTR_TYPE_NONE);
    // Two reads of an id without a value add two asks: 21 + 2 = 23.
    EXPECT_EQ(data.asked.size(), 23u);

    provider.Clear();
    // The value had been in the map; after Clear it costs one more ask.
    EXPECT_EQ(provider.GetAttribute(0x205925).get_uint64(), 4096u);
    EXPECT_EQ(data.asked.size(), 24u);
    EXPECT_GE(provider.GetAttributeCount(), 1u);  // the object's own list
}

}  // namespace file_telemetry_test
