// The store's folder below the machine's common application data: made 0700 one level at
// a time through descriptors, never through a link, and removed the same way.
#pragma once

#include "host/fs/fd.h"

namespace NSystemGraph::store_folder {

// The names below the common application data folder, outermost first.
inline constexpr const char* kLevels[] = {"Tarvex", "Rvn", "db", "sg"};

// The common application data folder, opened without following a link anywhere; an
// empty descriptor when it cannot be had.
host::fs::UniqueFd open_data_folder();

// Deletes the store's two files and folder, then the db folder. A folder that does not go
// at once goes with its whole contents; a link found anywhere is removed, never followed.
void delete_store(int data_folder);

// Creates the levels that are missing (0700) and answers the store folder; an empty
// descriptor when a level cannot be made or opened (a link in the way counts as that), or
// when one that was there belongs to another user or is writable by others.
host::fs::UniqueFd create_store(int data_folder);

// Whether the store folder below the data folder is still the folder `store` (another
// store may have replaced it since).
bool is_current_store(int data_folder, int store);

// Removes `name` below `parent` with everything in it, never following a link (a link is
// removed itself). False when something stayed.
bool remove_tree_at(int parent, const char* name);

}  // namespace NSystemGraph::store_folder
