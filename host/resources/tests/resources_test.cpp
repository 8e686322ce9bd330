/*
 * Runs the Win32 resource calls and the host functions beneath them against the running program, a
 * shared library and a PE fixture, and expects the same answers where they carry the same
 * resources. Small helpers turn a find, load and size sequence into one comparable value, and a
 * scoped holder opens and closes the fixture. The last error and the module resolver outlive a
 * single call: tests clear the error before a call whose code they check, and the test that
 * replaces the resolver puts the old one back at its end.
 */
#include <dlfcn.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/resources/resources.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace resources_test {

// Failures come back as text in angle brackets, so a failed comparison shows the reason. The size
// comes from SizeofResource, not from a terminator, which keeps zeros inside the data.
std::string bytes_of(HMODULE m, LPCWSTR name, LPCWSTR type) {
    HRSRC r = FindResourceW(m, name, type);
    if (!r) return "<not found: " + std::to_string(GetLastError()) + ">";
    const void* p = LockResource(LoadResource(m, r));
    if (!p) return "<not loaded>";
    return std::string(static_cast<const char*>(p), SizeofResource(m, r));
}

// Holds up to 255 characters and the terminating zero. A failed load gives an empty string, so
// callers that care about the error must call LoadStringW themselves.
std::u16string load_string(HMODULE m, UINT id) {
    WCHAR buf[256];
    const int n = LoadStringW(m, id, buf, 256);
    return std::u16string(buf, static_cast<std::size_t>(n));
}

// The PE fixture opened as a resource-only module for one test.
struct DataModule {
    // h is null when the file does not open, and the destructor then does nothing. Do not copy a
    // DataModule: both copies would close the same handle.
    explicit DataModule(const std::filesystem::path& p) : h(host::resources::open_resource_module(p)) {}
    ~DataModule() {
        if (h) host::resources::close_resource_module(h);
    }
    HMODULE h;
};

using Listing = std::vector<std::tuple<std::u16string, std::u16string, WORD, std::vector<std::byte>>>;

std::u16string describe(const host::resources::ResourceName& n) {
    return n.is_id() ? u"#" + host::text::to_utf16(std::to_string(n.id())) : n.name();
}

// Collects type, name, language and data in the order of the walk. RVAs go to a separate vector in
// the same order, because two images with equal resources may place them differently and the
// listings must still compare equal.
Listing list(const host::resources::ResourceSection& sec, std::vector<std::uint32_t>* rvas = nullptr) {
    Listing out;
    EXPECT_EQ(host::resources::enumerate_resources(sec,
                                                   [&](const host::resources::ResourceEntry& e) {
                                                       std::vector<std::byte> bytes;
                                                       EXPECT_EQ(host::resources::read_resource(sec, e, bytes), 0u);
                                                       out.emplace_back(describe(e.type), describe(e.name),
                                                                        e.language, std::move(bytes));
                                                       if (rvas) rvas->push_back(e.rva);
                                                       return true;
                                                   }),
              0u);
    return out;
}

}  // namespace resources_test

using namespace resources_test;

TEST(Resources, EveryResourceReadsTheSameInProgramAndFixture) {
    host::resources::ResourceSection own, pe;
    // A null handle means the running program.
    ASSERT_EQ(host::resources::open_loaded_module_resources(nullptr, own), 0u);
    ASSERT_EQ(host::resources::open_file_resources(HALVO_RESOURCES_PE_FIXTURE, pe), 0u);
    std::vector<std::uint32_t> own_rvas, pe_rvas;
    Listing a = list(own, &own_rvas), b = list(pe, &pe_rvas);
    EXPECT_EQ(a.size(), 11u);
    EXPECT_EQ(a, b);
    EXPECT_NE(own_rvas, pe_rvas);  // the fixture's code moved its resources
}

TEST(Resources, DataReadsBackFromProgramAndFixture) {
    DataModule pe(HALVO_RESOURCES_PE_FIXTURE);
    ASSERT_NE(pe.h, nullptr);
    // The low bit marks a data-only handle. Module bases are page-aligned, so no real base has it
    // set.
    EXPECT_TRUE(reinterpret_cast<std::uintptr_t>(pe.h) & 1);
    EXPECT_TRUE(host::resources::is_resource_module(pe.h));
    const std::string keys = halvo::testing::read_file(HALVO_RESOURCES_KEYS);
    const std::string xml = halvo::testing::read_file(HALVO_RESOURCES_TEMPLATE);
    // The length is given because the data has a zero after "binary"; 6 + 1 + 6 = 13 bytes.
    const std::string binary("binary\0\x34\x12\xbc\x9a\x78\x56", 13);
    // The address of a function in this program leads to the program's own base, which must then
    // answer like the null handle in the loop.
    const HMODULE main_base = host::resources::module_from_address(reinterpret_cast<const void*>(&bytes_of));
    ASSERT_NE(main_base, nullptr);
    for (HMODULE m : {HMODULE{}, main_base, pe.h}) {
        EXPECT_EQ(bytes_of(m, MAKEINTRESOURCEW(101), RT_RCDATA), keys);
        EXPECT_EQ(bytes_of(m, MAKEINTRESOURCEW(102), u"XML"), xml);
        // Names match without regard to case, and below "#103" stands for the id 103.
        EXPECT_EQ(bytes_of(m, MAKEINTRESOURCEW(102), u"xml"), xml);
        EXPECT_EQ(bytes_of(m, u"#103", RT_RCDATA), binary);
        EXPECT_EQ(bytes_of(m, u"config", u"HalvoTemplate"), "named template");
    }
    // One resource, one handle.
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(101), RT_RCDATA),
              FindResourceW(nullptr, u"#101", MAKEINTRESOURCEW(10)));
}

TEST(Resources, StringsFromTables) {
    DataModule pe(HALVO_RESOURCES_PE_FIXTURE);
    for (HMODULE m : {HMODULE{}, pe.h}) {
        // String n is number n % 16 in block n / 16 + 1: 1 and 2 are in block 1, 17 is in block 2,
        // and 65535 is the last of block 4096.
        EXPECT_EQ(load_string(m, 1), u"Scan complete.");
        EXPECT_EQ(load_string(m, 2), u"Überprüfung abgeschlossen");
        EXPECT_EQ(load_string(m, 17), u"😀 outside the BMP");
        EXPECT_EQ(load_string(m, 65535), u"last id");

        const WCHAR* p = nullptr;
        // With a buffer length of 0 the call stores a pointer to the text inside the resource.
        // That text has no terminating zero, so the returned length must be used.
        const int n = LoadStringW(m, 18, reinterpret_cast<LPWSTR>(&p), 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::u16string(p, static_cast<std::size_t>(n)), u"%s: %lu files");

        WCHAR small[5];
        // Five places hold four characters and the zero; the rest of the text is cut off.
        EXPECT_EQ(LoadStringW(m, 1, small, 5), 4);
        EXPECT_EQ(std::u16string(small), u"Scan");

        // Starts non-empty so that the zero written for an absent string can be seen.
        WCHAR buf[8] = u"x";
        EXPECT_EQ(LoadStringW(m, 3, buf, 8), 0);  // absent from a block that exists
        EXPECT_EQ(buf[0], 0);
        SetLastError(0);
        EXPECT_EQ(LoadStringW(m, 100, buf, 8), 0);  // no such block
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    }
}

TEST(Resources, LanguagesAndLookupErrors) {
    // Block 1 exists in English (United States) and German.
    HRSRC en = FindResourceW(nullptr, MAKEINTRESOURCEW(1), RT_STRING);
    HRSRC de = FindResourceExW(nullptr, RT_STRING, MAKEINTRESOURCEW(1), 0x0407);
    ASSERT_NE(en, nullptr);
    ASSERT_NE(de, nullptr);
    EXPECT_NE(en, de);
    EXPECT_EQ(FindResourceExW(nullptr, RT_STRING, MAKEINTRESOURCEW(1), 0x0409), en);
    EXPECT_EQ(FindResourceExW(nullptr, RT_STRING, MAKEINTRESOURCEW(1), 0), en);
    // A block is a run of strings, each a length word followed by its characters. String 0 is just
    // a zero word, so string 1 has its length at index 1 and its text at index 2.
    const auto* block = static_cast<const WCHAR*>(LockResource(LoadResource(nullptr, de)));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);  // string 0 is absent
    EXPECT_EQ(std::u16string(block + 2, block[1]), u"Scan abgeschlossen.");

    // FindResourceExW takes the type before the name, the reverse of FindResourceW. The error
    // names the first level that fails: block 1 exists but not in 0x040C, and CONFIG exists but
    // under another type.
    struct Case {
        LPCWSTR name, type;
        WORD language;
        DWORD error;
    } cases[] = {
        {MAKEINTRESOURCEW(1), RT_STRING, 0x040C, ERROR_RESOURCE_LANG_NOT_FOUND},
        {MAKEINTRESOURCEW(999), RT_RCDATA, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"CONFIG", RT_RCDATA, 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {MAKEINTRESOURCEW(1), RT_MANIFEST, 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {MAKEINTRESOURCEW(1), u"NOPE", 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(FindResourceExW(nullptr, c.type, c.name, c.language), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(Resources, LoadedLibraryIsItsOwnModule) {
    void* lib = dlopen(HALVO_RESOURCES_TESTLIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Any address inside the library identifies it; the anchor function exists to supply one.
    HMODULE m = host::resources::module_from_address(dlsym(lib, "halvo_resources_testlib_anchor"));
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m, host::resources::module_from_address(reinterpret_cast<const void*>(&bytes_of)));
    EXPECT_EQ(bytes_of(m, MAKEINTRESOURCEW(101), RT_RCDATA), std::string("library data\0", 13));
    EXPECT_EQ(load_string(m, 1), u"from the library");
    // The null handle still means the program, even after lookups in the library.
    EXPECT_EQ(load_string(nullptr, 1), u"Scan complete.");
    // Must come before dlclose: afterwards the address may be unmapped or taken by another
    // library.
    host::resources::forget_module(m);
    dlclose(lib);
    EXPECT_EQ(host::resources::module_from_address(nullptr), nullptr);
}

TEST(Resources, ResolverFindsLoaderHandles) {
    // The loader's handles: one for a file, one (tagged like a data-file handle) for
    // the file's bytes it keeps in memory.
    const std::string bytes = halvo::testing::read_file(HALVO_RESOURCES_PE_FIXTURE);
    // Just a number that the resolver below recognises; no module is there. Without that resolver
    // it is an unknown handle.
    const auto by_path = reinterpret_cast<HMODULE>(std::uintptr_t{0x10000});
    // The string must stay alive and unchanged while this handle is in use, since the handle is
    // its address with the low bit set.
    const auto by_bytes = reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(bytes.data()) | 1);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(by_path, MAKEINTRESOURCEW(101), RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    bool known = true;
    // The resolver refers to locals of this test, so the old one has to be restored before they go
    // away.
    auto old = host::resources::set_module_resolver(
        [&](HMODULE h) -> std::optional<host::resources::ModuleLocation> {
            if (known && h == by_path) return host::resources::ModuleLocation{HALVO_RESOURCES_TESTLIB, {}};
            if (known && h == by_bytes)
                return host::resources::ModuleLocation{{}, std::as_bytes(std::span(bytes.data(), bytes.size()))};
            return std::nullopt;
        });
    EXPECT_EQ(load_string(by_path, 1), u"from the library");
    EXPECT_EQ(load_string(by_bytes, 1), u"Scan complete.");
    HRSRC r = FindResourceW(by_bytes, u"CONFIG", u"HALVOTEMPLATE");
    ASSERT_NE(r, nullptr);
    const auto* data = static_cast<const char*>(LoadResource(by_bytes, r));
    EXPECT_TRUE(data >= bytes.data() && data < bytes.data() + bytes.size());  // read in place
    EXPECT_EQ(FindResourceW(by_bytes, u"CONFIG", u"HALVOTEMPLATE"), r);

    // Forgetting makes the old resource handle useless at once. The failed load has to be checked
    // before the next find, which asks the resolver again and makes the module known anew.
    host::resources::forget_module(by_bytes);
    SetLastError(0);
    EXPECT_EQ(LoadResource(by_bytes, r), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(FindResourceW(by_bytes, u"CONFIG", u"HALVOTEMPLATE"), nullptr);  // found again

    // Once the loader no longer knows a handle, neither do we.
    r = FindResourceW(by_path, MAKEINTRESOURCEW(101), RT_RCDATA);
    // Nothing is forgotten explicitly here: the resolver's refusal alone must make the handle and
    // its resources invalid.
    known = false;
    SetLastError(0);
    EXPECT_EQ(FindResourceW(by_path, MAKEINTRESOURCEW(101), RT_RCDATA), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SizeofResource(by_path, r), 0u);
    host::resources::set_module_resolver(old);
}

TEST(Resources, DataModulesOpenAndClose) {
    HMODULE h = host::resources::open_resource_module(HALVO_RESOURCES_PE_FIXTURE);
    ASSERT_NE(h, nullptr);
    HRSRC r = FindResourceW(h, MAKEINTRESOURCEW(101), RT_RCDATA);
    ASSERT_NE(LoadResource(h, r), nullptr);
    EXPECT_TRUE(host::resources::close_resource_module(h));
    EXPECT_FALSE(host::resources::is_resource_module(h));
    // After closing, the module handle and the resource handle found through it are refused by
    // each call, and a second close reports failure.
    SetLastError(0);
    EXPECT_EQ(LoadResource(h, r), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SizeofResource(h, r), 0u);
    EXPECT_EQ(FindResourceW(h, MAKEINTRESOURCEW(101), RT_RCDATA), nullptr);
    EXPECT_FALSE(host::resources::close_resource_module(h));

    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "text.dll", "not an image");
    SetLastError(0);
    EXPECT_EQ(host::resources::open_resource_module(dir / "text.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);

    // An ELF file without resource data opens; its lookups say so.
    std::string elf(64, '\0');
    elf.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
    halvo::testing::write_file(dir / "plain.so", elf);
    HMODULE plain = host::resources::open_resource_module(dir / "plain.so");
    ASSERT_NE(plain, nullptr);
    SetLastError(0);
    EXPECT_EQ(FindResourceW(plain, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_TRUE(host::resources::close_resource_module(plain));
}

TEST(Resources, ImagesAreTheirResourceBytes) {
    DataModule pe(HALVO_RESOURCES_PE_FIXTURE);
    HBITMAP bmp = LoadBitmapW(pe.h, MAKEINTRESOURCEW(200));
    ASSERT_NE(bmp, nullptr);
    auto bytes = host::resources::image_bytes(bmp);
    ASSERT_TRUE(bytes);
    // The handle stands for the resource's bytes as stored; this text is no real bitmap and still
    // loads.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), "BM bitmap bytes");
    EXPECT_TRUE(DeleteObject(bmp));
    HICON icon = LoadIconW(pe.h, MAKEINTRESOURCEW(300));
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(DestroyIcon(icon));

    SetLastError(0);
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(32512)), nullptr);  // no predefined system icons
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(LoadImageW(pe.h, MAKEINTRESOURCEW(200), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    SetLastError(0);
    EXPECT_EQ(LoadIconW(pe.h, MAKEINTRESOURCEW(200)), nullptr);  // a bitmap, not an icon
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    int dummy = 0;
    // A pointer that did not come from a load call must be refused.
    EXPECT_FALSE(DestroyIcon(reinterpret_cast<HICON>(&dummy)));
}

TEST(Resources, ConcurrentLookupsWhileModulesComeAndGo) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Opens and closes the fixture over and over, so modules appear and vanish while the
        // readers look things up in the program itself.
        while (!stop) {
            DataModule m(HALVO_RESOURCES_PE_FIXTURE);
            EXPECT_EQ(load_string(m.h, 2), u"Überprüfung abgeschlossen");
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                EXPECT_EQ(load_string(nullptr, 1), u"Scan complete.");
                EXPECT_EQ(bytes_of(nullptr, u"CONFIG", u"HALVOTEMPLATE"), "named template");
            }
        });
    // The readers are joined before stop is set, so the other thread keeps going for as long as
    // they run.
    for (auto& r : readers) r.join();
    stop = true;
    churn.join();
}
