/*
 * Builds the start-up parameters for the scanning engine from the service's settings and checks
 * that a deployed scanner is new enough for the SDK. The parameters are filled in layers: a zeroed
 * struct, fixed and configured defaults, the decrypted cloud configuration, then the static model
 * and the remaining overrides. That order decides which source wins. Failures come back as error
 * codes, and decrypted text is wiped once it has been parsed.
 */
#include "service/behaviour/livgard_config.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "host/fs/dir.h"
#include "host/paths/shell.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/settings_crypto.h"
#include "service/Utils/time_helpers.h"

namespace halvo {

namespace {

// Texts are looked up by position, so entry order is part of the mapping: 0 is "success" and 41 is
// "process excluded". Negative values and those from 42 up get the fallback text.
class vq_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "vq_error"; }
    std::string message(int value) const override {
        static constexpr std::array<const char*, 42> texts = {
            "success", "generic error", "insufficient memory", "insufficient number of threads",
            "needs registration", "process event source error", "network event source error", "trace flush error",
            "insufficient disk space", "no disk access", "duplicate subscriber", "duplicate user name",
            "invalid password", "protocol error", "cloud not reachable", "registration refused", "setup not done",
            "setup failed", "setup failed: read-only location", "invalid proxy info", "invalid handle",
            "record deleted", "process not present", "invalid quar state", "invalid parameter",
            "on demand tracing disabled", "process not found", "remove process failed", "unsupported process",
            "untrusted process", "failed to remediate", "LSSVM is disabled", "dynamic detection disabled",
            "version mismatch", "livgard already started", "ETW unavailable", "KTN clean file", "invalid path",
            "failed to load SM DLL", "DLL static classifier disabled", "DLL dynamic classifier disabled",
            "process excluded"};
        return value >= 0 && static_cast<std::size_t>(value) < texts.size() ? texts[static_cast<std::size_t>(value)]
                                                                             : "RcStatus value not classified";
    }
};

// The engine's log folder: ProgramData\Tarvex\QVLOGS\Orbelt (empty without ProgramData).
std::u16string engine_log_folder() {
    auto data = get_shell_folder(FOLDERID_ProgramData);
    return data ? data.value + u"\\Tarvex\\QVLOGS\\Orbelt" : std::u16string();
}

// The size field must be set after the clearing, which would otherwise zero it. Text fields read
// as empty strings afterwards, which dump relies on when it builds strings from them.
void reset(kestrin_abi::init_parameters& p) {
    std::memset(&p, 0, sizeof p);
    p.size = sizeof p;
}

void dump(const kestrin_abi::init_parameters& p) {
    // Returns early so that none of the strings below are built when level 1 logging is off.
    if (!kol_log::enabled(1)) return;
    auto text = [](const char16_t* s) { return std::u16string(s); };
    auto yes = [](bool b) { return std::u16string(b ? u"True" : u"False"); };
    KOL_LOG(1, u"====================== Livgard Parameters ======================");
    KOL_LOG(1, u"Memory Limit: '%u', Thread Limit: '%u', Log Level: '%u'.", p.memory_limit, p.thread_limit, p.log_level);
    KOL_LOG(1, u"monitoredProcessList: '%s', Proxy Server: '%s'", text(p.monitored_process_list), text(p.proxy_server));
    KOL_LOG(1, u"noKestrinCloudLookUp: '%s', Trace File: '%s', md5: '%s'", yes(p.no_cloud_lookup), text(p.trace_file),
            text(p.md5));
    KOL_LOG(1, u"fileNameWithPath: '%s', Server Name: '%s'", text(p.file_name_with_path), text(p.server_name));
    KOL_LOG(1, u"Scan Options: '%lu', Product ID: '%lu', isProductionCloud: '%s'.", p.scan_options, p.product_id,
            yes(p.is_production_cloud));
    KOL_LOG(1, u"staticModelPath: '%s', CertFilePath: '%s', logFilePath: '%s'.", text(p.static_model_path),
            text(p.cert_file_path), text(p.log_file_path));
    KOL_LOG(1, u"=====================================================================");
}

}  // namespace

// Error categories are compared by address, so every caller has to get this one instance.
const std::error_category& vq_error_category() {
    static const vq_category instance;
    return instance;
}

// These codes belong to kol_category, so the texts of vq_error_category don't apply to values such
// as 1004 and 1008.
std::error_code make_livgard_error(int value) { return {value, kol_category()}; }

namespace detail {

result<std::u16string> get_livgard_cloud_configuration(const livgard_settings& settings) {
    if (settings.cloud_config.empty()) {
        KOL_LOG(4, u"Can't get cloud config value from the settings.");
        return make_error_result<std::u16string>(std::make_error_code(std::errc::invalid_argument));
    }
    SymCryptoHelper cipher;
    std::vector<std::uint8_t> bytes;
    std::u16string text;
    // The steps depend on each other and stop at the first failure: cipher set-up, conversion of
    // the stored text to bytes, then decryption.
    if (!cipher.Initialize() || !SymCryptoHelper::ConvertToBytes(settings.cloud_config, bytes) ||
        !cipher.Decrypt(bytes, text)) {
        // A failed decryption may have left part of the text behind, so both buffers are cleared
        // before the error goes back. On success the text moves to the caller, which has to wipe
        // it.
        std::fill(bytes.begin(), bytes.end(), 0);
        wipe(text);
        KOL_LOG(4, u"Couldn't decrypt cloud settings");
        return make_error_result<std::u16string>(std::make_error_code(std::errc::bad_message));
    }
    std::fill(bytes.begin(), bytes.end(), 0);
    return make_success_result(std::move(text));
}

}  // namespace detail

std::error_code livgard_options::get_livgard_initialization_parameters(const livgard_settings& settings,
                                                                       kestrin_abi::init_parameters& out) {
    KOL_LOG(1, u"Initializing livgard...");
    reset(out);
    auto config = detail::get_livgard_cloud_configuration(settings);
    // On this path the caller's struct is left cleared, with just its size set.
    if (!config) return config.code;
    // Its text is a secret (proxy credentials): logged by length only.
    KOL_LOG(3, u"VQ Cloud Config: %u characters.", static_cast<unsigned>(config.value.size()));

    // Defaults go in before parsing, so whatever the parser writes to the same fields takes
    // precedence.
    out.memory_limit = static_cast<std::uint32_t>(settings.memory_limit);
    out.thread_limit = static_cast<std::uint32_t>(settings.thread_limit);
    out.log_level = 31;
    out.scan_options = 63;
    out.product_id = 1003;
    out.is_production_cloud = 1;
    const std::u16string server = u"bq.cloud.tarvex.com";
    detail::copy_text(out.server_name, server.c_str(), server.size());
    const std::u16string log = engine_log_folder();
    detail::copy_text(out.log_file_path, log.c_str(), log.size());

    const bool parsed = parse_livgard_configuration(config.value.c_str(), out);
    // Wiped before the result is looked at, so the secret is cleared whether or not parsing
    // worked.
    wipe(config.value);
    if (!parsed) {
        // The parser may have filled some fields before it failed; clearing the struct again keeps
        // a half-read configuration from reaching the caller.
        reset(out);
        return make_livgard_error(1004);
    }
    // A missing or unusable model doesn't fail the call: the flag stays unset here and the engine
    // parameters are still returned.
    if (settings.static_enabled) {
        const std::u16string model = get_setting_value(text_setting{u"livgard_static_scanner_path", u""});
        std::error_code ec;
        if (model.empty()) {
            KOL_LOG(2, u"Static scanner path is empty, Livgard scanner will be disabled.");
        } else if (std::filesystem::exists(host::fs::to_linux(host::WinPath(model), ec).fs()) && !ec &&
                   detail::copy_text(out.static_model_path, model.c_str(), model.size())) {
            // Set only once the path has been copied into the struct. If the parser left
            // scan_options at 63, the result is 191.
            out.scan_options |= 0x80;
        } else {
            KOL_LOG(2, u"Static scanner doesn't exist: '%s'. Disabling static scanning...", model);
        }
    }
    // -1 means "not configured" and keeps the value already in the struct; any other level
    // replaces it, including one set by the parser.
    if (settings.lssvm_level != -1) out.lssvm_level = settings.lssvm_level;
    if (settings.dump_init_parameters) dump(out);
    return {};
}

std::error_code livgard_options::verify_compatible_scanner(const std::u16string& path) {
    const auto version = get_file_version(path, u"ProductVersion");
    if (!version) {
        KOL_LOG(4, u"Failed to get the file version info for: '%s'", path);
        return version.code;
    }
    const auto& v = version.value;
    if (std::lexicographical_compare(v.begin(), v.end(), std::begin(kKestrinSdkVersion), std::end(kKestrinSdkVersion))) {
        KOL_LOG(4,
                u"Scanner version: '%d.%d.%d.%d' deployed is not compatible with the SDK version: '%s' (mixed mode), "
                u"initiating repair.",
                v[0], v[1], v[2], v[3], std::u16string(kKestrinSdkVersionText));
        return make_livgard_error(1008);
    }
    return {};
}

}  // namespace halvo
