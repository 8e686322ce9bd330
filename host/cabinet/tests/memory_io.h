// FDI callbacks over memory: cabinets are named byte strings, extracted entries are
// collected by name, and every handle and block is counted so a test can see that FDI
// closed and freed all it opened and allocated. One State is current at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "host/cabinet/fdi.h"

namespace memory_io {

struct Stream {
    std::string name;
    std::string data;
    std::size_t pos = 0;
    bool output = false;
};

struct State {
    std::map<std::string, std::string> cabinets;  // what open() finds, by the full name
    std::map<std::string, std::string> extracted;
    std::map<std::string, std::uint16_t> attribs;
    std::string next_cabinet;  // CABINET_INFO's psz1
    int opens = 0, closes = 0;
    long allocs = 0, frees = 0;
    std::size_t write_limit = SIZE_MAX;  // per entry: writes beyond fail
    std::size_t max_entry = SIZE_MAX;    // larger entries are skipped
    int copies = 0, max_copies = 1 << 30;
    std::string abort_at;      // COPY_FILE of this entry aborts
    std::string reject_close;  // CLOSE_FILE_INFO of this entry returns FALSE
};
inline State* current = nullptr;

inline void* alloc(ULONG cb) {
    ++current->allocs;
    return std::malloc(cb ? cb : 1);
}
inline void release(void* p) {
    if (!p) return;
    ++current->frees;
    std::free(p);
}
inline INT_PTR open(char* name, int, int) {
    auto it = current->cabinets.find(name);
    if (it == current->cabinets.end()) return -1;
    ++current->opens;
    return reinterpret_cast<INT_PTR>(new Stream{name, it->second});
}
inline UINT read(INT_PTR hf, void* pv, UINT cb) {
    auto* s = reinterpret_cast<Stream*>(hf);
    std::size_t n = s->pos >= s->data.size() ? 0 : std::min<std::size_t>(cb, s->data.size() - s->pos);
    if (n) std::memcpy(pv, s->data.data() + s->pos, n);
    s->pos += n;
    return static_cast<UINT>(n);
}
inline UINT write(INT_PTR hf, void* pv, UINT cb) {
    auto* s = reinterpret_cast<Stream*>(hf);
    if (!s->output || s->data.size() + cb > current->write_limit) return static_cast<UINT>(-1);
    s->data.append(static_cast<const char*>(pv), cb);
    return cb;
}
inline int close(INT_PTR hf) {
    auto* s = reinterpret_cast<Stream*>(hf);
    ++current->closes;
    delete s;
    return 0;
}
inline LONG seek(INT_PTR hf, LONG dist, int type) {
    auto* s = reinterpret_cast<Stream*>(hf);
    std::int64_t base = type == SEEK_SET ? 0 : type == SEEK_CUR ? static_cast<std::int64_t>(s->pos)
                                                                : static_cast<std::int64_t>(s->data.size());
    std::int64_t to = base + dist;
    if (to < 0 || to > INT32_MAX) return -1;
    s->pos = static_cast<std::size_t>(to);
    return static_cast<LONG>(to);
}
inline INT_PTR notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) {
    switch (type) {
        case fdintCABINET_INFO: current->next_cabinet = n->psz1; return 0;
        case fdintCOPY_FILE: {
            if (n->psz1 == current->abort_at) return -1;
            if (static_cast<std::size_t>(n->cb) > current->max_entry || current->copies >= current->max_copies)
                return 0;
            ++current->copies;
            ++current->opens;
            return reinterpret_cast<INT_PTR>(new Stream{n->psz1, {}, 0, true});
        }
        case fdintCLOSE_FILE_INFO: {
            auto* s = reinterpret_cast<Stream*>(n->hf);
            current->extracted[s->name] = s->data;
            current->attribs[s->name] = n->attribs;
            close(n->hf);
            return n->psz1 == current->reject_close ? FALSE : TRUE;
        }
        default: return 0;
    }
}

}  // namespace memory_io
