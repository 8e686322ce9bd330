// The cloud configuration document's reader: RapidJSON's event-driven UTF-16 reader over
// a handler that writes each known key's value into the engine's initialisation record.
#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <string>
#include <cstring>
#include <string_view>

#include "service/ComponentManager/kol_log.h"
#include "service/behaviour/livgard_config.h"

namespace halvo {

namespace {

// The events of one document, in the keys' states (1 waiting for a key).
class vq_settings_sax_handler {
public:
    using Ch = char16_t;
    explicit vq_settings_sax_handler(kestrin_abi::init_parameters& p) : p_(p) {}

    bool StartObject() {
        if (state_ > 1) {
            KOL_LOG(4, u"[StartObject] Unexpected state: '%u'.", unsigned{state_});
            return false;
        }
        state_ = 1;
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return state_ == 1; }
    bool Key(const Ch* text, rapidjson::SizeType length, bool) {
        static constexpr std::array<std::u16string_view, 12> keys = {
            u"Config",        u"ProductId",          u"ServerName",      u"IsProductionServer",
            u"ScanOptions",   u"LogLevel",           u"ProxyServer",     u"ProxyAuthorization",
            u"StaticModelPath", u"CertFilePath",     u"LogFilePath",     u"lssvmSensitivityLevel"};
        const std::u16string_view key(text, length);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Compared over the document key's length: a beginning of a key selects it.
            if (keys[i].substr(0, std::min(keys[i].size(), key.size())) == key && key.size() <= keys[i].size()) {
                state_ = static_cast<std::uint16_t>(i + 1);
                return true;
            }
        }
        KOL_LOG(4, u"[key] Unexpected value: '%s'", std::u16string(key));
        return false;
    }
    bool Bool(bool value) {
        if (state_ != 4) {
            KOL_LOG(4, u"[bool] Invalid state: '%u'.", unsigned{state_});
            return false;
        }
        p_.is_production_cloud = value;
        state_ = 1;
        return true;
    }
    bool Int(int v) { return integer(static_cast<std::uint32_t>(v), std::to_string(v)); }
    bool Uint(unsigned v) { return integer(v, std::to_string(v)); }
    bool Int64(std::int64_t v) { return integer(static_cast<std::uint32_t>(v), std::to_string(v)); }
    bool Uint64(std::uint64_t v) { return integer(static_cast<std::uint32_t>(v), std::to_string(v)); }
    bool String(const Ch* text, rapidjson::SizeType length, bool) {
        bool ok = true;
        switch (state_) {
            case 3: ok = length <= 252 && detail::copy_text(p_.server_name, text, length); break;
            case 7: ok = detail::copy_text(p_.proxy_server, text, length); break;
            case 8: ok = detail::copy_text(p_.proxy_authorization, text, length); break;
            case 9: ok = detail::copy_text(p_.static_model_path, text, length); break;
            case 10: ok = detail::copy_text(p_.cert_file_path, text, length); break;
            case 11: ok = detail::copy_text(p_.log_file_path, text, length); break;
            default: KOL_LOG(4, u"[string] Invalid state: '%u'.", unsigned{state_}); return false;
        }
        if (!ok) {
            KOL_LOG(4, u"Failed to copy string due to errno_t: '%d', state: '%u'.", 34, unsigned{state_});
            return false;
        }
        state_ = 1;
        return true;
    }
    bool Null() {
        KOL_LOG(4, u"[Null] Not supported, invalid state: '%u'.", unsigned{state_});
        return false;
    }
    bool Double(double) {
        KOL_LOG(4, u"[Double] Not supported, invalid state: '%u'.", unsigned{state_});
        return false;
    }
    bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return false; }
    bool StartArray() {
        KOL_LOG(4, u"[StartArray] Not supported, invalid state: '%u'.", unsigned{state_});
        return false;
    }
    bool EndArray(rapidjson::SizeType) { return false; }

private:
    bool integer(std::uint32_t low, const std::string& text) {
        switch (state_) {
            case 2: p_.product_id = low; break;
            case 4: p_.is_production_cloud = low != 0; break;
            case 5: p_.scan_options = low; break;
            case 6: p_.log_level = low; break;
            case 12: {
                const auto level = static_cast<std::int32_t>(low);
                if (level > 2) {
                    KOL_LOG(4, u"'%d' is not a valid KestrinLssvmSensitivityLevel enum value.", level);
                    return false;
                }
                p_.lssvm_level = level;
                break;
            }
            default:
                KOL_LOG(4, u"[int] Invalid state: '%u', numeric value: '%hs'.", unsigned{state_}, text);
                return false;
        }
        state_ = 1;
        return true;
    }

    kestrin_abi::init_parameters& p_;
    std::uint16_t state_ = 0;
};

}  // namespace

namespace {

// A "\uDC00" to "\uDFFF" escape that does not follow a "\uD800" to "\uDBFF" one: the
// reader asserts on it (and ends the process) instead of refusing it.
bool lone_low_surrogate_escape(std::u16string_view text) {
    auto hex4 = [&](std::size_t at, unsigned& value) {
        if (at + 4 > text.size()) return false;
        value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char16_t c = text[k];
            const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                        : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
            if (d < 0) return false;
            value = value * 16 + static_cast<unsigned>(d);
        }
        return true;
    };
    std::size_t after_high = std::u16string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\') continue;
        std::size_t run = 0;
        while (i + run < text.size() && text[i + run] == u'\\') ++run;
        const std::size_t escape = i + run - 1;  // the last backslash of the run
        i = escape;
        if (run % 2 == 0) continue;              // escaped backslashes only
        unsigned v = 0;
        if (escape + 1 >= text.size() || text[escape + 1] != u'u' || !hex4(escape + 2, v)) continue;
        if (v >= 0xDC00 && v <= 0xDFFF && after_high != escape) return true;
        after_high = v >= 0xD800 && v <= 0xDBFF ? escape + 6 : std::u16string_view::npos;
        i = escape + 5;
    }
    return false;
}

}  // namespace

void wipe(std::u16string& text) {
    std::fill(text.begin(), text.end(), u'\0');
    volatile char16_t* p = text.data();
    (void)p;
    text.clear();
    text.shrink_to_fit();
}

bool parse_livgard_configuration(const char16_t* text, kestrin_abi::init_parameters& parameters) {
    if (!text) {
        KOL_LOG(4, u"Empty config json...");
        return false;
    }
    if (lone_low_surrogate_escape(text)) {
        KOL_LOG(4, u"Parse failed: '%u'.\n", static_cast<unsigned>(rapidjson::kParseErrorStringUnicodeSurrogateInvalid));
        return false;
    }
    vq_settings_sax_handler handler(parameters);
    // Strings are decoded in place in a copy (wiped after): the reader's own stack starts
    // empty, and its first push does arithmetic on a null pointer. Parsed without recursion:
    // a document of nested "Config" objects would otherwise overflow the thread's stack.
    std::u16string copy(text);
    rapidjson::GenericInsituStringStream<rapidjson::UTF16<char16_t>> stream(copy.data());
    rapidjson::GenericReader<rapidjson::UTF16<char16_t>, rapidjson::UTF16<char16_t>> reader;
    const rapidjson::ParseResult r = reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(stream, handler);
    wipe(copy);
    if (r.IsError()) {
        // The document holds the proxy's credentials: its text never reaches the log.
        KOL_LOG(4, u"Parse failed: '%u'.\n", static_cast<unsigned>(r.Code()));
        return false;
    }
    return true;
}

}  // namespace halvo
