/*
 * Loads a module of language resources from the install folder and reads texts and icons out of it
 * through the Keelbase language loader. CreateInstance hands the loaded module to the object it
 * returns, which owns it and passes its handle along with each text or icon request.
 * GetLanguagePack does not touch that module: it asks the loader for its mapped LCID and turns
 * that into a name with lcid_to_locale_name.
 */
#include "service/Utils/language.h"

#include <unicode/uloc.h>

#include <vector>

#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/mui_loader.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/utils_log.h"

namespace halvo::shared {

int lcid_to_locale_name(DWORD lcid, WCHAR* name, int size) {
    char buf[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uloc_getLocaleForLCID(lcid, buf, sizeof buf, &status);
    // A name that exactly fills the buffer brings only a warning, which U_FAILURE does not count
    // as a failure, so it is tested by itself.
    if (U_FAILURE(status) || n <= 0 || status == U_STRING_NOT_TERMINATED_WARNING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // ICU writes "en_US"; Windows' locale names use hyphens.
    std::u16string text = host::text::to_utf16(std::string_view(buf, static_cast<std::size_t>(n)));
    for (auto& c : text)
        if (c == u'_') c = u'-';
    // The size counts the terminator: 1033 gives "en-US", so 6 characters are needed and 6 is
    // returned. A null buffer fails here too, so this cannot be called just to ask for the length.
    if (!name || size < static_cast<int>(text.size()) + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), name);
    name[text.size()] = 0;
    return static_cast<int>(text.size()) + 1;
}

std::unique_ptr<KolRuntimeMui> KolRuntimeMui::CreateInstance(const WCHAR* module_file_name) {
    std::u16string folder;
    if (!GetInstallDirectory(folder) || folder.empty()) {
        UTILS_LOG(4, u"Unable to get the install directory, so we can not get the path to the resource DLL.");
        return nullptr;
    }
    std::u16string path = folder + u"\\" + (module_file_name ? module_file_name : u"");
    module_handle m(Keelbase::mui_load_library(path.c_str()));
    if (!m) {
        UTILS_LOG(4, u"Unable to load the Resource DLL: '%s', error: '%lu'.", path, GetLastError());
        return nullptr;
    }
    if (Keelbase::rt_mui_unavailable()) {
        UTILS_LOG(4, u"RtMUIIsLoaded reporting false when it should be true.");
        return nullptr;  // m frees the module
    }
    return std::make_unique<KolRuntimeMui>(std::move(m));
}

// LoadStringW also reports a text of no characters as a failure, so an empty result here means
// that nothing was loaded.
std::u16string KolRuntimeMui::LoadString(UINT id, DWORD flags) {
    std::u16string text;
    return LoadStringW(id, text, flags) ? text : std::u16string();
}

bool KolRuntimeMui::LoadStringW(UINT id, std::u16string& out, DWORD flags) {
    // The length first: the language loader answers it for a call without a buffer; the
    // plain fall-back answers it when given a slot for a read-only pointer.
    const WCHAR* direct = nullptr;
    int length = Keelbase::rt_mui_unavailable()
                     ? Keelbase::mui_load_string(module_.get(), id, reinterpret_cast<LPWSTR>(&direct), 0, flags)
                     : Keelbase::mui_load_string(module_.get(), id, nullptr, 0, flags);
    // Only -1 stops here. A length of 0 goes on with a one-character buffer, and a second call
    // that also yields nothing then fails with a log line naming the id.
    if (length == -1) {
        UTILS_LOG(4, u"Failed to get resource length. String ID maybe invalid");
        return false;
    }
    // One more than the length, for the terminator: a text of 5 characters gets a buffer of 6.
    std::vector<WCHAR> buffer(static_cast<std::size_t>(length < 0 ? 0 : length) + 1, 0);
    int got = Keelbase::mui_load_string(module_.get(), id, buffer.data(), static_cast<int>(buffer.size()), flags);
    if (got <= 0) {
        UTILS_LOG(4, u"Couldn't load resource string id=%u", id);
        return false;
    }
    // Reached only with at least one character read, so `out` keeps its old content on every
    // failure.
    out.assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

std::u16string KolRuntimeMui::GetLanguagePack() {
    DWORD lcid = Keelbase::mui_get_mapped_locale();
    WCHAR name[85] = {};
    if (lcid_to_locale_name(lcid, name, 85) == 0) {
        UTILS_LOG(4, u"The LCIDToLocalName function failed. Error: '%lu'.", GetLastError());
        return {};
    }
    UTILS_LOG(1, u"The Language Pack: '%lu == '%s'.", lcid, std::u16string(name));
    return name;
}

HICON KolRuntimeMui::LoadIcon(const WCHAR* name, DWORD flags) {
    return Keelbase::mui_load_icon(module_.get(), name, flags);
}

bool KolRuntimeMui::LoaderLoaded() { return !Keelbase::rt_mui_unavailable(); }

}  // namespace halvo::shared
