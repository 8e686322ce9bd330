// The run-time language loader QvRtMui (libQvRtMui.so, in the common program files
// folder "Tarvex/Platform"). It carries no loader or resource code of its own: the
// loading program's functions serve every call (the core library exports them), so the
// modules it hands out are the program's own modules, freed by the program's FreeLibrary.
// Texts, images and icons come from the module's resources; the Ex forms look for the
// asked language first and fall back to the module's default choice.

#include <unicode/uloc.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/loader/loader.h"
#include "host/resources/resources.h"
#include "host/win/errors.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace rtmui {

constexpr DWORD kEnglishUs = 1033;

// The user's language as Windows numbers it, from the locale variables in their usual
// order of precedence; "C", "POSIX" and anything unknown are US English.
DWORD mapped_locale() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string name(v);
        name = name.substr(0, name.find_first_of(".@"));  // "de_DE.UTF-8@euro" -> "de_DE"
        if (name.empty() || name == "C" || name == "POSIX") return kEnglishUs;
        uint32_t lcid = uloc_getLCID(name.c_str());
        return lcid != 0 ? lcid : kEnglishUs;
    }
    return kEnglishUs;
}

// String `id` of the string-table block in `language`; false when that block is missing.
// The block is 16 counted strings; a block cut short ends the search.
bool string_in_language(HMODULE module, UINT id, WORD language, std::u16string_view& out) {
    HRSRC block = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>(id / 16 + 1)), language);
    if (!block) return false;
    const auto* data = static_cast<const std::uint8_t*>(LockResource(LoadResource(module, block)));
    std::size_t size = SizeofResource(module, block);
    if (!data) return false;
    std::size_t at = 0;
    for (UINT i = 0; i <= id % 16; ++i) {
        if (at + 2 > size) return false;
        std::uint16_t length = static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
        at += 2;
        if (at + std::size_t{length} * 2 > size) return false;
        if (i == id % 16) {
            out = std::u16string_view(reinterpret_cast<const char16_t*>(data + at), length);
            return true;
        }
        at += std::size_t{length} * 2;
    }
    return false;
}

// The loader's string call: without a buffer it answers the text's length (-1 when there
// is no such string); with one it copies as LoadStringW does.
INT load_string(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD language) {
    std::u16string_view text;
    bool found = false;
    if (language != 0) found = string_in_language(module, id, static_cast<WORD>(language), text);
    if (!found) {
        const WCHAR* direct = nullptr;
        INT n = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&direct), 0);
        if (n > 0 && direct) {
            text = std::u16string_view(direct, static_cast<std::size_t>(n));
            found = true;
        }
    }
    if (!buffer || size <= 0) {
        if (!found) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return found ? static_cast<INT>(text.size()) : -1;
    }
    if (!found) {
        buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, text.data(), n * sizeof(char16_t));
    buffer[n] = 0;
    return static_cast<INT>(n);
}

HRSRC find_resource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language) {
    if (language != 0) {
        if (HRSRC r = FindResourceExW(module, type, name, static_cast<WORD>(language))) return r;
    }
    return FindResourceW(module, name, type);
}

}  // namespace rtmui

EXPORT DWORD RtMUIGetMappedLocale() { return rtmui::mapped_locale(); }

EXPORT HMODULE RtMUILoadLibrary(LPCWSTR name, DWORD) { return LoadLibraryExW(name, nullptr, 0); }

EXPORT HMODULE RtMUILoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags, DWORD) {
    return LoadLibraryExW(name, file, flags);
}

// Bound by its callers and never called: there is nothing behind it.
EXPORT HMODULE RtMUILoadLibraryImpl() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

EXPORT INT RtMUILoadString(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD) {
    return rtmui::load_string(module, id, buffer, size, 0);
}

EXPORT INT RtMUILoadStringEx(HINSTANCE module, UINT id, LPWSTR buffer, INT size, DWORD language, DWORD) {
    return rtmui::load_string(module, id, buffer, size, language);
}

EXPORT HRSRC RtMUIFindResource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD) {
    return rtmui::find_resource(module, name, type, 0);
}

EXPORT HRSRC RtMUIFindResourceEx(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language, DWORD) {
    return rtmui::find_resource(module, name, type, language);
}

// Images carry no language here: the Ex forms give the module's own.
EXPORT HANDLE RtMUILoadImage(HINSTANCE module, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags, DWORD) {
    return LoadImageW(module, name, type, cx, cy, flags);
}

EXPORT HANDLE RtMUILoadImageEx(HINSTANCE module, LPCWSTR name, UINT type, INT cx, INT cy, UINT flags, DWORD,
                               DWORD) {
    return LoadImageW(module, name, type, cx, cy, flags);
}

EXPORT HBITMAP RtMUILoadBitmap(HINSTANCE module, LPCWSTR name, DWORD) { return LoadBitmapW(module, name); }

EXPORT HBITMAP RtMUILoadBitmapEx(HINSTANCE module, LPCWSTR name, DWORD, DWORD) { return LoadBitmapW(module, name); }

EXPORT HICON RtMUILoadIcon(HINSTANCE module, LPCWSTR name, DWORD) { return LoadIconW(module, name); }

EXPORT HICON RtMUILoadIconEx(HINSTANCE module, LPCWSTR name, DWORD, DWORD) { return LoadIconW(module, name); }
