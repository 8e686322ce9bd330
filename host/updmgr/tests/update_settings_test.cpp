/*
 * Tests the settings store through the agent class, so each read and write passes through the
 * library's BSTR handling as well as the store itself. The fixture registers and creates the agent
 * for each test; its read helper fetches a document, parses it and returns the text at one path,
 * and its write helper sends a document to be merged. Within a test the steps build on each other,
 * since a write changes what later reads return.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/com/com.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/updmgr/update_agent.h"
#include "host/updmgr/update_settings.h"
#include "host/win/errors.h"
#include "host/xml/xml.h"
#include "testing/testing.h"

namespace update_settings_test {

using host::com::Bstr;

// The agent class from the staged library, created as the suite's helpers create it.
struct UpdateSettings : ::testing::Test {
    // A failed ASSERT here makes gtest skip the test body, so the tests use agent without checking
    // it; TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        auto sys = host::trust::system_path_from_linux(halvo::testing::staging_install_dir() / "libQvUpdAgent.so");
        ASSERT_TRUE(sys);
        ASSERT_EQ(host::updmgr::register_update_agent(*sys), S_OK);
        ASSERT_EQ(CoCreateInstance(host::updmgr::CLSID_QvUpdateAgent, nullptr, CLSCTX_INPROC_SERVER,
                                   host::updmgr::IQvUpdateAgent::iid, object.put_void()),
                  S_OK);
        agent = static_cast<host::updmgr::IQvUpdateAgent*>(object.get());
    }
    void TearDown() override {
        // The agent must be released while COM is still initialised. The raw agent pointer is
        // dangling from here on.
        object.reset();
        CoUninitialize();
    }
    // The text at `path` of what the agent hands out for the class (none: the whole document).
    std::string read(const char* path, const char16_t* package_class = nullptr) {
        Bstr xml;
        // Without a class an empty Bstr is passed, which asks for the whole document.
        Bstr cls = package_class ? Bstr(std::u16string_view(package_class)) : Bstr();
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void.
        EXPECT_EQ(agent->GetSettings(cls.get(), xml.put()), S_OK);
        host::xml::Document doc;
        EXPECT_TRUE(doc.load(xml.view())) << doc.error();
        auto n = doc.select(path);
        // The marker tells a missing element from one that is there but empty, which would give an
        // empty string.
        return n ? n.text() : "<none>";
    }
    HRESULT write(const std::u16string& xml, const char16_t* package_class = nullptr) {
        Bstr cls = package_class ? Bstr(std::u16string_view(package_class)) : Bstr();
        // The temporary Bstr lives until the end of the full expression, so its pointer stays
        // valid throughout the call.
        return agent->SetSettings(cls.get(), Bstr(std::u16string_view(xml)).get());
    }

    // Declared before object, so it is destroyed after it.
    halvo::testing::PrivateRoot root;
    host::com::ComPtr<IUnknown> object;
    // Borrowed from object, without a reference of its own.
    host::updmgr::IQvUpdateAgent* agent = nullptr;
};

constexpr const char* kAutochk = "update-setting/package[@class=\"default\"]/autochk";

TEST_F(UpdateSettings, AutomaticCheckingIsOnUntilSetAndWritesMerge) {
    // No store file exists yet, so 3 is the default, and it appears both in the package's document
    // and in the whole one.
    EXPECT_EQ(read(kAutochk, u"default"), "3");
    EXPECT_EQ(read(kAutochk), "3");
    EXPECT_FALSE(std::filesystem::exists(host::updmgr::update_settings_path()));  // reading makes nothing

    ASSERT_EQ(write(u"<?xml version=\"1.0\"?><update-setting><package class=\"default\"><autochk>2</autochk></package>"
                    u"</update-setting>",
                    u"default"),
              S_OK);
    EXPECT_EQ(read(kAutochk, u"default"), "2");
    // Sent without a class, because the proxy settings lie outside the packages. The escaped
    // ampersand and angle brackets must come back as plain characters.
    ASSERT_EQ(write(u"<?xml version=\"1.0\"?><update-setting><inet-setting><proxy><proxyserverlist>a&amp;b:80&lt;x&gt;"
                    u"</proxyserverlist><autoconfigurl></autoconfigurl><proxybypasslist>&lt;local&gt;</proxybypasslist>"
                    u"</proxy></inet-setting></update-setting>"),
              S_OK);
    // This document carries no autochk for "default", so the 2 written earlier must survive the
    // merge. It also carries a second package, which the named class must keep out.
    ASSERT_EQ(write(u"<update-setting><package class=\"default\"><personalization_plugin>C:\\p &amp; q"
                    u"</personalization_plugin></package><package class=\"other\"><autochk>1</autochk></package>"
                    u"</update-setting>",
                    u"default"),
              S_OK);
    EXPECT_EQ(read(kAutochk), "2");  // kept
    EXPECT_EQ(read("update-setting/package[@class=\"default\"]/personalization_plugin"), "C:\\p & q");
    EXPECT_EQ(read("update-setting/package[@class=\"other\"]/autochk"), "<none>");  // only the named package
    EXPECT_EQ(read("update-setting/inet-setting/proxy/proxyserverlist"), "a&b:80<x>");
    EXPECT_EQ(read("update-setting/inet-setting/proxy/proxybypasslist"), "<local>");
    // The element was just read from the whole document, so its absence here shows the filtering
    // by class.
    EXPECT_EQ(read("update-setting/inet-setting", u"default"), "<none>");  // a package's document only

    struct stat st {};
    // lstat would report a link itself rather than its target, so the checks below are about the
    // store file proper.
    ASSERT_EQ(::lstat(host::updmgr::update_settings_path().c_str(), &st), 0);
    // The mask includes the set-id and sticky bits: exactly read and write for the owner, read for
    // the group and nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(UpdateSettings, WhatDoesNotFitIsRefusedAndChangesNothing) {
    // Sets a known 1. The malformed documents below try to make it 2, so the read after them would
    // reveal a partial write.
    ASSERT_EQ(write(u"<update-setting><package class=\"default\"><autochk>1</autochk></package></update-setting>",
                    u"default"),
              S_OK);
    // 70 * 1024 is 71680 characters in one element, enough to pass the size limit in a single
    // write.
    const std::u16string big = u"<update-setting><inet-setting><proxy><proxyserverlist>" +
                               std::u16string(70 * 1024, u'x') + u"</proxyserverlist></proxy></inet-setting></update-setting>";
    // In turn: a missing end tag, a wrong root element, no package of the named class, a document
    // type declaring an entity, and a document that is too large.
    struct Case {
        std::u16string xml;
        const char16_t* package_class;
        HRESULT expected;
    } cases[] = {
        {u"<update-setting><package class=\"default\"><autochk>2</autochk></package>", u"default", E_INVALIDARG},
        {u"<other><package class=\"default\"><autochk>2</autochk></package></other>", u"default", E_INVALIDARG},
        {u"<update-setting><package class=\"x\"><autochk>2</autochk></package></update-setting>", u"default", E_INVALIDARG},
        {u"<!DOCTYPE u [<!ENTITY e '2'>]><update-setting><package class=\"default\"><autochk>&e;</autochk></package>"
         u"</update-setting>",
         u"default", E_INVALIDARG},
        {big, nullptr, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.xml, c.package_class), c.expected);
    EXPECT_EQ(agent->SetSettings(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(agent->GetSettings(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(read(kAutochk), "1");

    // Many small writes that together pass the limit: the last one is refused.
    HRESULT hr = S_OK;
    // Each class name is new, from pA0 to pV99, so a merge adds a package instead of replacing
    // one. The values alone could reach 100000 characters, more than the single document refused
    // above, and the loop stops at the first refusal.
    for (int i = 0; i < 100 && hr == S_OK; ++i)
        hr = write(u"<update-setting><package class=\"p" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                   host::text::to_utf16(std::to_string(i)) + u"\"><autochk>" + std::u16string(1000, u'9') +
                   u"</autochk></package></update-setting>");
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
    // The refused write leaves the store readable, with the first value still in it.
    EXPECT_EQ(read(kAutochk), "1");
}

TEST_F(UpdateSettings, AStoreFileThatIsALinkOrNotRootsIsNotRead) {
    // Giving the file to another user further down needs root.
    HALVO_REQUIRE_ROOT();
    const auto path = host::updmgr::update_settings_path();
    std::filesystem::create_directories(path.parent_path());
    halvo::testing::write_file(root.root() / "elsewhere.xml",
                               "<update-setting><package class=\"default\"><autochk>0</autochk></package></update-setting>");
    // The target is a well-formed settings file made by root, so the link is what causes the
    // refusal.
    std::filesystem::create_symlink(root.root() / "elsewhere.xml", path);
    Bstr xml;
    EXPECT_TRUE(FAILED(agent->GetSettings(nullptr, xml.put())));
    // Removes the link, not its target. The copy then puts the same content in place as a regular
    // file, leaving the owner as the one thing to be refused.
    std::filesystem::remove(path);
    std::filesystem::copy_file(root.root() / "elsewhere.xml", path);
    ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
    EXPECT_EQ(agent->GetSettings(nullptr, xml.put()), E_ACCESSDENIED);
    // A write is refused too, so it cannot be used to merge into, or replace, a file that another
    // user owns.
    EXPECT_EQ(write(u"<update-setting><package class=\"default\"><autochk>3</autochk></package></update-setting>"),
              E_ACCESSDENIED);
}

}  // namespace update_settings_test
