// FDI over libmspack: libmspack's system interface is served by the caller's callbacks,
// so the library never touches a file or the heap on its own.
#include "host/cabinet/fdi.h"

#include <mspack.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The state behind an HFDI, placed in memory from the caller's own allocator. The decompressor
// works through sys, so the struct must stay at its address and outlive cabd.
struct Fdi {
    mspack_system sys;
    PFNALLOC alloc;
    PFNFREE free;
    PFNOPEN open;
    PFNREAD read;
    PFNWRITE write;
    PFNCLOSE close;
    PFNSEEK seek;
    PERF perf;
    mscab_decompressor* cabd = nullptr;
    INT_PTR target = -1;  // the handle of the entry being extracted
};

// What the mspack_file pointers given to libmspack really point to. Each carries its Fdi, so
// reads, writes and seeks do not depend on t_current.
struct File {
    Fdi* fdi;
    INT_PTR hf;
    bool target;  // the caller's handle: closed by the caller, not here
};

// The handle whose call is running on this thread. libmspack hands its system interface
// back as `self` only sometimes (its decoders work on a copy of it), so `self` never
// leads to the handle.
thread_local Fdi* t_current = nullptr;

// Makes a handle current for one scope and restores the previous one on exit. This keeps nesting
// correct when a notify callback uses another handle in the middle of a copy.
struct Current {
    Fdi* saved;
    explicit Current(Fdi* fdi) : saved(t_current) { t_current = fdi; }
    ~Current() { t_current = saved; }
};

// The name libmspack is given for an entry's output; open() recognises it by address.
char kTargetName[] = "<target>";

// Every block carries its Fdi in front, since libmspack's free() has no `self`.
constexpr std::size_t kHeader = 16;

// A request for 100 bytes asks the caller for 116 and returns the address 16 bytes in. The bounds
// keep that sum from wrapping and within 32 bits. Without a current handle there is no allocator
// to call, so it returns null.
void* sys_alloc(mspack_system*, size_t bytes) {
    Fdi* fdi = t_current;
    if (!fdi || bytes > ULONG_MAX - kHeader || bytes > UINT32_MAX - kHeader) return nullptr;
    auto* base = static_cast<unsigned char*>(fdi->alloc(static_cast<ULONG>(bytes + kHeader)));
    if (!base) return nullptr;
    // Stores the pointer to the Fdi, not the struct. sys_free reads it back from the same place.
    std::memcpy(base, &fdi, sizeof fdi);
    return base + kHeader;
}

void sys_free(void* p) {
    if (!p) return;
    unsigned char* base = static_cast<unsigned char*>(p) - kHeader;
    Fdi* fdi;
    std::memcpy(&fdi, base, sizeof fdi);
    fdi->free(base);
}

// Comparing the address and not the text means that a cabinet whose name reads the same is still
// opened through the callback.
mspack_file* sys_open(mspack_system* self, const char* name, int mode) {
    Fdi* fdi = t_current;
    if (!fdi) return nullptr;
    INT_PTR hf;
    bool target = false;
    if (name == kTargetName && mode == MSPACK_SYS_OPEN_WRITE) {
        hf = fdi->target;
        target = true;
    } else if (mode == MSPACK_SYS_OPEN_READ) {
        hf = fdi->open(const_cast<char*>(name), _O_BINARY | _O_RDONLY, _S_IREAD | _S_IWRITE);
        if (hf == -1) return nullptr;
    } else {
        return nullptr;  // the decompressor writes nothing but entries
    }
    auto* f = static_cast<File*>(sys_alloc(self, sizeof(File)));
    if (!f) {
        // A handle opened above would be lost, so it is closed here. The target handle is left to
        // copy, which closes it when extraction fails.
        if (!target) fdi->close(hf);
        return nullptr;
    }
    *f = File{fdi, hf, target};
    return reinterpret_cast<mspack_file*>(f);
}

// Drops the wrapper in both cases, but leaves the target handle open because copy still has to
// pass it to the caller's notify callback.
void sys_close(mspack_file* file) {
    auto* f = reinterpret_cast<File*>(file);
    if (!f) return;
    if (!f->target) f->fdi->close(f->hf);
    sys_free(f);
}

int sys_read(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<File*>(file);
    if (!f || bytes < 0) return -1;
    UINT n = f->fdi->read(f->hf, buffer, static_cast<UINT>(bytes));
    // The callback reports failure as -1 in an unsigned type. A count above the request is treated
    // as a failure too, since no such number of bytes fits the buffer.
    if (n == static_cast<UINT>(-1) || n > static_cast<UINT>(bytes)) return -1;
    return static_cast<int>(n);
}

int sys_write(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<File*>(file);
    if (!f || bytes < 0) return -1;
    UINT n = f->fdi->write(f->hf, buffer, static_cast<UINT>(bytes));
    // A short count is passed on as it is, leaving libmspack to compare it with what it asked for.
    if (n == static_cast<UINT>(-1) || n > static_cast<UINT>(bytes)) return -1;
    return static_cast<int>(n);
}

int sys_seek(mspack_file* file, off_t offset, int mode) {
    auto* f = reinterpret_cast<File*>(file);
    // The seek callback takes 32 bits: larger cabinets cannot be read through it.
    if (!f || offset < INT32_MIN || offset > INT32_MAX) return -1;
    int origin = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    // The callback returns the new position, while libmspack expects 0 for success, so a position
    // such as 512 must become 0.
    return f->fdi->seek(f->hf, static_cast<LONG>(offset), origin) == -1 ? -1 : 0;
}

off_t sys_tell(mspack_file* file) {
    auto* f = reinterpret_cast<File*>(file);
    if (!f) return -1;
    // Moving by 0 from the current place returns the position without changing it.
    return f->fdi->seek(f->hf, 0, SEEK_CUR);
}

// Diagnostic text is dropped; failures reach the caller as error codes through fail.
void sys_message(mspack_file*, const char*, ...) {}

// The source comes first here, the reverse of memmove's order.
void sys_copy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

// Returns FALSE so that callers can record the error and leave in one statement. The caller may
// have given no error structure, in which case the code is not recorded.
BOOL fail(PERF perf, FDIERROR e) {
    if (perf) {
        perf->erfOper = e;
        perf->erfType = 0;
        perf->fError = TRUE;
    }
    return FALSE;
}

FDIERROR open_error(int e) {
    switch (e) {
        case MSPACK_ERR_OPEN: return FDIERROR_CABINET_NOT_FOUND;
        case MSPACK_ERR_SIGNATURE: return FDIERROR_NOT_A_CABINET;
        case MSPACK_ERR_NOMEMORY: return FDIERROR_ALLOC_FAIL;
        default: return FDIERROR_CORRUPT_CABINET;  // truncated, inconsistent headers
    }
}

FDIERROR extract_error(int e) {
    switch (e) {
        case MSPACK_ERR_OPEN: return FDIERROR_CABINET_NOT_FOUND;  // the cabinet could not be opened again
        case MSPACK_ERR_WRITE: return FDIERROR_TARGET_FILE;
        case MSPACK_ERR_NOMEMORY: return FDIERROR_ALLOC_FAIL;
        default: return FDIERROR_CORRUPT_CABINET;  // bad data, checksum, truncated
    }
}

// Packs years since 1980 into 7 bits, the month into 4 and the day into 5. 15 March 2024 gives 44
// << 9 | 3 << 5 | 15 = 0x586F. Years outside 1980 to 2107 do not fit and become 1980.
USHORT dos_date(const mscabd_file* f) {
    int y = f->date_y - 1980;
    if (y < 0 || y > 127) y = 0;
    return static_cast<USHORT>(y << 9 | (f->date_m & 0x0F) << 5 | (f->date_d & 0x1F));
}

// Seconds are kept in steps of two to fit 5 bits: 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF,
// which reads back as 13:45:30.
USHORT dos_time(const mscabd_file* f) {
    return static_cast<USHORT>((f->time_h & 0x1F) << 11 | (f->time_m & 0x3F) << 5 | ((f->time_s / 2) & 0x1F));
}

char kEmpty[] = "";

BOOL copy(Fdi* fdi, char* cabinet, char* path, PFNFDINOTIFY notify, void* user) {
    // The two parts are joined as they are, so the path must end with its own separator: "cabs/"
    // and "a.cab" give "cabs/a.cab".
    std::string full = std::string(path ? path : "") + cabinet;
    mscab_decompressor* cabd = fdi->cabd;
    mscabd_cabinet* cab = cabd->open(cabd, full.c_str());
    if (!cab) return fail(fdi->perf, open_error(cabd->last_error(cabd)));
    // Closes the cabinet on each way out from here on, including an abort by the callback and an
    // exception from the vector.
    struct Closer {
        mscab_decompressor* d;
        mscabd_cabinet* c;
        ~Closer() { d->close(d, c); }
    } closer{cabd, cab};

    FDINOTIFICATION n{};
    n.pv = user;
    n.psz1 = cab->nextname ? cab->nextname : kEmpty;
    n.psz2 = cab->nextinfo ? cab->nextinfo : kEmpty;
    n.psz3 = path ? path : kEmpty;
    n.setID = cab->set_id;
    n.iCabinet = cab->set_index;
    if (notify(fdintCABINET_INFO, &n) == -1) return fail(fdi->perf, FDIERROR_USER_ABORT);

    // An entry points to its folder, but the callback wants a number, so the folders are listed in
    // order and the position serves as the index.
    std::vector<const mscabd_folder*> folders;
    for (const mscabd_folder* f = cab->folders; f; f = f->next) folders.push_back(f);

    for (mscabd_file* file = cab->files; file; file = file->next) {
        USHORT folder_index = 0;
        for (std::size_t i = 0; i < folders.size(); ++i)
            if (folders[i] == file->folder) {
                folder_index = static_cast<USHORT>(i);
                break;
            }
        n = FDINOTIFICATION{};
        n.pv = user;
        // The field is signed and 32 bits wide, so a larger size is reported as 2147483647 and
        // does not turn negative.
        n.cb = file->length > static_cast<unsigned>(INT32_MAX) ? INT32_MAX : static_cast<LONG>(file->length);
        n.psz1 = file->filename;
        n.date = dos_date(file);
        n.time = dos_time(file);
        n.attribs = static_cast<USHORT>(file->attribs);
        n.setID = cab->set_id;
        n.iCabinet = cab->set_index;
        n.iFolder = folder_index;
        // The answer steers the entry: -1 aborts the copy, 0 skips the entry, and another value is
        // the handle to write it to.
        INT_PTR hf = notify(fdintCOPY_FILE, &n);
        if (hf == -1) return fail(fdi->perf, FDIERROR_USER_ABORT);
        if (hf == 0) continue;
        // Checked after the callback, so skipped entries do not fail for their method. The output
        // handle is already open by now and has to be closed here.
        if (file->folder && MSCABD_COMP_METHOD(file->folder->comp_type) > MSCAB_COMP_LZX) {
            fdi->close(hf);
            return fail(fdi->perf, FDIERROR_BAD_COMPR_TYPE);
        }
        // Set just around extract, which asks sys_open for kTargetName and so receives this
        // handle.
        fdi->target = hf;
        int e = cabd->extract(cabd, file, kTargetName);
        fdi->target = -1;
        if (e != MSPACK_ERR_OK) {
            fdi->close(hf);  // the caller never sees this handle again
            return fail(fdi->perf, extract_error(e));
        }
        // The name, date, time and attributes are still in n from the first notification. Here cb
        // changes its meaning from the size to a flag for running the file.
        n.hf = hf;
        n.cb = (file->attribs & _A_EXEC) ? 1 : 0;
        INT_PTR ok = notify(fdintCLOSE_FILE_INFO, &n);
        // Both 0 and -1 abort. The handle has been passed to the callback by then, so it is not
        // closed here.
        if (ok == 0 || ok == -1) return fail(fdi->perf, FDIERROR_USER_ABORT);
    }
    return TRUE;
}

}  // namespace

extern "C" {

// The perf pointer is kept in the handle and written by later calls, so it must stay valid as long
// as the handle does.
HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
               PFNCLOSE pfnclose, PFNSEEK pfnseek, int, PERF perf) {
    if (!pfnalloc || !pfnfree || !pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek) {
        fail(perf, FDIERROR_MDI_FAIL);
        return nullptr;
    }
    void* mem = pfnalloc(sizeof(Fdi));
    if (!mem) {
        fail(perf, FDIERROR_ALLOC_FAIL);
        return nullptr;
    }
    Fdi* fdi = new (mem) Fdi{};
    // Must precede the creation of the decompressor, which allocates through sys_alloc and would
    // get null with no current handle. The alloc callback must be stored by then for the same
    // reason.
    Current current(fdi);
    fdi->sys.open = sys_open;
    fdi->sys.close = sys_close;
    fdi->sys.read = sys_read;
    fdi->sys.write = sys_write;
    fdi->sys.seek = sys_seek;
    fdi->sys.tell = sys_tell;
    fdi->sys.message = sys_message;
    fdi->sys.alloc = sys_alloc;
    fdi->sys.free = sys_free;
    fdi->sys.copy = sys_copy;
    fdi->sys.null_ptr = nullptr;
    fdi->alloc = pfnalloc;
    fdi->free = pfnfree;
    fdi->open = pfnopen;
    fdi->read = pfnread;
    fdi->write = pfnwrite;
    fdi->close = pfnclose;
    fdi->seek = pfnseek;
    fdi->perf = perf;
    fdi->cabd = mspack_create_cab_decompressor(&fdi->sys);
    if (!fdi->cabd) {
        // Placement new needs the destructor called by hand before the memory goes back to the
        // caller's allocator.
        fdi->~Fdi();
        pfnfree(mem);
        fail(perf, FDIERROR_ALLOC_FAIL);
        return nullptr;
    }
    return fdi;
}

BOOL FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int, PFNFDINOTIFY pfnfdin, PFNFDIDECRYPT, void* pvUser) {
    if (!hfdi) return FALSE;
    Fdi* fdi = static_cast<Fdi*>(hfdi);
    if (!pszCabinet) return fail(fdi->perf, FDIERROR_CABINET_NOT_FOUND);
    if (!pfnfdin) return fail(fdi->perf, FDIERROR_MDI_FAIL);
    Current current(fdi);
    // Keeps a failed allocation in the string or vector from leaving through the C interface as an
    // exception.
    try {
        return copy(fdi, pszCabinet, pszCabPath, pfnfdin, pvUser);
    } catch (const std::bad_alloc&) {
        return fail(fdi->perf, FDIERROR_ALLOC_FAIL);
    }
}

BOOL FDIDestroy(HFDI hfdi) {
    if (!hfdi) return FALSE;
    Fdi* fdi = static_cast<Fdi*>(hfdi);
    Current current(fdi);
    // Comes first because the decompressor's blocks are released through fdi->free, which needs
    // the struct intact.
    mspack_destroy_cab_decompressor(fdi->cabd);
    // Copied out because the struct cannot be read once it is destroyed, yet its own memory is
    // still to be freed.
    PFNFREE pfnfree = fdi->free;
    fdi->~Fdi();
    pfnfree(fdi);
    return TRUE;
}

}  // extern "C"
