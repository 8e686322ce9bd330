// The engine library's binding: load (version, then the verified load), bind, call.
#include "host/loader/loader.h"
#include "host/win/errors.h"
#include "host/text/format.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/file_md5.h"
#include "service/behaviour/livgard_engine.h"

namespace halvo {

namespace {

// Wraps the engine library behind member function pointers: load_scanner resolves the exports, the
// livgard_ methods call through them, and engine_result turns the integer status of a call into a
// std::error_code. load_scanner has to succeed first, since the pointers are called without a null
// check. state_ records the last step that succeeded and is written here but not consulted, so
// keeping the order of setup, initialize, start, stop and uninitialize is up to the caller.
// Unloading clears the pointers before it releases the library.
const char16_t* classification_name(std::int32_t c) {
    static constexpr const char16_t* names[] = {u"KNOWN_CLEAN", u"KNOWN_DIRTY", u"UNKNOWN", u"NO_NETWORK"};
    // The value comes from the engine, so it is checked before it indexes the table: 3 gives
    // NO_NETWORK, while -1 and 4 give the boundary text. The order of the names is the engine's
    // numbering from 0, and the bound 4 has to grow with the table.
    return c >= 0 && c < 4 ? names[c] : u"ERROR: OUT OF BOUNDARY";
}

// Fn is deduced from the member passed in, so the export takes the signature that member was
// declared with. Nothing compares the name with that signature: a name paired with the wrong
// member still compiles.
template <typename Fn>
bool bind(HMODULE module, const char* name, Fn& out) {
    // Written on failure too, so a missing export leaves the member null rather than holding the
    // address from an earlier library.
    out = reinterpret_cast<Fn>(GetProcAddress(module, name));
    if (!out) KOL_LOG(4, u"Failed to load proc '%hs' from dll, e = 0x%lx", std::string(name), GetLastError());
    return out != nullptr;
}

// The engine's failure as a "vq_error" code, reported with the call's text; its success
// is the plain success the scanner's callers compare with.
std::error_code engine_result(std::int32_t value, const char16_t* expression, const char16_t* function) {
    // Zero is the one success value; a negative or positive status becomes an error.
    if (value == 0) return {};
    // __LINE__ expands here, so it is the same number whichever method called. The expression and
    // function texts are what tell one failing call from another in the report.
    return report_error(make_vq_error(value), expression, u"livgard_scanner_module", function, __LINE__);
}

}  // namespace

// load_scanner uses options_ without a null check, so it has to exist from construction on.
livgard_scanner_module::livgard_scanner_module() : options_(std::make_unique<livgard_options>()) {}

// Releases the library without calling stop or uninitialize; ending a running engine is left to
// the owner.
livgard_scanner_module::~livgard_scanner_module() { unload_scanner(); }

// A new export needs a line here as well as in load_scanner, or its pointer would outlive the
// library it points into.
void livgard_scanner_module::clear_exports() {
    setup_ = nullptr;
    initialize_ = nullptr;
    start_ = nullptr;
    stop_ = nullptr;
    uninitialize_ = nullptr;
    uninstall_ = nullptr;
    remove_ = nullptr;
    remediate_pid_ = nullptr;
    detection_item_ = nullptr;
    perform_ = nullptr;
    static_rep_ = nullptr;
    add_ = nullptr;
}

// Errors tell the stage: 1002 for an empty path, 1003 for a failed load, 1009 for a missing
// export. Up to the load, a failure leaves the previous library and its pointers in use. A missing
// export comes after the exchange, so then the pointers are null and module_ holds the new
// library.
std::error_code livgard_scanner_module::load_scanner(const std::u16string& path) {
    if (path.empty()) {
        KOL_LOG(4, u"Path to scanner can not be empty.");
        return make_livgard_error(1002);
    }
    // A non-zero error code tests as true and is returned as it is. Checking here means an
    // incompatible library is not mapped at all.
    if (auto e = options_->verify_compatible_scanner(path)) return e;
    // The verified load: the library's signature is checked on the bytes that get mapped.
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        KOL_LOG(4, u"load vq from %ls, result = %u", path, GetLastError());
        return make_livgard_error(1003);
    }
    // The old library goes only once the new one is loaded. From here until the binds below have
    // run, the members still point into the old one.
    if (module_) FreeLibrary(module_);
    module_ = module;
    // The chain stops at the first export that is missing, so the log names that one and the later
    // members keep their old values. That is why the failure branch clears all of them.
    const bool all = bind(module_, "KestrinSetup", setup_) && bind(module_, "KestrinInitialize", initialize_) &&
                     bind(module_, "KestrinStart", start_) && bind(module_, "KestrinStop", stop_) &&
                     bind(module_, "KestrinUninitialize", uninitialize_) &&
                     bind(module_, "KestrinUninstall", uninstall_) &&
                     bind(module_, "KestrinRemoveProcessByPID", remove_) &&
                     bind(module_, "KestrinGetDetectionItem", detection_item_) &&
                     bind(module_, "KestrinPerformRemediation", perform_) &&
                     bind(module_, "KestrinRemediateProcessByPID", remediate_pid_) &&
                     bind(module_, "KestrinGetStaticReputation", static_rep_) &&
                     bind(module_, "KestrinAddProcessByPIDEx", add_);
    if (!all) {
        KOL_LOG(4, u"Failed to get the required DLL functions from the Livgard dat file.");
        clear_exports();
        return make_livgard_error(1009);
    }
    KOL_LOG(1, u"Successfully loaded the scanner: '%s'.", path);
    // Reached only with all twelve exports bound.
    state_ = loaded;
    return {};
}

// Can be called repeatedly: after the first call module_ is null and FreeLibrary is skipped.
void livgard_scanner_module::unload_scanner() {
    clear_exports();
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
    state_ = unloaded;
}

// The quoted expression is only text for the report. A failed call leaves state_ as it was, so the
// caller can still tell which step was reached.
std::error_code livgard_scanner_module::livgard_initialize(const kestrin_abi::init_parameters& parameters) {
    auto e = engine_result(initialize_(&parameters), u"m_vq_initialize(params)", u"livgard_initialize");
    if (!e) state_ = initialized;
    return e;
}

// Goes back to loaded even when setup had run before initialize; that setup ran is remembered by
// the livgard_setup_called setting, not by state_.
std::error_code livgard_scanner_module::livgard_uninitialize() {
    auto e = engine_result(uninitialize_(), u"m_vq_uninitialize()", u"livgard_uninitialize");
    if (!e) state_ = loaded;
    return e;
}

std::error_code livgard_scanner_module::livgard_start() {
    auto e = engine_result(start_(), u"m_vq_start()", u"livgard_start");
    if (!e) state_ = started;
    return e;
}

// Falls back one step, to initialized, which is the state livgard_initialize leaves behind.
std::error_code livgard_scanner_module::livgard_stop(std::uint32_t stop_code) {
    auto e = engine_result(stop_(stop_code), u"m_vq_stop(stop_code)", u"livgard_stop");
    if (!e) state_ = initialized;
    return e;
}

std::error_code livgard_scanner_module::livgard_setup(const std::u16string& install_folder) {
    auto e = engine_result(setup_(install_folder.c_str()), u"m_vq_setup(install_folder)", u"livgard_setup");
    if (e) return e;
    state_ = set_up;
    // Through the settings component, which stores the value with its type, so that the
    // typed read at the next start finds it.
    auto settings = get_settings_manager();
    // A missing settings manager and a failed write are handled alike: logged, with success still
    // returned, because the engine itself has been set up by now.
    if (!settings || !settings->SetValue(u"livgard_setup_called", setting_value::of_bool(true)))
        KOL_LOG(4, u"Failed to write livgard_setup_called to 'true'");
    return {};
}

std::error_code livgard_scanner_module::livgard_uninstall(const std::u16string& install_folder) {
    auto e = engine_result(uninstall_(install_folder.c_str()), u"m_vq_uninstall(install_folder)", u"livgard_uninstall");
    if (e) return e;
    // Only the state changes: the library stays mapped and its pointers stay bound until
    // unload_scanner or the next load.
    state_ = unloaded;
    KOL_LOG(1, u"Livgard uninstalled successfully.");
    return {};
}

std::error_code livgard_scanner_module::livgard_remove_process_by_pid(std::uint32_t pid) {
    KOL_LOG(1, u"Livgard stopping monitoring of process: '[%lu]'...", pid);
    auto e = engine_result(remove_(pid), u"m_vq_remove_proc_by_pid(pid)", u"livgard_remove_process_by_pid");
    // The report made by engine_result carries the call's text but no argument values, so the pid
    // is logged separately.
    if (e) KOL_LOG(4, u"Unable to stop monitoring the PID: '%lu' because of a Livgard error.", pid);
    return e;
}

std::error_code livgard_scanner_module::livgard_remediate_process_by_pid(std::uint32_t pid) {
    auto e = engine_result(remediate_pid_(pid), u"m_vq_remediate_proc_by_pid(pid)", u"livgard_remediate_process_by_pid");
    if (e) KOL_LOG(4, u"Kestrin remediation by pid: '[%lu]' because of a Livgard error.", pid);
    return e;
}

std::error_code livgard_scanner_module::livgard_get_detection_item(kestrin_abi::detection_item& item) {
    return engine_result(detection_item_(&item), u"m_vq_get_detection_item(item)", u"livgard_get_detection_item");
}

std::error_code livgard_scanner_module::livgard_perform_remediation(std::uint32_t handle) {
    auto e = engine_result(perform_(handle), u"m_vq_perform_remediation(remediation_handle)",
                           u"livgard_perform_remediation");
    if (e) KOL_LOG(4, u"Kestrin remediation failed with handle: '%u' because of a Livgard error.", handle);
    return e;
}

std::error_code livgard_scanner_module::livgard_get_static_reputation(const std::u16string& path,
                                                                      const std::vector<std::uint8_t>& md5,
                                                                      std::uint32_t rvn_rep, std::uint32_t ktn_rep,
                                                                      kestrin_abi::static_reputation& out,
                                                                      std::int32_t file_type) {
    // Kept in a named variable because its c_str() is handed to the engine and the text is used
    // again in the log line.
    const std::string md5_str = md5::vector_to_hex_string(md5);
    auto e = engine_result(
        static_rep_(path.c_str(), md5_str.c_str(), rvn_rep, ktn_rep, &out, file_type),
        u"m_vq_get_static_reputation( file_path , md5_str.c_str() , rvn_rep , ktn_rep , &detection_info , file_type)",
        u"livgard_get_static_reputation");
    if (e) {
        KOL_LOG(4, u"KestrinGetStaticReputation failed for file:'%s' because of a Livgard error.", path);
        return e;
    }
    // Ends the name at index 255 before it is read as a string below, so a name that fills the
    // array gives 255 characters and the read stops there. This is done on success only; after an
    // error the caller gets the structure as the engine left it.
    out.detection_name[255] = 0;
    KOL_LOG(1,
            u"KestrinGetStaticReputation returned for '%ls' (%hs): classification=%d(%ls), reputationScore='%d', "
            u"detectionname='%ls', scantime='%lu'",
            path, md5_str, out.classification, std::u16string(classification_name(out.classification)),
            out.reputation_score, std::u16string(out.detection_name), out.scan_time);
    return {};
}

std::error_code livgard_scanner_module::livgard_add_process_by_pid_ex(std::uint32_t pid,
                                                                      const kestrin_abi::process_info& info) {
    const std::int32_t rc = add_(pid, &info);
    // A short program may end before its watch begins (the watch follows the start's
    // answer): nothing is left to watch, and nothing went wrong.
    if (rc == kestrin_abi::RC_PROCESS_NOT_PRESENT) {
        KOL_LOG(1, u"PID '[%lu]' ended before its watch began.", pid);
        // Still an error for the caller, but one it can tell from an engine failure. It bypasses
        // engine_result, so no engine error is reported for it.
        return std::make_error_code(std::errc::no_such_process);
    }
    auto e = engine_result(rc, u"m_vq_add_proc_by_pid_ex(pid, process_info)", u"livgard_add_process_by_pid_ex");
    if (e) KOL_LOG(4, u"Unable to monitor the PID: '[%lu]' because of a Livgard error.", pid);
    return e;
}

}  // namespace halvo
