/*
 * Carries an engine content update from request to stored settings. The component builds an
 * updater from the current settings; it retries the engine's update up to a limit, then clears the
 * update-required setting, records the content version in the registry and runs the post-update
 * task. That task reads two texts out of the content: one goes to the installed reputation writer,
 * the other is encrypted into the engine settings, after which the name cache attribute is reset.
 * The writer is the one piece of shared mutable state, and the plain texts are zeroed once used.
 */
#include "service/engine/content_update.h"

#include <algorithm>
#include <mutex>

#include "host/com/oleauto.h"
#include "host/registry/registry.h"
#include "host/win/time.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Installer/service_components.h"
#include "platform/messaging/json_parser.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/settings_crypto.h"
#include "service/engine/service_control.h"
#include "service/onaccess/name_cache.h"

namespace halvo {

namespace content_update_cpp {

// Guards g_rvn_writer. It is held just long enough to swap or copy the writer, not while the
// writer runs.
std::mutex g_writer_mutex;
rvn_settings_writer g_rvn_writer;

// The content facts the suite's updater leaves after a content update, which the product's
// user interface reads: the version the engine now serves and when it came (an OLE
// Automation date, local time). The engine client library keeps out of the registry, so
// the service's updater writes them once the engine took the content.
void record_content_facts() {
    std::uint32_t major = 0, minor = 0;
    // The version is asked of the engine instead of being taken from the update's arguments, so
    // the facts name what is really served. If the engine cannot answer, the registry keeps its
    // earlier values.
    if (AV_Error e = detail::vyrcore_library().get_content_version(&major, &minor); e != 0) {
        KOL_LOG(4, u"Cannot read the engine's content version (0x%x): content facts not recorded", e);
        return;
    }
    SYSTEMTIME now{};
    GetLocalTime(&now);
    DATE date = 0;
    SystemTimeToVariantTime(&now, &date);
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kContentFactsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                 nullptr);
    const DWORD values[] = {major, minor};
    // The status in the loop condition chains the writes: a failed key creation skips both
    // versions and the date, and a failed major version skips what follows. Values already written
    // are not rolled back.
    for (std::size_t i = 0; i < 2 && rc == ERROR_SUCCESS; ++i)
        rc = RegSetValueExW(key, i == 0 ? u"ContentMajorVersion" : u"ContentMinorVersion", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&values[i]), sizeof values[i]);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(key, u"ContentInstallDate", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&date),
                            sizeof date);
    if (key) RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        KOL_LOG(4, u"Failed to record the content facts under '%s' (%ld)", kContentFactsKey, static_cast<long>(rc));
    else
        KOL_LOG(3, u"Content %u.%u recorded", major, minor);
}

class content_updater final : public engrix_content_updater {
public:
    explicit content_updater(engrix_updater::record r) : r_(std::move(r)) {}

    std::error_code update(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level,
                           engrix_update_mode mode) override {
        // Zero (or less) still makes one attempt: an update asked for is never reported
        // done without having been tried.
        const std::int32_t attempts = std::max<std::int32_t>(r_.max_attempts, 1);
        std::error_code error;
        bool done = false;
        for (std::int32_t attempt = 1; attempt <= attempts; ++attempt) {
            // Without an update function each attempt counts as failed with not_initialized, so
            // the caller gets that code after the last one.
            error = r_.update ? r_.update(major, minor, cleanup_level, mode, r_.wait_limit_ms)
                              : make_kol_error_code(kol_errc::not_initialized);
            // Each attempt overwrites the error, so the caller sees the last failure. With a limit
            // of 3, a success on the second attempt means two engine calls and the first error is
            // forgotten.
            if (!error) {
                done = true;
                break;
            }
            KOL_LOG(4, u"vyrcore_update_content failed (attempt %d of %d)", attempt, attempts);
        }
        if (!done) {
            KOL_LOG(5, u"Update failed!");
            return error;
        }
        // Reached only after a successful update. Trouble in clearing the setting or recording the
        // facts is logged and does not change the result, which is the post-update task's alone:
        // an error from here on means the engine has already taken the content.
        auto settings = engine_settings();
        if (!settings || settings->set_bool(u"av_engine_require_dat_update", false) < 0)
            KOL_LOG(4, u"Failed to save av_engine_require_dat_update setting");
        record_content_facts();
        return r_.post_task ? r_.post_task() : std::error_code();
    }

private:
    engrix_updater::record r_;
};

// What the install manager finds by name: one updater made from the settings of the
// moment, for one update.
class content_updater_component final : public IComponent, public IServiceContentUpdater {
public:
    std::u16string GetName() const override { return kEngineContentUpdaterComponent; }
    void Shutdown() override {}
    std::error_code update(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level,
                           std::uint32_t mode) override {
        // The record is made anew for each call, so a changed retry count or wait limit applies
        // from the next update.
        return engrix_updater::make_content_updater(engrix_updater::make())
            ->update(major, minor, cleanup_level, static_cast<engrix_update_mode>(mode));
    }
};

const RegisterComponent<content_updater_component> kRegisterUpdater(kEngineContentUpdaterComponent);

}  // namespace content_update_cpp

using namespace content_update_cpp;

// The volatile pointer keeps the compiler from dropping the zeroing as dead stores ahead of the
// release. Only the present buffer is covered, so a text that grew by reallocation may have left
// copies elsewhere; reserve enough room before filling it.
void wipe(std::string& text) {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
    text.shrink_to_fit();
}

bool engrix_update_impl::get_point_product_data(std::uint32_t id, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    detail::bytes_result r = detail::vyrcore_get_point_product_data(id);
    if (r.error) return false;
    bytes = std::move(r.bytes);
    return true;
}

namespace engrix_updater {

record make(post_update_task post_task, update_function update) {
    auto settings = engine_settings();
    record r;
    r.max_attempts = int_setting{u"engrix_update_max_retries", 5}.read_from(settings.get());
    // Negative settings become 0 before the conversion to unsigned; -1 would otherwise turn into a
    // wait of 2^64 - 1 milliseconds.
    r.wait_limit_ms = static_cast<std::uint64_t>(
        std::max(int_setting{u"engrix_update_wait_max_ms", 30000}.read_from(settings.get()), 0));
    r.post_task = post_task ? std::move(post_task) : post_update_task(&engrix_post_update_task);
    r.update = update ? std::move(update)
                      : update_function([](std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup,
                                           engrix_update_mode mode, std::uint64_t wait) {
                            return detail::vyrcore_update_content(major, minor, cleanup,
                                                                  static_cast<std::uint32_t>(mode), wait);
                        });
    return r;
}

std::unique_ptr<engrix_content_updater> make_content_updater(record r) {
    return std::make_unique<content_updater>(std::move(r));
}

}  // namespace engrix_updater

// The results of the two settings steps are ignored, so content lacking either text does not fail
// the task. Only a missing settings manager (127) or a failed cache reset (11) is returned.
std::error_code engrix_post_update_task() {
    KOL_LOG(3, u"Attempting post content update tasks...");
    auto manager = get_typed_component<ISettingsManager>(u"Settings Manager Component");
    if (!manager)
        return KOL_REPORT(std::error_code(127, std::generic_category()),
                          u"Failed to get an instance of the settings manager");
    engrix_update_impl engine;
    DATDataManager data;
    data.GetSetRvnSettings(&engine, manager.get());
    data.GetSetKestrinSettings(&engine);
    const DWORD r = KernixNameCacheApi().reset_kol_attribute();
    if (r) {
        KOL_LOG(4, u"Failed to reset KOL attribute in name cache after content update with error 0x%x", r);
        return std::error_code(11, std::generic_category());
    }
    return {};
}

// After the swap the parameter holds the previous writer, which is returned so that the caller can
// restore it. An empty function uninstalls the writer.
rvn_settings_writer set_rvn_settings_writer(rvn_settings_writer writer) {
    std::lock_guard lock(g_writer_mutex);
    std::swap(g_rvn_writer, writer);
    return writer;
}

bool DATDataManager::GetSecureContainerString(IEngrixInterface* engine, std::uint32_t id, std::string& text) {
    std::vector<std::uint8_t> bytes;
    if (!engine || !engine->get_point_product_data(id, bytes)) {
        KOL_LOG(4, u"Get PP data failed for id=%ld", static_cast<std::int32_t>(id));
        return false;
    }
    // The caller's old text is zeroed before the buffer is replaced. Twice the byte count covers
    // data made only of backslashes, so the appends below never reallocate and leave no stray copy
    // of the text.
    wipe(text);
    text.reserve(bytes.size() * 2);
    // Text that is JSON already keeps its escapes: doubling them would break every quote
    // escaped inside a string (the credentials' inner text can then never be read). Raw
    // text (Windows paths with single backslashes) gets its backslashes doubled.
    // Only terminators may follow the text.
    const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    std::u16string wide(bytes.begin(), end);
    auto parser = make_json_parser();
    // Bytes after the first zero must all be zero as well: {} followed by two zeros is tried as
    // JSON, while {} followed by a zero and an x is treated as raw text.
    const bool json = std::all_of(end, bytes.end(), [](std::uint8_t b) { return b == 0; }) && parser &&
                      parser->parse(wide);
    std::fill(wide.begin(), wide.end(), u'\0');
    // Runs over all bytes, terminators included. The raw four bytes C:\a become the five
    // characters C:\\a, while JSON passes through unchanged.
    for (std::uint8_t b : bytes) {
        text += static_cast<char>(b);
        if (b == '\\' && !json) text += '\\';
    }
    std::fill(bytes.begin(), bytes.end(), 0);
    return true;
}

bool DATDataManager::GetSetRvnSettings(IEngrixInterface* engine, ISettingsManager* settings) {
    if (!engine || !settings) {
        KOL_LOG(4, u"Can't get settings, invalid args");
        return false;
    }
    std::string text;
    if (!GetSecureContainerString(engine, AV_PP_REPUTATION_SETTINGS, text)) return false;
    rvn_settings_writer writer;
    {
        // The writer is copied under the lock and called after its release, so it may itself call
        // set_rvn_settings_writer without deadlock, and replacing it meanwhile does not destroy
        // the copy in use.
        std::lock_guard lock(g_writer_mutex);
        writer = g_rvn_writer;
    }
    const bool ok = writer && writer(settings, text);
    wipe(text);
    return ok;
}

bool DATDataManager::GetSetKestrinSettings(IEngrixInterface* engine) {
    if (!engine) {
        KOL_LOG(4, u"Can't get settings, invalid EngrixInterface pointer.");
        return false;
    }
    std::string text;
    if (!GetSecureContainerString(engine, AV_PP_BEHAVIOUR_CLOUD_CONFIG, text)) return false;
    SymCryptoHelper helper;
    if (!helper.Initialize()) {
        KOL_LOG(4, u"can't init symcrypto helper");
        wipe(text);
        return false;
    }
    std::vector<std::uint8_t> cipher;
    std::u16string hex;
    const bool encrypted = helper.Encrypt(text, cipher) && SymCryptoHelper::ConvertToHex(cipher, hex);
    // The plain text is zeroed before the outcome is looked at, so both the failure and the
    // success path leave without it.
    wipe(text);
    if (!encrypted) {
        KOL_LOG(4, u"Can't encrypt string");
        return false;
    }
    auto settings = engine_settings();
    // Missing settings become E_FAIL, which skips the type below and ends in the shared error
    // branch.
    HRESULT hr = settings ? settings->set_string(u"KestrinCloudConfig", hex) : E_FAIL;
    // With its type beside it, as the settings component stores a text: the behaviour
    // scanner reads the setting typed, and a value without its type is not found.
    if (hr >= 0)
        hr = settings->set_int(u"KestrinCloudConfig_type", static_cast<std::int32_t>(setting_value::text));
    if (hr < 0) {
        KOL_LOG(4, u"Couldn't set the Livgard setting due to error: '0x%lx'.", static_cast<DWORD>(hr));
        return false;
    }
    return true;
}

}  // namespace halvo
