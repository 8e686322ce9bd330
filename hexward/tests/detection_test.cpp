// What the model is for: on a seeded corpus of people's kinds of files (prose and markup
// documents under 1 MiB), whole-file AES in place is convicted and ordinary edits are not.
// Each file goes the service's way: a write event (backup), the change, the close, the
// report from the pool.
#include <gtest/gtest.h>

#include "hexward/tests/corpus.h"
#include "hexward/tests/handler_fixture.h"

namespace {

namespace fs = std::filesystem;
using hexward_test::recorder;
using HexwardDetection = hexward_test::handler_fixture;

enum class change { aes, replace_words, append_paragraph, insert_heading };

std::string changed(const std::string& original, change how, std::uint64_t seed) {
    switch (how) {
    case change::aes: return hexward_test::aes(original, seed);
    case change::replace_words: {
        std::string s = original;
        for (std::size_t at = 100; at + 40 < s.size() && at < 60000; at += 997)
            s.replace(at, 6, hexward_test::prose(seed + at, 6));
        return s;
    }
    case change::append_paragraph: return original + "\n\n" + hexward_test::prose(seed, 1500);
    case change::insert_heading: return "Summary of changes\n\n" + hexward_test::prose(seed, 400) + "\n\n" + original;
    }
    return original;
}

// One file per corpus entry and change; answers how many the model convicted.
std::size_t convicted(HexwardDetection& t, bool encrypt, std::size_t& files) {
    std::vector<fs::path> written;
    std::uint64_t seed = encrypt ? 1000 : 2000;
    for (int kind = 0; kind < 2; ++kind) {
        for (int i = 0; i < 30; ++i, ++seed) {
            hexward_test::lcg(seed);
            const std::size_t size = 4096 + (seed * 7919) % (900 * 1024);
            const std::string original =
                kind == 0 ? hexward_test::prose(seed, size) : hexward_test::markup(seed, size);
            const auto file = t.dir / ((kind == 0 ? "text" : "doc") + std::to_string(seed) + (kind ? ".xml" : ".txt"));
            halvo::testing::write_file(file, original);
            EXPECT_EQ(t.write(file, 40), hexward::backup_created);
            const change how = encrypt ? change::aes : static_cast<change>(1 + i % 3);
            halvo::testing::write_file(file, changed(original, how, seed));
            EXPECT_EQ(t.close(file, 40), hexward::queued);
            written.push_back(file);
        }
    }
    files = written.size();
    EXPECT_TRUE(recorder::get().wait_detections(files));
    std::lock_guard lock(recorder::get().mutex);
    std::size_t n = 0;
    for (const auto& d : recorder::get().detections) n += d.detected;
    return n;
}

TEST_F(HexwardDetection, ConvictsWholeFileEncryptionAndPassesEdits) {
    start(config());
    std::size_t files = 0;
    EXPECT_EQ(convicted(*this, true, files), files) << "of " << files << " encrypted files";
    recorder::get().clear();
    const std::size_t edits = convicted(*this, false, files);
    EXPECT_LE(edits * 10, files) << edits << " of " << files << " edited files convicted";
}

}  // namespace
