/*
 * Copies embedded resources out of a module as text and appends strings of a language module to a
 * caller's text. The string calls share one helper object, so InitializeStringResource must have
 * succeeded, or a language module must have been handed in, before AppendResourceString can work.
 * LoadResourceFile uses no member state and needs neither. Failures are logged and leave the
 * caller's text as it was.
 */
#include "service/Utils/resources.h"

#include <cstring>

#include "host/resources/resources.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/Utils/utils_log.h"

namespace halvo {

DWORD ResourceReader::LoadResourceFile(HMODULE module, UINT id, std::u16string& out, const WCHAR* type) {
    // Null names the program itself to FindResourceW; here it means no module was given.
    if (!module) return ERROR_INVALID_PARAMETER;
    // Win32 takes an integer resource id in place of a name by carrying the number in the pointer
    // itself, so this value must not be read as a string.
    const WCHAR* name = reinterpret_cast<const WCHAR*>(static_cast<std::uintptr_t>(id));
    HRSRC res = FindResourceW(module, name, type);
    if (!res) {
        DWORD e = GetLastError();
        UTILS_LOG(4, u"Could not find resource, id='%u', err='%lu'.", id, e);
        return e;
    }
    HGLOBAL data = LoadResource(module, res);
    if (!data) {
        DWORD e = GetLastError();
        UTILS_LOG(4, u"Couldn't load resource, id='%u', err='%lu'.", id, e);
        return e;
    }
    DWORD size = SizeofResource(module, res);
    if (size == 0) {
        DWORD e = GetLastError();
        UTILS_LOG(4, u"Couldn't get size of resource, id='%u', err='%lu'", id, e);
        // A zero size may come without a last error. Returning 0 then would tell the caller that
        // `out` had been filled.
        return e ? e : ERROR_RESOURCE_DATA_NOT_FOUND;
    }
    const void* bytes = LockResource(data);
    if (!bytes) {
        DWORD e = GetLastError();
        UTILS_LOG(4, u"Couldn't lock resource, id='%u', err='%lu'", id, e);
        return e ? e : ERROR_RESOURCE_DATA_NOT_FOUND;
    }
    const char* text = static_cast<const char*>(bytes);
    // Nothing guarantees a closing zero byte, so the search is bounded by the size: 10 bytes with
    // a zero at index 4 give length 4, and without a zero all 10 are taken.
    const void* zero = std::memchr(text, 0, size);
    std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : size;
    out = host::text::to_utf16(std::string_view(text, length));
    UTILS_LOG(1, u"Loaded resource file, size='%lu'", size);
    return 0;
}

bool ResourceReader::InitializeStringResource() {
    mui_ = shared::KolRuntimeMui::CreateInstance(u"orqres.dll");
    if (!mui_) {
        UTILS_LOG(4, u"Unable to create the KolRuntimeMui helper.");
        return false;
    }
    return true;
}

bool ResourceReader::AppendResourceString(UINT id, std::u16string& text) {
    if (!mui_) {
        UTILS_LOG(4, u"KolRuntimeMui not initialized. Must call InitializeStringResource prior to calling this method.");
        return false;
    }
    std::u16string s;
    if (!mui_->LoadStringW(id, s, 0)) {
        UTILS_LOG(4, u"Couldn't load resource string id=%u", id);
        return false;
    }
    text += s;
    return true;
}

}  // namespace halvo
