/*
 * Registers and unregisters a module by walking a table of rows up to its end marker. row_key
 * carries the current root and base key from row to row, so rows have to be visited in order from
 * the top. Registering handles the type library first, then deletes or writes each row's key; the
 * first failure stops it and runs the unregister path over the same table. Unregistering carries
 * on past failed rows and reports the failure at the end.
 */
#include "service/ComponentManager/regtable.h"

#include <cstring>
#include <string>

#include "host/com/interfaces.h"
#include "host/com/typelib.h"
#include "host/loader/loader.h"
#include "host/text/utf.h"
#include "host/win/errors.h"

namespace halvo::shared {
namespace {

constexpr std::size_t kMaxPath = 260;   // characters of the module path, with the command line
constexpr std::size_t kMaxKey = 4096;   // bytes of a key path

// Compares the pointer, not the text: the marker is an all-ones address and must not be
// dereferenced.
bool is_module_path(const char* data) { return data == regtable_module_path; }

// The key a row names; false for a relative row before any root or an over-long path.
bool row_key(const registry_table_row& row, HKEY& root, std::string& base, std::string& key) {
    if (row.root) {
        root = row.root;
        base = row.key ? row.key : "";
        key = base;
    } else {
        if (!root) return false;
        // Relative rows build on the last rooted row, not on each other: after a root row "CLSID",
        // the rows "A" and "B" give "CLSID\A" and "CLSID\B".
        key = base;
        if (!base.empty() && row.key && *row.key) key += '\\', key += row.key;
    }
    return key.size() < kMaxKey;
}

// Compared as a whole value, and before any single flag is tested, because -1 has every flag bit
// set.
bool ends_table(const registry_table_row& row) { return row.flags == regtable_end; }

std::u16string module_file_name(HMODULE module) {
    std::u16string name(32768, u'\0');
    DWORD n = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    // GetModuleFileNameW returns 0 on failure, which leaves an empty name.
    name.resize(n);
    return name;
}

HRESULT register_type_library(const std::u16string& path) {
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLib(path.c_str(), &lib);
    if (hr < 0 || !lib) return regtable_e_typelib;
    hr = RegisterTypeLib(lib, path.c_str(), nullptr);
    lib->Release();
    return hr < 0 ? regtable_e_typelib : hr;
}

// The library's id, version, locale and system kind are read from the file itself, so the file
// must still be loadable when unregistering.
HRESULT unregister_type_library(const std::u16string& path) {
    ITypeLib* lib = nullptr;
    if (LoadTypeLib(path.c_str(), &lib) < 0 || !lib) return regtable_e_typelib;
    TLIBATTR* attr = nullptr;
    HRESULT hr = lib->GetLibAttr(&attr);
    if (hr >= 0 && attr) {
        hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
        lib->ReleaseTLibAttr(attr);
    } else {
        hr = E_FAIL;
    }
    lib->Release();
    return hr < 0 ? regtable_e_typelib : S_OK;
}

HRESULT unregister_rows(const registry_table_row* table) {
    HRESULT result = S_OK;
    HKEY root = nullptr;
    std::string base, key;
    for (const registry_table_row* row = table; !ends_table(*row); ++row) {
        // Runs before the flags are looked at, because a skipped row can still set the root and
        // base for the rows after it.
        if (!row_key(*row, root, base, key)) {
            result = regtable_e_class;
            continue;
        }
        if (row->flags & (regtable_keep_on_unregister | regtable_delete_only)) continue;
        LSTATUS rc = delete_key_tree(root, key.c_str());
        // Deleting a base key takes its subkeys along, so later relative rows often find nothing;
        // that is expected here.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) result = regtable_e_class;
    }
    return result;
}

bool write_row(HKEY root, const std::string& key, const registry_table_row& row, const std::string& module_path) {
    HKEY h = nullptr;
    // Opens the key if it exists and creates it otherwise, so a row without data still leaves its
    // key behind.
    if (RegCreateKeyExA(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return false;
    LSTATUS rc = ERROR_SUCCESS;
    // Tested before the data pointer, because the number sits in the pointer itself: a value of 0
    // would look like no data.
    if (row.flags & regtable_dword) {
        const DWORD number = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(row.data));
        rc = RegSetValueExA(h, row.value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    } else if (row.data) {
        const char* text = is_module_path(row.data) ? module_path.c_str() : row.data;
        // The size of a REG_SZ value includes the terminating null, hence the 1.
        rc = RegSetValueExA(h, row.value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                            static_cast<DWORD>(std::strlen(text) + 1));
    }
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

}  // namespace

LSTATUS delete_key_tree(HKEY root, const char* key) {
    // An empty name would open the root itself and the loop would then empty it.
    if (!key || !*key) return ERROR_SUCCESS;
    HKEY h = nullptr;
    LSTATUS rc = RegOpenKeyExA(root, key, 0, DELETE | KEY_ENUMERATE_SUB_KEYS, &h);
    if (rc != ERROR_SUCCESS) return rc;
    for (;;) {
        char name[1025];
        DWORD chars = sizeof name;
        // The index stays 0 because each pass deletes the subkey it found and the next one moves
        // up. A failed deletion must leave the loop, or the same subkey would come back forever.
        rc = RegEnumKeyExA(h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_SUCCESS) rc = delete_key_tree(h, name);
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(h);
            return rc;
        }
    }
    RegCloseKey(h);
    // RegDeleteKeyA refuses a key that still has subkeys, so this comes after the loop.
    return RegDeleteKeyA(root, key);
}

HRESULT update_registry_table(HMODULE module, const registry_table_row* table, bool type_library, bool do_register,
                              const char* path, const char* command_line) {
    if (!table) return E_INVALIDARG;
    if (!do_register) {
        if (type_library) {
            std::u16string file = path && std::strlen(path) < kMaxPath ? host::text::to_utf16(path)
                                                                       : module_file_name(module);
            if (HRESULT hr = unregister_type_library(file); hr < 0) return hr;
        }
        return unregister_rows(table);
    }

    std::string module_path = path && std::strlen(path) < kMaxPath ? std::string(path)
                                                                    : host::text::to_utf8(module_file_name(module));
    // Copied before the command line is added, since the type library can only be loaded from the
    // bare path.
    const std::string library_path = module_path;
    bool failed = false;
    if (command_line) {
        module_path += ' ';
        module_path += command_line;
    }
    // The limit includes the command line: a path of 250 characters, a space and 9 more make 260
    // and fail before anything is registered.
    if (module_path.size() >= kMaxPath) failed = true;

    HRESULT result = S_OK;
    if (!failed && type_library) {
        result = register_type_library(host::text::to_utf16(library_path));
        if (result < 0) return result;
    }

    HKEY root = nullptr;
    std::string base, key;
    for (const registry_table_row* row = table; !failed && !ends_table(*row); ++row) {
        if (!row_key(*row, root, base, key)) {
            failed = true;
            break;
        }
        if (row->flags & (regtable_delete_only | regtable_delete_first)) {
            LSTATUS rc = delete_key_tree(root, key.c_str());
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
                failed = true;
                break;
            }
        }
        const bool no_key_text = !row->key || !*row->key;
        if ((row->flags & regtable_delete_only) || no_key_text) continue;
        if (!write_row(root, key, *row, module_path)) failed = true;
    }
    // The undo covers the whole table, including rows not reached, and its own result is dropped.
    // It passes do_register as false, so it cannot come back here.
    if (failed) {
        // Undo what was written; the type library was registered from the module path.
        update_registry_table(module, table, type_library, false,
                              library_path.size() < kMaxPath ? library_path.c_str() : nullptr, nullptr);
        return regtable_e_class;
    }
    return result;
}

}  // namespace halvo::shared
