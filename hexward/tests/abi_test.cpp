// The exports that need no handler: the generated formula and its metadata.
#include <gtest/gtest.h>

#include "hexward/tests/library.h"

namespace {

TEST(HexwardMetadata, FillsBuffersOfExactlyTheCountedSizes) {
    auto& lib = hexward_test::library::get();
    std::uint32_t counts[10] = {};
    lib.fill_counts(counts);
    const std::uint32_t expected[10] = {22, 1, 10, 34, 7, 21, 23, 23, 7, 1};
    EXPECT_TRUE(std::equal(counts, counts + 10, expected));

    std::vector<std::vector<char>> model;
    for (int i = 0; i < 6; ++i) model.emplace_back(counts[i], '\x7f');
    EXPECT_EQ(lib.fill_model(model[0].data(), model[1].data(), model[2].data(), model[3].data(), model[4].data(),
                             model[5].data()),
              0u);
    const char* texts[6] = {"Partial Least Squares", "", "rware_act", "Merged new_file default and rware", "13.1.0",
                            "2018-01-02T23:45:37Z"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(std::string(model[i].data()), texts[i]);
        EXPECT_EQ(model[i].back(), '\0');  // filled to the last byte
    }

    std::vector<std::vector<char>> names(7, std::vector<char>(counts[6]));
    hexward_metadata_entry inputs[7];
    for (int i = 0; i < 7; ++i) inputs[i] = {names[i].data(), 0, 0};
    EXPECT_EQ(lib.fill_input(inputs), 0u);
    const char* input_names[7] = {"mod_mvars_e4k_mcpi_15", "mod_mvars_e4k_mcpie_16", "mod_mvars_e4k_scc_17",
                                  "mod_mvars_s4k_ent_8",   "mod_mvars_s4k_mcpi_9",   "mod_mvars_s4k_mcpie_10",
                                  "mod_mvars_s4k_scc_11"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_STREQ(names[i].data(), input_names[i]);
        EXPECT_EQ(inputs[i].kind, 2u);
    }
    std::vector<char> out(counts[7]);
    hexward_metadata_entry output{out.data(), 0, 0};
    EXPECT_EQ(lib.fill_output(&output), 0u);
    EXPECT_STREQ(out.data(), "Pred Formula rware_act");
    EXPECT_EQ(output.kind, 2u);
}

}  // namespace
