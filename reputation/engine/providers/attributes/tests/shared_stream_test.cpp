#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "host/trust/system_path.h"
#include "reputation/engine/io/io_managers.h"
#include "reputation/engine/providers/attributes/version_namecache_actor_providers.h"
#include "reputation/engine/providers/attributes/tests/doubles.h"
#include "reputation/engine/providers/attributes/tests/pe_builder.h"
#include "reputation/engine/providers/host/data_provider_host.h"
#include "testing/testing.h"

namespace providers_test {
namespace {

// Eight threads walk one object's version resource through its one stream (the engine's
// file stream over a real file) while the object's stream is closed under them: each walk
// holds the stream across its seeks and reads, so every walk reads the same strings.
TEST(SharedStream, EightThreadsWalkOneObjectWhileItsStreamIsClosed) {
    halvo::testing::TempDir dir;
    const Bytes image = pe_image(version_block({{u"CompanyName", u"Halvo Test Corp"}, {u"FileVersion", u"2.1.4.7"}}),
                                 {.tail = 0x20000});
    halvo::testing::write_file(dir / "v.exe", std::string(image.begin(), image.end()));
    const std::u16string path = host::trust::system_path_from_linux(dir / "v.exe").value();
    RvnFileObject object(path.c_str(), std::make_shared<RvnIOManager>(), 0, QPID{});
    CVersionResourceAttributeDataProvider provider(std::make_shared<CRvnDataProviderHost>(), nullptr);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if ((t + i) % 3 == 0) object.CloseFileStream();
                std::uint32_t count = 0;
                RvnItem* items = nullptr;
                const std::uint32_t r = provider.Provide(nullptr, RvnItem{}, kObjectFile, &object,
                                                         object.GetFileStream(), nullptr, &count, &items);
                if (r != 0 || count != 5 || !items[0].value.has_value ||
                    std::u16string(items[0].value.get_wstring()) != u"Halvo Test Corp" ||
                    std::u16string(items[3].value.get_wstring()) != u"2.1.4.7")
                    ++wrong;
                ComplexItemArray::release(items);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace providers_test
