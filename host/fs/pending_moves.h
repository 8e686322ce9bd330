// Moves and deletions held until the next boot (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT). The list is a file of root's in the data folder,
// <data>/pending-moves (0600, opened without following links): a registry value would
// do, but members of halvo-admin may write HKLM, and a move applied as root at start is
// root's to ask for. Each entry carries the boot id it was asked in and is applied at the
// first service start of a later boot, then dropped; entries of the running boot wait.
// The paths are users' paths: an entry keeps the device and inode of the file `from`
// named when it was asked, and is applied through folders opened without following a
// link (as root: in no component), only while the name still holds that file.
#pragma once

#include <cstdint>
#include <string>

#include "host/win/types.h"

namespace host::fs {

// Adds one entry (`to` null or empty: delete `from` then). Root only (ERROR_ACCESS_DENIED);
// the Windows paths are kept as given, with the identity of the file `from` names now (a
// `from` that cannot be looked at that way fails with its error). 0 or a Win32 code.
DWORD add_pending_move(LPCWSTR from, LPCWSTR to, DWORD flags);

struct PendingMovesResult {
    DWORD error = 0;          // ERROR_INVALID_OWNER / ERROR_ACCESS_DENIED: a list not root's 0600
    std::size_t applied = 0;  // entries carried out
    std::size_t failed = 0;   // entries that failed (dropped all the same, logged)
};

// Applies the entries of every boot but `boot_id` (empty: the running boot's id) and
// rewrites the list with the rest. An entry whose name holds another file by then, or
// whose path holds a link, is not done (counted as failed, logged); entries of lists
// written before entries kept identities are applied through the same link-free folders. A list that is not a regular file of root's with mode
// 0600 is refused and left alone. No list: nothing to do.
PendingMovesResult apply_pending_moves(const std::string& boot_id = {});

// /proc/sys/kernel/random/boot_id, without its newline.
std::string current_boot_id();

}  // namespace host::fs
