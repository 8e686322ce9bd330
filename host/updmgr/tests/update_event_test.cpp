/*
 * Tests the update-running event from both ends, the holder that creates it and the client that
 * opens it, and then through the agent class loaded from the staged library. The ends share no
 * memory in the tests' terms: what one sets, the other must read back through the event's files.
 * The file-level test puts leftovers and links at the event's path first and checks which error
 * each end reports.
 */
#include "host/updmgr/update_event.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/com/com.h"
#include "host/trust/system_path.h"
#include "host/updmgr/update_agent.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace update_event_test {

using host::updmgr::HeldEvent;
using host::updmgr::OpenedEvent;

struct UpdateEvent : ::testing::Test {
    halvo::testing::PrivateRoot root;
    // The same name CancelUpdate builds for the package "default", so an event held under it is
    // the one the agent finds.
    std::u16string name = host::updmgr::update_running_event_name(u"default");
};

TEST_F(UpdateEvent, ExistsWhileHeldAndCarriesSignalAndCancel) {
    DWORD error = 0;
    EXPECT_FALSE(OpenedEvent::open(name, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    auto held = HeldEvent::create(name, error);
    ASSERT_TRUE(held) << error;
    DWORD again = 0;
    // One holder at a time: a second create fails even in the same process, and its error goes to
    // a separate variable.
    EXPECT_FALSE(HeldEvent::create(name, again));
    EXPECT_EQ(again, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(held->take_signal());

    auto opened = OpenedEvent::open(name, error);
    ASSERT_TRUE(opened) << error;
    EXPECT_TRUE(opened->set());
    EXPECT_TRUE(held->take_signal());
    EXPECT_FALSE(held->take_signal()) << "taking the signal resets it";
    // Setting the running event leaves the cancel request alone, because that is a second event
    // with ".Cancel" added to the name.
    EXPECT_FALSE(held->cancel_requested());
    EXPECT_TRUE(opened->request_cancel());
    EXPECT_TRUE(held->cancel_requested());

    // Gone once nobody has it open, as a named event is.
    held.reset();
    // An opened end keeps the event alive as well, so both must go before the name is free.
    opened.reset();
    EXPECT_FALSE(OpenedEvent::open(name, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(UpdateEvent, LeftOverFilesLinksAndOpenFilesAreNotTheEvent) {
    auto path = *host::sync::shared_event_file(name);
    std::filesystem::create_directories(path.parent_path());
    DWORD error = 0;

    // A file nobody holds (a holder that crashed): no update runs.
    halvo::testing::write_file(path, "10");
    ::chmod(path.c_str(), 0644);
    // The mode is the one a real holder uses, so the refusal comes from nobody holding the file,
    // not from its permissions.
    EXPECT_FALSE(OpenedEvent::open(name, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // ... and a new holder starts from a clean state.
    {
        auto held = HeldEvent::create(name, error);
        ASSERT_TRUE(held);
        EXPECT_FALSE(held->take_signal());
        // Writable by others: anyone could pose as the update manager.
        ::chmod(path.c_str(), 0666);
        // The event is held at this point, so only the mode can cause the refusal, and the error
        // differs from the one for no running update.
        EXPECT_FALSE(OpenedEvent::open(name, error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }

    // A link in its place is refused to a client; the holder, who owns the folder, makes
    // the event afresh in its place and leaves the link's target alone.
    auto target = root.root() / "elsewhere";
    halvo::testing::write_file(target, "00");
    // create_symlink throws if the path is taken, so this also relies on the holder above having
    // removed its file when the block ended.
    std::filesystem::create_symlink(target, path);
    EXPECT_FALSE(OpenedEvent::open(name, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    auto held = HeldEvent::create(name, error);
    ASSERT_TRUE(held) << error;
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    // Unchanged content shows that the holder did not write through the link.
    EXPECT_EQ(halvo::testing::read_file(target), "00");
}

TEST_F(UpdateEvent, TheAgentClassAsksTheRunningUpdateToCancel) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    auto lib = halvo::testing::staging_install_dir() / "libQvUpdAgent.so";
    // Registration takes a system path, so the Linux path of the staged library is converted
    // first.
    auto sys = host::trust::system_path_from_linux(lib);
    ASSERT_TRUE(sys);
    ASSERT_EQ(host::updmgr::register_update_agent(*sys), S_OK);
    {
        // The inner block releases the agent before CoUninitialize runs.
        host::com::ComPtr<IUnknown> obj;
        ASSERT_EQ(CoCreateInstance(host::updmgr::CLSID_QvUpdateAgent, nullptr, CLSCTX_INPROC_SERVER,
                                   host::updmgr::IQvUpdateAgent::iid, obj.put_void()),
                  S_OK);
        // The pointer was requested with the agent's own iid, so the cast is valid although the
        // ComPtr is typed as IUnknown.
        auto* agent = static_cast<host::updmgr::IQvUpdateAgent*>(obj.get());
        BSTR pkg = SysAllocString(u"default");
        EXPECT_EQ(agent->CancelUpdate(pkg), S_FALSE) << "nothing runs";
        DWORD error = 0;
        // The test plays the update manager here: with the event held, the same call changes from
        // S_FALSE to S_OK.
        auto held = HeldEvent::create(name, error);
        ASSERT_TRUE(held);
        EXPECT_EQ(agent->CancelUpdate(pkg), S_OK);
        EXPECT_TRUE(held->cancel_requested());
        EXPECT_EQ(agent->StartUpdate(pkg), E_NOTIMPL);
        // Null becomes an empty package name, which is refused before an event is looked up.
        EXPECT_EQ(agent->CancelUpdate(nullptr), E_INVALIDARG);
        SysFreeString(pkg);
    }
    CoUninitialize();
}

}  // namespace update_event_test
