// COM registration from a table of rows: each row names a key (under a root, or relative
// to the last row with a root), optionally a value to write, and what to do with the key
// when registering and unregistering. A registration that fails part-way is undone by
// unregistering the same table.
#pragma once

#include <cstdint>

#include "host/registry/registry.h"
#include "host/win/types.h"

namespace halvo::shared {

// Row flags.
inline constexpr std::int32_t regtable_keep_on_unregister = 1;  // the key stays when unregistering
inline constexpr std::int32_t regtable_delete_only = 2;         // delete the key, never write
inline constexpr std::int32_t regtable_delete_first = 4;        // delete the key (and subkeys) before writing
inline constexpr std::int32_t regtable_dword = 8;               // the data is a REG_DWORD number
inline constexpr std::int32_t regtable_end = -1;                // flags of the row that ends a table

struct registry_table_row {
    HKEY root;               // a row with a root starts a new base key; null: relative to the base
    const char* key;         // absolute under the root, or relative to the base ("" or null: the base)
    const char* value_name;  // null: the key's default value
    const char* data;        // the text; with regtable_dword a number (regtable_number); regtable_module_path
    std::int32_t flags;
};

// Data that stands for the module's path (with the command line, when one is given).
inline const char* const regtable_module_path = reinterpret_cast<const char*>(~std::uintptr_t(0));
// A number in a row's data field.
inline const char* regtable_number(std::uint32_t n) { return reinterpret_cast<const char*>(std::uintptr_t(n)); }

// Codes of a failed table.
inline constexpr HRESULT regtable_e_typelib = static_cast<HRESULT>(0x80040200);  // SELFREG_E_TYPELIB
inline constexpr HRESULT regtable_e_class = static_cast<HRESULT>(0x80040201);    // SELFREG_E_CLASS

// Registers (`do_register`) or unregisters the table's rows, and with `type_library` the
// module's type library. The module path is `path` (when shorter than 260 characters)
// or the module's file name (the program's for a null module), in the system's form;
// rows whose data is regtable_module_path get it, followed by a space and
// `command_line` when one is given. The type library is loaded from the module path
// (without the command line).
//
// Register: 0, or the type library's failure (regtable_e_typelib, nothing written), or
// regtable_e_class after a row failed and the table was unregistered again.
// Unregister: the type library first (regtable_e_typelib, rows untouched, when it
// cannot be loaded or unregistered), then every row's key not marked keep or
// delete-only is deleted with its subkeys; a key already gone is no failure; any other
// failure gives regtable_e_class while the remaining rows are still done.
HRESULT update_registry_table(HMODULE module, const registry_table_row* table, bool type_library, bool do_register,
                              const char* path, const char* command_line);

// Deletes a key with all its subkeys; ERROR_SUCCESS for an empty or null key, else the
// first error (ERROR_FILE_NOT_FOUND when the key does not exist).
LSTATUS delete_key_tree(HKEY root, const char* key);

}  // namespace halvo::shared
