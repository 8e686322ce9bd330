// The update manager's settings, as its agent hands them out and takes them back: one XML
// document rooted at "update-setting" (packages by class, "inet-setting"), kept in a
// root-owned file of the data folder, <data>/updmgr/update-settings.xml (folder 0700,
// file 0640, never through a link; a file not owned by root is not read). Without the
// file, the package "default" has "autochk" 3 (automatic checking on).
#pragma once

#include <filesystem>
#include <string>

#include "host/win/types.h"

namespace host::updmgr {

// The largest document taken or stored, in bytes of UTF-8.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

std::filesystem::path update_settings_path();

// The whole document (`package_class` empty), or one holding only that package (empty when
// the store has none): S_OK and the XML text, or the failure as an HRESULT.
HRESULT read_update_settings(std::u16string_view package_class, std::u16string& xml);

// Merges a document rooted at "update-setting" into the store: with a class, the children
// of its package of that class into the stored package (made when missing); without, each
// element below the root (a package matched by its class, others by name; an element
// without child elements replaces the stored one's text and attributes). E_INVALIDARG
// for a document that is not well-formed, has another root, or lacks that package;
// HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) when it or the result would not fit;
// E_ACCESSDENIED when the store may not be written.
HRESULT write_update_settings(std::u16string_view package_class, std::u16string_view xml);

}  // namespace host::updmgr
