// The name cache's shared store: one LMDB environment per folder, shared by every
// process that opens the folder.
//
// Tables: "files" (device, inode → entry: stamp, cache key, generation, values), "keys" (cache key → device, inode), "attrs" (attribute id → its
// descriptor), "meta" (generations, the key counter, the boot epoch). A value counts only
// while its entry's stamp is the file's, its entry's whole-cache generation and its
// attribute's generation are the current ones and, for attributes kept until restart,
// its boot epoch is this boot's. Resets bump a generation; nothing is walked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "host/fs/stat.h"
#include "host/namecache/namecache.h"
#include "host/win/types.h"

namespace host::namecache {

class Store;

// The store of `dir` for this process (opened on first use, again after fork(); never
// closed). Null with `status` set when it cannot be opened.
std::shared_ptr<Store> open_store(const std::filesystem::path& dir, DWORD& status);
// The store of the current data folder (<data>/namecache), made 0700 when missing.
std::shared_ptr<Store> default_store(DWORD& status);

// Where a call's file is: its identity now (by path), or an entry key.
struct Target {
    bool by_key = false;
    std::uint32_t key = 0;
    host::fs::FileIdentity file;  // by path: the file's state now
};

class Store {
public:
    explicit Store(std::filesystem::path dir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    DWORD status() const { return status_; }
    pid_t pid() const { return pid_; }

    DWORD query(const Target& target, NameCacheFileRef* ref, std::span<NameCacheAttribute> attributes);
    DWORD write(const Target& target, const NameCacheFileRef* queried, std::span<const NameCacheAttribute> attributes);
    DWORD erase(const Target& target);
    DWORD reset(DWORD attribute_id);
    DWORD define(DWORD attribute_id, const NameCacheAttributeDescriptor& descriptor);

    struct Impl;

private:
    std::filesystem::path dir_;
    pid_t pid_;
    DWORD status_ = 0;
    std::unique_ptr<Impl> impl_;
};

}  // namespace host::namecache
