// The client side against the signed test provider, loaded from the registry through
// host/com and host/loader as a script host's providers are.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "host/amsi/amsi.h"
#include "host/amsi/tests/provider/register.h"
#include "host/amsi/tests/provider/test_provider.h"
#include "host/com/com.h"
#include "host/loader/loader.h"
#include "host/log/log.h"
#include "testing/testing.h"

namespace amsi_host_test {

using namespace amsi_test;
namespace fs = std::filesystem;

// Log lines of the host layer while it lives.
struct LogLines {
    // The sink lambda and the test thread both touch text, so a test that reads it while the sink
    // is installed takes this lock too.
    std::mutex mu;
    std::string text;
    // Declared after mu and text, so both exist before the first line can arrive. The lambda
    // captures this, so the object has to stay where it is until the destructor puts the old sink
    // back.
    host::log::Sink old = host::log::set_sink([this](host::log::Level, std::string_view c, std::string_view m) {
        std::lock_guard lk(mu);
        text += std::string(c) + ": " + std::string(m) + "\n";
    });
    ~LogLines() { host::log::set_sink(old); }
};

// Gives each test a reset provider record and at most one context. The tests register classes
// first and call init() afterwards, because a context gets its providers in AmsiInitialize.
class AmsiHost : public ::testing::Test {
protected:
    void SetUp() override {
        // The test holds the provider library loaded, so its record stays readable.
        module_ = LoadLibraryExW(system_path(HALVO_AMSI_TEST_PROVIDER).c_str(), nullptr, 0);
        // A fatal failure here skips the test body, but gtest still runs TearDown, hence its null
        // checks.
        ASSERT_NE(module_, nullptr);
        // AmsiTestLastScan is called once, and the pointer it returns leads straight into the
        // library's own global. Every later read through last_ therefore sees what the Echo class
        // wrote in its latest scan, and needs module_ to stay loaded.
        last_ = reinterpret_cast<LastScanFn>(GetProcAddress(module_, "AmsiTestLastScan"))();
        set_fixed_ = reinterpret_cast<SetFixedFn>(GetProcAddress(module_, "AmsiTestSetFixed"));
        *last_ = LastScan{};
        // The fixed answer is a global of the library as well, so a value set by an earlier test
        // could otherwise carry over.
        set_fixed_(AMSI_RESULT_NOT_DETECTED, S_OK);
    }
    // The context goes first: releasing its providers runs code inside the library that
    // FreeLibrary may unmap.
    void TearDown() override {
        if (context_) AmsiUninitialize(context_);
        if (module_) FreeLibrary(module_);
    }
    // A failed ASSERT only leaves this helper, not the calling test.
    void init(const char16_t* app = u"script-host") { ASSERT_EQ(AmsiInitialize(app, &context_), S_OK); }
    // Starts from -1, which no provider setup here produces, so a result that was never written
    // shows up. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    AMSI_RESULT scan(std::string_view bytes) {
        AMSI_RESULT r = -1;
        EXPECT_EQ(AmsiScanBuffer(context_, const_cast<char*>(bytes.data()), static_cast<ULONG>(bytes.size()), nullptr,
                                 nullptr, &r),
                  S_OK);
        return r;
    }

    halvo::testing::PrivateRoot root_;
    HMODULE module_ = nullptr;
    LastScan* last_ = nullptr;
    SetFixedFn set_fixed_ = nullptr;
    HAMSICONTEXT context_ = nullptr;
};

TEST_F(AmsiHost, TheProviderReadsTheScanThroughItsStream) {
    register_provider(CLSID_Echo, HALVO_AMSI_TEST_PROVIDER);
    init();
    ASSERT_EQ(host::amsi::provider_count(context_), 1u);
    HAMSISESSION session = nullptr;
    ASSERT_EQ(AmsiOpenSession(context_, &session), S_OK);
    ASSERT_NE(session, nullptr);

    // A content name longer than a first guess: the stream reports the size it needs.
    const std::u16string name = u"C:\\scripts\\" + std::u16string(300, u'n') + u".ps1";
    // The Echo class parses the digits after "result:" and stops at the space, so this content
    // yields 0, AMSI_RESULT_CLEAN.
    const std::string content = "result:0 Write-Host hello";
    AMSI_RESULT r = -1;
    ASSERT_EQ(host::amsi::scan_buffer(context_, content.data(), static_cast<ULONG>(content.size()), name.c_str(),
                                      session, 0x10, &r),
              S_OK);
    EXPECT_EQ(r, AMSI_RESULT_CLEAN);
    EXPECT_EQ(last_->scans, 1);
    EXPECT_EQ(std::u16string(last_->app_name), u"script-host");
    EXPECT_EQ(last_->first_ask_hr, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    // The name has 11 + 300 + 4 = 315 characters; with the terminator that is 316 * 2 = 632 bytes,
    // reported in answer to a first ask with only 2 bytes of room.
    EXPECT_EQ(last_->first_ask_size, (name.size() + 1) * 2);
    EXPECT_EQ(last_->content_name_hr, S_OK);
    // The record's array is shorter than the name may be, so the provider cuts it and keeps the
    // last element for the terminator.
    EXPECT_EQ(std::u16string(last_->content_name), name.substr(0, std::size(last_->content_name) - 1));
    EXPECT_EQ(last_->size, content.size());
    // The stream hands out the caller's own address, not that of a copy.
    EXPECT_EQ(last_->address, reinterpret_cast<std::uintptr_t>(content.data()));
    EXPECT_EQ(last_->session, reinterpret_cast<std::uintptr_t>(session));
    EXPECT_EQ(last_->target_info_hr, S_OK);
    EXPECT_EQ(last_->target_info, 0x10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last_->head), last_->head_len), content);

    // Without a content name or target bits the stream has neither; a string is its
    // characters without the terminator.
    const std::u16string text = u"Write-Host 1";
    // 12 characters make 24 bytes. In UTF-16 they cannot match the narrow "result:" prefix, so
    // Echo answers NOT_DETECTED.
    ASSERT_EQ(AmsiScanString(context_, text.c_str(), nullptr, session, &r), S_OK);
    EXPECT_EQ(r, AMSI_RESULT_NOT_DETECTED);
    EXPECT_EQ(last_->content_name_hr, E_NOTIMPL);
    EXPECT_EQ(last_->target_info_hr, E_NOTIMPL);
    EXPECT_EQ(last_->size, text.size() * 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last_->head), last_->head_len),
              std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));

    AmsiCloseSession(context_, session);
    EXPECT_EQ(last_->closed_session, reinterpret_cast<std::uintptr_t>(session));
}

TEST_F(AmsiHost, TheHighestResultWins) {
    register_provider(CLSID_Echo, HALVO_AMSI_TEST_PROVIDER);
    register_provider(CLSID_Fixed, HALVO_AMSI_TEST_PROVIDER);
    init();
    ASSERT_EQ(host::amsi::provider_count(context_), 2u);
    struct Case {
        const char* content;
        AMSI_RESULT fixed;
        HRESULT fixed_hr;
        AMSI_RESULT expected;
    };
    // The results compare as plain numbers: 0 against 1 gives 1, 32768 against 1 gives 32768, and
    // 1 against 0x4000 gives 0x4000. In the last case Fixed writes 32768 but returns E_FAIL, so
    // its value is dropped and Echo's 0 stands; NOT_DETECTED is not mixed in once a provider has
    // answered.
    for (const Case& c : {Case{"result:0", AMSI_RESULT_NOT_DETECTED, S_OK, AMSI_RESULT_NOT_DETECTED},
                          Case{"result:32768", AMSI_RESULT_NOT_DETECTED, S_OK, AMSI_RESULT_DETECTED},
                          Case{"result:1", AMSI_RESULT_BLOCKED_BY_ADMIN_START, S_OK, AMSI_RESULT_BLOCKED_BY_ADMIN_START},
                          Case{"result:0", AMSI_RESULT_DETECTED, E_FAIL, AMSI_RESULT_CLEAN}}) {
        SCOPED_TRACE(c.content);
        // Works on the context already created, since the Fixed class reads these values anew at
        // each scan.
        set_fixed_(c.fixed, c.fixed_hr);
        EXPECT_EQ(scan(c.content), c.expected);
    }
}

TEST_F(AmsiHost, AnUntrustedProviderIsSkipped) {
    for (bool tampered : {false, true}) {
        SCOPED_TRACE(tampered ? "tampered" : "unsigned");
        halvo::testing::TempDir dir("halvo-amsi-provider");
        const fs::path copy = dir / fs::path(HALVO_AMSI_TEST_PROVIDER).filename();
        fs::copy_file(HALVO_AMSI_TEST_PROVIDER, copy);
        if (tampered) {
            // The signature goes along unchanged, so this round fails on the altered contents and
            // not on a missing signature. The += acts on a temporary path and leaves copy as it
            // was.
            fs::copy_file(std::string(HALVO_AMSI_TEST_PROVIDER) + ".sig", fs::path(copy) += ".sig");
            halvo::testing::tamper_file(copy);
        }
        // Registers the same class id in both rounds, so the second round points it at the new
        // copy.
        register_provider(CLSID_Echo, copy);
        register_provider(CLSID_Fixed, HALVO_AMSI_TEST_PROVIDER);  // the signed one still loads
        LogLines log;
        init();
        EXPECT_EQ(host::amsi::provider_count(context_), 1u);
        {
            // The inner scope gives the lock back before the scan below; a line logged on this
            // thread while it was held would deadlock in the sink.
            std::lock_guard lk(log.mu);
            EXPECT_NE(log.text.find("provider " + host::win::format_guid_narrow(CLSID_Echo) + " skipped"),
                      std::string::npos)
                << log.text;
        }
        // Echo would have turned this content into 32768, so the 1 is the answer of Fixed alone.
        EXPECT_EQ(scan("result:32768"), AMSI_RESULT_NOT_DETECTED);
        EXPECT_EQ(last_->scans, 0);
        AmsiUninitialize(context_);
        // Cleared so that TearDown does not release the same context again.
        context_ = nullptr;
    }
}

TEST_F(AmsiHost, NoProviderAnswersNotDetected) {
    init();
    EXPECT_EQ(host::amsi::provider_count(context_), 0u);
    EXPECT_EQ(scan("result:32768"), AMSI_RESULT_NOT_DETECTED);
}

TEST_F(AmsiHost, HostileCallsAnswerInvalidArg) {
    register_provider(CLSID_Echo, HALVO_AMSI_TEST_PROVIDER);
    init();
    // A buffer at the end of the last mapped page: any length past it lies.
    const long page = sysconf(_SC_PAGESIZE);
    auto* map = static_cast<char*>(mmap(nullptr, page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // Unmapping the second page leaves a hole right behind the first, so a read past the end would
    // fault instead of finding stray bytes.
    munmap(map + page, page);
    // Exactly 16 readable bytes remain from here: a length of 16 ends on the page boundary, and 17
    // crosses it.
    char* tail = map + page - 16;
    // 12 characters, three written zeros and the literal's own terminator make up the 16 bytes.
    std::memcpy(tail, "result:32768\0\0\0", 16);
    AMSI_RESULT r = -1;
    struct Case {
        const char* what;
        HAMSICONTEXT context;
        void* buffer;
        ULONG length;
        AMSI_RESULT* result;
    };
    // A valid, non-null address that AmsiInitialize never handed out, so the refusal cannot rest
    // on a null check alone.
    const auto unknown = reinterpret_cast<HAMSICONTEXT>(&r);
    for (const Case& c : {Case{"null buffer", context_, nullptr, 16, &r}, Case{"zero length", context_, tail, 0, &r},
                          Case{"huge length", context_, tail, 0xFFFFFFFFu, &r},
                          Case{"one byte past the mapping", context_, tail, 17, &r},
                          Case{"null result", context_, tail, 16, nullptr},
                          Case{"unknown context", unknown, tail, 16, &r}, Case{"no context", nullptr, tail, 16, &r}}) {
        SCOPED_TRACE(c.what);
        r = -1;
        EXPECT_EQ(AmsiScanBuffer(c.context, c.buffer, c.length, nullptr, nullptr, c.result), E_INVALIDARG);
        // A refused call still overwrites the -1 whenever it has somewhere to write, so a caller
        // that ignores the HRESULT does not read a leftover value.
        if (c.result) EXPECT_EQ(r, AMSI_RESULT_NOT_DETECTED);
    }
    // Each refusal came before the provider was asked.
    EXPECT_EQ(last_->scans, 0);
    // Same address and content as the refused calls, now with the true length, which shows that
    // the length or the other bad argument caused the refusals.
    EXPECT_EQ(AmsiScanBuffer(context_, tail, 16, nullptr, nullptr, &r), S_OK);  // the honest call
    EXPECT_EQ(r, AMSI_RESULT_DETECTED);
    EXPECT_TRUE(AmsiResultIsMalware(r));
    munmap(map, page);

    EXPECT_EQ(AmsiScanString(context_, nullptr, nullptr, nullptr, &r), E_INVALIDARG);
    // Without its terminator an empty string is a buffer of length zero, which is refused like
    // one.
    EXPECT_EQ(AmsiScanString(context_, u"", nullptr, nullptr, &r), E_INVALIDARG);
    HAMSICONTEXT none = nullptr;
    EXPECT_EQ(AmsiInitialize(nullptr, &none), E_INVALIDARG);
    EXPECT_EQ(AmsiInitialize(u"", &none), E_INVALIDARG);
    EXPECT_EQ(AmsiInitialize(u"x", nullptr), E_INVALIDARG);
    HAMSISESSION session = nullptr;
    EXPECT_EQ(AmsiOpenSession(unknown, &session), E_INVALIDARG);
    EXPECT_EQ(AmsiOpenSession(context_, nullptr), E_INVALIDARG);
    // Both calls return nothing, so the check is that they come back without touching the bogus
    // handle.
    AmsiCloseSession(unknown, session);  // nothing to close
    AmsiUninitialize(unknown);
}

}  // namespace amsi_host_test
