/*
 * Factories registered by server name sit in one mutex-guarded table, and
 * make_service_com_components turns them into running COM servers. It makes all three servers
 * first, then gives them to a holder whose initialize starts them in turn, resumes their class
 * objects and registers an exit handler. The holder and that handler share the announcer through a
 * slot with its own mutex, so whichever runs first deletes it. A failure on the way is returned as
 * an error code, after the servers made so far have been deleted.
 */
#include "service/Installer/service_com_components.h"

#include <map>
#include <mutex>

#include "host/com/com.h"
#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/telemetry_helper.h"

namespace halvo {
namespace service_com_components_cpp {

struct factories {
    std::mutex mutex;
    std::map<std::u16string, yss_com_factory> by_name;
};
// The table is created on first use, so a static object in another library can register before
// this file's own statics would be ready. It is never deleted, so it also stays usable while the
// process is ending.
factories& table() {
    static factories* t = new factories;  // registrations run during static initialisation
    return *t;
}

// Copies the factory under the lock but calls it after the lock is released. The mutex is not
// recursive, so a factory that itself registered or looked up a server would otherwise deadlock.
yss_com_result make(const char16_t* name) {
    yss_com_factory f;
    {
        std::lock_guard lock(table().mutex);
        if (auto it = table().by_name.find(name); it != table().by_name.end()) f = it->second;
    }
    // An empty std::function throws when called, so an unregistered name is turned into an error
    // code here.
    if (!f) {
        KOL_LOG(5, u"COM server '%s' is missing from this program", name);
        return make_error_result<std::unique_ptr<yss_com_component>>(yss_com_missing());
    }
    return f();
}

// The announcer lives in a slot the exit handler can reach without the holder: the
// holder may be gone (ordered stop) when the process ends.
struct announcer_slot {
    std::mutex mutex;
    std::unique_ptr<yss_com_component> server;
};

class service_com_components_impl final : public service_com_components {
public:
    // The servers must not be null, because initialize calls start on each pointer without
    // checking it. A factory that reports no error must therefore deliver an object.
    service_com_components_impl(std::unique_ptr<yss_com_component> ods, std::unique_ptr<yss_com_component> announcer,
                                std::unique_ptr<yss_com_component> repair, bool resume)
        : ods_(std::move(ods)), announcer_(std::make_shared<announcer_slot>()), repair_(std::move(repair)),
          resume_(resume) {
        announcer_->server = std::move(announcer);
    }
    // Deletes the servers in the reverse of their start order. The announcer is reset through the
    // slot, under its mutex, because a running exit handler may hold a second reference to the
    // slot, and dropping announcer_ alone would then leave the server alive.
    ~service_com_components_impl() override {
        repair_.reset();
        {
            std::lock_guard lock(announcer_->mutex);
            announcer_->server.reset();
        }
        ods_.reset();
    }

    // Stops at the first failure and rolls nothing back: if the announcer fails, the on-demand
    // scan server is already started and the repair server is not. The caller must delete the
    // holder to undo this.
    void initialize(std::error_code& error) {
        std::unique_lock lock(announcer_->mutex);
        const std::pair<const char16_t*, yss_com_component*> servers[] = {
            {kOdsComServer, ods_.get()}, {kAnnouncerComServer, announcer_->server.get()},
            {kRepairComServer, repair_.get()}};
        lock.unlock();
        for (const auto& [name, server] : servers) {
            std::error_code e;
            server->start(e);
            if (e) {
                KOL_LOG(5, u"Failed to start COM object '%s'", name);
                TelemetryHelper::send_kol_state_error_named(name, telemetry_reason::startup,
                                                            static_cast<std::uint32_t>(e.value()));
                error = e;
                return;
            }
        }
        if (resume_) {
            // Resumed only after all the starts have succeeded, so no client can reach one server
            // while another is still missing. Only negative results are failures; other success
            // codes such as S_FALSE pass.
            if (HRESULT hr = CoResumeClassObjects(); hr < 0) {
                error = KOL_REPORT(make_windows_error_code(static_cast<DWORD>(hr)), u"::CoResumeClassObjects()");
                return;
            }
        }
        // The handler holds only a weak reference, so it does not prolong the slot's life and does
        // nothing once the holder has been destroyed.
        std::weak_ptr<announcer_slot> weak = announcer_;
        register_exit_handler(
            [weak] {
                auto slot = weak.lock();
                if (!slot) return;
                // Declared before the lock so that it is destroyed after it: the mutex is released
                // first, and the server's destructor then runs without holding it.
                std::unique_ptr<yss_com_component> gone;
                std::lock_guard lock(slot->mutex);
                gone = std::move(slot->server);  // deleting it withdraws its class objects
            },
            u"shutdown_announcer");
        error = {};
    }

private:
    std::unique_ptr<yss_com_component> ods_;
    std::shared_ptr<announcer_slot> announcer_;
    std::unique_ptr<yss_com_component> repair_;
    bool resume_;
};


}  // namespace service_com_components_cpp

using namespace service_com_components_cpp;

// A second registration under the same name replaces the first. The returned factory lets a caller
// put the earlier one back later.
yss_com_factory set_yss_com_factory(const std::u16string& name, yss_com_factory factory) {
    std::lock_guard lock(table().mutex);
    yss_com_factory previous;
    if (auto it = table().by_name.find(name); it != table().by_name.end()) previous = std::move(it->second);
    if (factory) table().by_name[name] = std::move(factory);
    else table().by_name.erase(name);
    return previous;
}

std::error_code yss_com_missing() { return make_windows_error_code(ERROR_NOT_SUPPORTED); }

yss_com_result make_ods_com_component() { return make(kOdsComServer); }
yss_com_result make_yss_ob_announcer_component() { return make(kAnnouncerComServer); }
yss_com_result make_yss_kol_repair_component() { return make(kRepairComServer); }

result<std::unique_ptr<service_com_components>> make_service_com_components() {
    using holder_result = result<std::unique_ptr<service_com_components>>;
    std::unique_ptr<service_com_components_impl> holder;
    try {
        const std::pair<const char16_t*, yss_com_result (*)()> makers[] = {
            {kOdsComServer, &make_ods_com_component},
            {kAnnouncerComServer, &make_yss_ob_announcer_component},
            {kRepairComServer, &make_yss_kol_repair_component}};
        std::unique_ptr<yss_com_component> servers[3];
        // No server is started until all three exist. If the third cannot be made, the array
        // deletes the first two on return, before they were ever started.
        for (std::size_t i = 0; i < 3; ++i) {
            yss_com_result made = makers[i].second();
            if (made.code) {
                KOL_LOG(5, u"Failed to start service COM components: could not make '%s': %hs", makers[i].first,
                        made.code.message().c_str());
                return make_error_result<std::unique_ptr<service_com_components>>(made.code);
            }
            servers[i] = std::move(made.value);
        }
        holder = std::make_unique<service_com_components_impl>(std::move(servers[0]), std::move(servers[1]),
                                                               std::move(servers[2]), true);
        KOL_LOG(3, u"Starting service COM components...");
        std::error_code e;
        holder->initialize(e);
        if (e) {
            KOL_LOG(5, u"Failed to start service COM components!");
            holder.reset();
            return make_error_result<std::unique_ptr<service_com_components>>(e);
        }
        KOL_LOG(3, u"Successfully started service COM components");
        return holder_result{std::error_code(0, std::system_category()), std::move(holder)};
    } catch (const std::exception& ex) {
        KOL_LOG(5, u"Failed to start service COM components: %hs", ex.what());
        holder.reset();
        return make_error_result<std::unique_ptr<service_com_components>>(
            std::error_code(105, std::generic_category()));
    } catch (...) {
        KOL_LOG(5, u"Failed to start service COM components: unknown exception");
        holder.reset();
        return make_error_result<std::unique_ptr<service_com_components>>(
            std::error_code(104, std::generic_category()));
    }
}

}  // namespace halvo
