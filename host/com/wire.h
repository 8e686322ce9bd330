// The byte form of call arguments between processes: fixed-width little-endian
// numbers, length-prefixed strings and arrays. Readers check every length against what
// is left, so a malformed message fails to decode and never reads out of bounds.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "host/com/unknown.h"

namespace host::com::wire {

class Writer;
class Reader;

// What the transport does for interface pointers inside arguments.
class MarshalContext {
public:
    virtual void marshal_interface(Writer& w, IUnknown* p, const IID& iid) = 0;
    // Reads one reference and gives an interface pointer (one reference) in *out;
    // false for a malformed reference (the reader is then failed).
    virtual bool unmarshal_interface(Reader& r, const IID& iid, void** out) = 0;

protected:
    ~MarshalContext() = default;
};

class Writer {
public:
    explicit Writer(MarshalContext* ctx = nullptr) : ctx_(ctx) {}

    void raw(const void* p, std::size_t n) {
        if (n == 0) return;
        auto* b = static_cast<const std::uint8_t*>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    template <typename T>
    void pod(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        raw(&v, sizeof v);
    }
    void u8(std::uint8_t v) { pod(v); }
    void u16(std::uint16_t v) { pod(v); }
    void u32(std::uint32_t v) { pod(v); }
    void u64(std::uint64_t v) { pod(v); }
    void flag(bool v) { u8(v ? 1 : 0); }

    // A failure found while writing (a value that cannot travel); the first one stays.
    void fail(HRESULT hr) { if (SUCCEEDED(error_)) error_ = hr; }
    HRESULT error() const { return error_; }
    MarshalContext* context() const { return ctx_; }
    void set_context(MarshalContext* c) { ctx_ = c; }

    std::vector<std::uint8_t>& buffer() { return buf_; }
    const std::vector<std::uint8_t>& buffer() const { return buf_; }
    std::size_t size() const { return buf_.size(); }

private:
    std::vector<std::uint8_t> buf_;
    MarshalContext* ctx_;
    HRESULT error_ = S_OK;
};

class Reader {
public:
    Reader() = default;
    Reader(const std::uint8_t* p, std::size_t n, MarshalContext* ctx = nullptr) : p_(p), left_(n), ctx_(ctx) {}

    bool raw(void* out, std::size_t n) {
        if (!ok_ || n > left_) return fail();
        if (n) std::memcpy(out, p_, n);
        p_ += n;
        left_ -= n;
        return true;
    }
    // A view of the next n bytes, consumed.
    const std::uint8_t* take(std::size_t n) {
        if (!ok_ || n > left_) {
            fail();
            return nullptr;
        }
        const std::uint8_t* p = p_;
        p_ += n;
        left_ -= n;
        return p;
    }
    template <typename T>
    bool pod(T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        return raw(&v, sizeof v);
    }
    bool u8(std::uint8_t& v) { return pod(v); }
    bool u16(std::uint16_t& v) { return pod(v); }
    bool u32(std::uint32_t& v) { return pod(v); }
    bool u64(std::uint64_t& v) { return pod(v); }
    bool flag(bool& v) {
        std::uint8_t b;
        if (!u8(b)) return false;
        if (b > 1) return fail();
        v = b == 1;
        return true;
    }
    // An element count, refused when the elements cannot all fit in what is left
    // (each takes at least min_each bytes).
    bool count(std::uint32_t& n, std::size_t min_each) {
        if (!u32(n)) return false;
        if (min_each && n > left_ / min_each) return fail();
        return true;
    }

    bool fail() {
        ok_ = false;
        return false;
    }
    bool ok() const { return ok_; }
    std::size_t left() const { return left_; }
    MarshalContext* context() const { return ctx_; }

    // Nesting of VARIANTs and arrays is bounded.
    bool enter() { return ++depth_ <= 32 || fail(); }
    void leave() { --depth_; }

    // What decoding allocates is counted into `used` (shared by a connection's calls) and
    // refused past `limit`; the owner gives back charged() when the call's arguments go.
    void set_budget(std::atomic<std::size_t>* used, std::size_t limit) {
        used_ = used;
        limit_ = limit;
    }
    bool charge(std::size_t n) {
        if (!used_) return true;
        charged_ += n;
        if (used_->fetch_add(n) + n > limit_) {
            over_budget_ = true;
            return fail();
        }
        return true;
    }
    std::size_t charged() const { return charged_; }
    bool over_budget() const { return over_budget_; }

private:
    const std::uint8_t* p_ = nullptr;
    std::size_t left_ = 0;
    MarshalContext* ctx_ = nullptr;
    bool ok_ = true;
    int depth_ = 0;
    std::atomic<std::size_t>* used_ = nullptr;
    std::size_t limit_ = 0, charged_ = 0;
    bool over_budget_ = false;
};

}  // namespace host::com::wire
