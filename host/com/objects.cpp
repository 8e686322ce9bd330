// Objects COM provides itself: the global interface table, the free-threaded marshaler,
// memory streams and the component categories manager.
#include <cstring>
#include <map>
#include <mutex>

#include "host/com/msxml.h"
#include "host/com/runtime.h"
#include "host/os/netlist.h"
#include "host/registry/registry.h"

namespace host::com::detail {

namespace {

// Every object here lives in the one apartment: the table keeps references, and an
// interface taken out of it is the same pointer.
class GlobalInterfaceTable final : public IGlobalInterfaceTable {
public:
    // Hands out the pointer without AddRef, since the counts are constant.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
            *ppv = static_cast<IGlobalInterfaceTable*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }   // one per process, never freed
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Returns a cookie under which the interface can be fetched until it is revoked. The reference
    // QueryInterface adds becomes the table's own, so the caller may release its pointer
    // afterwards.
    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) override {
        if (!pUnk || !pdwCookie) return E_INVALIDARG;
        void* p = nullptr;
        // Called before the lock is taken, because the object's code may itself use the table and
        // the mutex is not recursive.
        HRESULT hr = pUnk->QueryInterface(riid, &p);
        if (FAILED(hr)) return hr;
        std::lock_guard lk(mu_);
        DWORD cookie = ++next_;
        // Skips 0 when the counter wraps, so 0 is never handed out as a cookie.
        if (cookie == 0) cookie = ++next_;
        table_[cookie] = {riid, static_cast<IUnknown*>(p)};
        *pdwCookie = cookie;
        return S_OK;
    }
    // Takes the entry out under the lock and gives up the table's reference afterwards. A second
    // call with the same cookie finds nothing and returns E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) override {
        IUnknown* p;
        {
            std::lock_guard lk(mu_);
            auto it = table_.find(dwCookie);
            if (it == table_.end()) return E_INVALIDARG;
            p = it->second.second;
            table_.erase(it);
        }
        // Outside the lock, since a last Release runs the object's destructor, which might call
        // the table again and deadlock.
        p->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        *ppv = nullptr;
        IUnknown* p;
        {
            std::lock_guard lk(mu_);
            auto it = table_.find(dwCookie);
            if (it == table_.end()) return E_INVALIDARG;
            p = it->second.second;
            // Taken under the lock, so a revoke on another thread cannot drop the last reference
            // before the QueryInterface below.
            p->AddRef();
        }
        HRESULT hr = p->QueryInterface(riid, ppv);
        // Drops only the temporary reference; the one the caller receives came from
        // QueryInterface.
        p->Release();
        return hr;
    }

private:
    // Guards next_ and table_; it is not held while calling QueryInterface or Release on a
    // registered object.
    std::mutex mu_;
    DWORD next_ = 0;
    // Each entry owns one reference to its pointer, given up by RevokeInterfaceFromGlobal.
    std::map<DWORD, std::pair<IID, IUnknown*>> table_;
};

// Supports COM aggregation with two identities. The inner object holds the real count and
// lifetime, while the IMarshal side forwards its IUnknown calls to the outer object if there is
// one and otherwise to inner. The marshalling calls themselves are not implemented.
class FreeThreadedMarshaler final : public IMarshal {
public:
    explicit FreeThreadedMarshaler(IUnknown* outer) : outer_(outer) { inner.self = this; }
    // The inner object: IMarshal is its only interface; the outer object answers the rest.
    struct Inner final : IUnknown {
        // Set by the enclosing constructor; inner is a member of *self, so both live and die
        // together.
        FreeThreadedMarshaler* self = nullptr;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (riid == IID_IUnknown) {
                *ppv = static_cast<IUnknown*>(this);
                AddRef();
            } else if (riid == IID_IMarshal) {
                // Counted on the outer object, as every interface of an aggregated object is.
                *ppv = static_cast<IMarshal*>(self);
                self->AddRef();
            } else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            return S_OK;
        }
        // Goes to the count in the enclosing object, not through self->AddRef, which would reach
        // the outer object when aggregated.
        ULONG STDMETHODCALLTYPE AddRef() override { return self->refs_.add(); }
        ULONG STDMETHODCALLTYPE Release() override {
            ULONG n = self->refs_.release();
            // Deletes the enclosing object, and this inner one with it, so nothing may touch a
            // member afterwards; n is a local copy.
            if (n == 0) delete self;
            return n;
        }
    } inner;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // With an outer object, asking IMarshal for another interface gives the outer's answer,
        // which keeps one identity for the whole aggregate.
        return outer_ ? outer_->QueryInterface(riid, ppv) : inner.QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_ ? outer_->AddRef() : inner.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_ ? outer_->Release() : inner.Release(); }
    HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return S_OK; }

private:
    // Not counted: the outer object normally holds the inner one, so a reference back would keep
    // both alive for good. It may be null.
    IUnknown* outer_;
    // Starts at 1 for the pointer CoCreateFreeThreadedMarshaler returns.
    RefCount refs_{1};
};

// A growable byte buffer with one read and write position. The position may lie past the end,
// after a Seek or a shrinking SetSize; a Read there returns nothing, and a Write fills the gap
// with zeros.
class MemoryStream final : public IStream {
public:
    explicit MemoryStream(std::vector<BYTE> data) : data_(std::move(data)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IStream::iid || riid == ISequentialStream::iid) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }
    // A short read is a success with S_FALSE: 10 bytes with the position at 8 and cb of 5 copies 2
    // and moves to 10. Asking for 0 bytes gives S_OK.
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lk(mu_);
        std::size_t n = pos_ < data_.size() ? std::min<std::size_t>(cb, data_.size() - pos_) : 0;
        if (n) std::memcpy(pv, data_.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lk(mu_);
        // Growth zero-fills any gap: 4 bytes of data, position 10 and cb of 2 make 12 bytes, with
        // bytes 4 to 9 zero.
        if (pos_ + cb > data_.size()) data_.resize(pos_ + cb);
        if (cb) std::memcpy(data_.data() + pos_, pv, cb);
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
        std::lock_guard lk(mu_);
        // An unknown origin becomes -1, which the next check turns into an error.
        long long base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<long long>(pos_)
                       : origin == STREAM_SEEK_END ? static_cast<long long>(data_.size()) : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
        long long to = base + move.QuadPart;
        // Only positions before the start are refused; the end is no limit. On an error pos_ keeps
        // its old value.
        if (to < 0) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<std::size_t>(to);
        if (pos) pos->QuadPart = pos_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        // Sizes up to and including 4 GiB are accepted. The position is left alone, even if it now
        // lies past the end.
        if (size.QuadPart > (1ull << 32)) return STG_E_MEDIUMFULL;
        std::lock_guard lk(mu_);
        data_.resize(static_cast<std::size_t>(size.QuadPart));
        return S_OK;
    }
    // Works in two steps, first copying the bytes out under the lock and then writing them without
    // it. The position moves by the amount read even if the target then fails or takes less, and
    // the target's result is returned.
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                     ULARGE_INTEGER* pcbWritten) override {
        if (!pstm) return STG_E_INVALIDPOINTER;
        std::vector<BYTE> chunk;
        {
            std::lock_guard lk(mu_);
            std::size_t n = pos_ < data_.size() ? static_cast<std::size_t>(std::min<ULONGLONG>(cb.QuadPart, data_.size() - pos_)) : 0;
            chunk.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
            pos_ += n;
        }
        ULONG written = 0;
        // The lock is released by now, so pstm may be this same stream without deadlocking on mu_.
        HRESULT hr = pstm->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
        if (pcbRead) pcbRead->QuadPart = chunk.size();
        if (pcbWritten) pcbWritten->QuadPart = written;
        return hr;
    }
    // Writes change the buffer directly, so there is nothing to commit.
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        // Zeroing leaves the name pointer null, so the caller gets no string to free.
        std::memset(st, 0, sizeof *st);
        std::lock_guard lk(mu_);
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = data_.size();
        st->grfMode = STGM_READWRITE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream** ppstm) override {
        if (!ppstm) return STG_E_INVALIDPOINTER;
        std::lock_guard lk(mu_);
        // The clone starts from a copy of the bytes and the same position, with its own lock and
        // one reference for the caller.
        auto* c = new MemoryStream(data_);
        c->pos_ = pos_;
        *ppstm = c;
        return S_OK;
    }

private:
    // Private, so the object can be destroyed only through Release and cannot be created on the
    // stack.
    ~MemoryStream() = default;
    // Guards data_ and pos_; the reference count does not depend on it.
    std::mutex mu_;
    std::vector<BYTE> data_;
    std::size_t pos_ = 0;
    RefCount refs_{1};
};

// Component categories: HKCR\CLSID\{clsid}\Implemented Categories\{catid} and
// "Required Categories", HKCR\Component Categories\{catid}.
class CategoriesManager final : public ICatRegister, public ICatInformation {
public:
    // Both bases derive from IUnknown, so IUnknown is always answered through ICatRegister; COM
    // compares that pointer to tell whether two interfaces belong to one object. Counts are
    // constant here, so no AddRef is needed.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == ICatRegister::iid)
            *ppv = static_cast<ICatRegister*>(this);
        else if (riid == ICatInformation::iid)
            *ppv = static_cast<ICatInformation*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // Writes one description per locale, the value name being the locale id in hex: 1033 becomes
    // "409". It stops at the first failure, and categories already written stay.
    HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG n, CATEGORYINFO info[]) override {
        if (n && !info) return E_INVALIDARG;
        for (ULONG i = 0; i < n; ++i) {
            std::u16string key = u"Component Categories\\" + host::win::format_guid(info[i].catid);
            std::u16string name = hex(info[i].lcid);
            std::u16string desc(info[i].szDescription);
            if (LSTATUS e = hkcr_write_sz(key, name.c_str(), desc)) return HRESULT_FROM_WIN32(e);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG n, CATID ids[]) override {
        if (n && !ids) return E_INVALIDARG;
        // Results are ignored, so removing a category that is not registered still succeeds.
        for (ULONG i = 0; i < n; ++i)
            SHDeleteKeyW(HKEY_CLASSES_ROOT, (u"Component Categories\\" + host::win::format_guid(ids[i])).c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID clsid, ULONG n, CATID ids[]) override {
        return add(clsid, u"Implemented Categories", n, ids);
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID clsid, ULONG n, CATID ids[]) override {
        return remove(clsid, u"Implemented Categories", n, ids);
    }
    HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID clsid, ULONG n, CATID ids[]) override {
        return add(clsid, u"Required Categories", n, ids);
    }
    HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID clsid, ULONG n, CATID ids[]) override {
        return remove(clsid, u"Required Categories", n, ids);
    }
    // Tests the class against two lists. A count of 0xFFFFFFFF skips that test. Otherwise the
    // class must implement each category in impl, and each category it requires must appear in
    // req, so nReq of 0 passes only classes that require nothing.
    HRESULT STDMETHODCALLTYPE IsClassOfCategories(REFCLSID clsid, ULONG nImpl, const CATID impl[], ULONG nReq,
                                                  const CATID req[]) override {
        if ((nImpl != 0xFFFFFFFFu && nImpl && !impl) || (nReq != 0xFFFFFFFFu && nReq && !req)) return E_INVALIDARG;
        std::u16string base = u"CLSID\\" + host::win::format_guid(clsid);
        HKEY k;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
        // Opened only to prove the class is registered; k is reused for the required categories
        // below.
        RegCloseKey(k);
        if (nImpl != 0xFFFFFFFFu)
            for (ULONG i = 0; i < nImpl; ++i)
                if (!exists(base + u"\\Implemented Categories\\" + host::win::format_guid(impl[i]))) return S_FALSE;
        if (nReq != 0xFFFFFFFFu) {
            // Every category the class requires must be among those the caller offers.
            std::u16string reqkey = base + u"\\Required Categories";
            // A class without this key requires nothing, so failing to open it counts as a pass.
            if (RegOpenKeyExW(HKEY_CLASSES_ROOT, reqkey.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
                for (DWORD i = 0;; ++i) {
                    WCHAR name[64];
                    // Reset for each key, because RegEnumKeyExW overwrites it with the length of
                    // the name. A braced GUID takes 38 characters, so 64 leaves room.
                    DWORD len = 64;
                    if (RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
                    auto g = host::win::parse_guid(std::u16string_view(name, len));
                    bool offered = false;
                    // A subkey name that is not a GUID leaves g empty; the loop is then skipped
                    // and the requirement counts as not offered.
                    for (ULONG j = 0; g && j < nReq; ++j) offered = offered || req[j] == *g;
                    if (!offered) {
                        RegCloseKey(k);
                        return S_FALSE;
                    }
                }
                RegCloseKey(k);
            }
        }
        return S_OK;
    }

private:
    static std::u16string hex(DWORD v) {
        static const char16_t digits[] = u"0123456789abcdef";
        std::u16string s;
        // The loop body runs at least once, so 0 gives "0". Digits are found lowest first and
        // inserted at the front: 0x409 yields 9, then 09, then 409.
        do {
            s.insert(s.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        return s;
    }
    static bool exists(const std::u16string& key) {
        HKEY k;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
        RegCloseKey(k);
        return true;
    }
    // The key's existence is the whole record; no value is written. RegCreateKeyExW makes missing
    // parents and opens a key that already exists, so registering twice does no harm. On an error
    // the keys made so far remain.
    static HRESULT add(REFCLSID clsid, const char16_t* what, ULONG n, CATID ids[]) {
        if (n && !ids) return E_INVALIDARG;
        for (ULONG i = 0; i < n; ++i) {
            std::u16string key = u"CLSID\\" + host::win::format_guid(clsid) + u"\\" + what + u"\\" + host::win::format_guid(ids[i]);
            HKEY k;
            LSTATUS e = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
            if (e) return HRESULT_FROM_WIN32(e);
            RegCloseKey(k);
        }
        return S_OK;
    }
    // Deletes the listed category keys, ignoring ones that are absent, then removes the parent key
    // too once it has no subkeys left.
    static HRESULT remove(REFCLSID clsid, const char16_t* what, ULONG n, CATID ids[]) {
        if (n && !ids) return E_INVALIDARG;
        std::u16string base = u"CLSID\\" + host::win::format_guid(clsid) + u"\\" + what;
        for (ULONG i = 0; i < n; ++i) RegDeleteKeyW(HKEY_CLASSES_ROOT, (base + u"\\" + host::win::format_guid(ids[i])).c_str());
        HKEY k;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, base.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
            DWORD subkeys = 0;
            RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            // Closed before the deletion below, which works by path and not through this handle.
            RegCloseKey(k);
            if (subkeys == 0) RegDeleteKeyW(HKEY_CLASSES_ROOT, base.c_str());
        }
        return S_OK;
    }
};

// A class object for the built-in classes (no aggregation). `Fresh`: the maker makes a
// new object with one reference (or null) per instance instead of handing out a shared one.
template <typename Make, bool Fresh = false>
class BuiltinFactory final : public IClassFactory {
public:
    explicit BuiltinFactory(Make make) : make_(make) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }
    // Makes or fetches an object through make_ and asks it for riid. A null from the maker becomes
    // E_FAIL, and *ppv is null on the failures detected here.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IUnknown* object = make_();
        if (!object) return E_FAIL;
        const HRESULT hr = object->QueryInterface(riid, ppv);
        // Drops the maker's reference, leaving the caller's; if QueryInterface failed, this
        // destroys the new object. A shared object came without an extra reference, so releasing
        // it would be one too many.
        if constexpr (Fresh) object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Make make_;
    // Starts at 0; builtin takes the first reference.
    RefCount refs_{0};
};

// Fresh comes first so that callers can name it and still let Make, a lambda type, be deduced.
template <bool Fresh = false, typename Make>
HRESULT builtin(Make make, REFIID riid, void** ppv) {
    auto* f = new BuiltinFactory<Make, Fresh>(make);
    // Holds the factory during QueryInterface; if riid is refused, the Release below brings the
    // count to 0 and frees it.
    f->AddRef();
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

}  // namespace

// Finds the class object for a built-in class id. Each call makes a new factory, but the interface
// table and the categories manager behind it are single objects, created on first use, while
// documents and network list managers are made anew per instance.
HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv) {
    if (clsid == CLSID_StdGlobalInterfaceTable) {
        // Initialised once even with several threads calling, and never deleted. Being static, it
        // can be used by the lambda without a capture.
        static GlobalInterfaceTable* git = new GlobalInterfaceTable();
        return builtin([] { return static_cast<IUnknown*>(git); }, riid, ppv);
    }
    if (clsid == CLSID_StdComponentCategoriesMgr) {
        static CategoriesManager* cats = new CategoriesManager();
        // Goes through ICatRegister because a direct cast to IUnknown would be ambiguous between
        // the two bases.
        return builtin([] { return static_cast<IUnknown*>(static_cast<ICatRegister*>(cats)); }, riid, ppv);
    }
    if (clsid == CLSID_DOMDocument30 || clsid == CLSID_DOMDocument60 || clsid == CLSID_DOMDocument) {
        return builtin<true>([] { return static_cast<IUnknown*>(new_xml_document()); }, riid, ppv);
    }
    if (clsid == CLSID_NetworkListManager) {
        return builtin<true>([] { return static_cast<IUnknown*>(host::os::new_network_list_manager()); }, riid, ppv);
    }
    return REGDB_E_CLASSNOTREG;
}

}  // namespace host::com::detail

// Returns the inner object rather than the IMarshal side, as aggregation requires: the outer
// object keeps this pointer and queries it for IMarshal. The initial count of 1 is the caller's
// reference. A null punkOuter gives a standalone object.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* punkOuter, IUnknown** ppunkMarshal) {
    if (!ppunkMarshal) return E_INVALIDARG;
    auto* ftm = new host::com::detail::FreeThreadedMarshaler(punkOuter);
    *ppunkMarshal = &ftm->inner;
    return S_OK;
}

// Copies the initial bytes, so the caller may free its buffer at once. A null pInit or a zero
// cbInit gives an empty stream, and the returned stream carries one reference for the caller.
IStream* SHCreateMemStream(const BYTE* pInit, UINT cbInit) {
    std::vector<BYTE> data;
    if (pInit && cbInit) data.assign(pInit, pInit + cbInit);
    return new host::com::detail::MemoryStream(std::move(data));
}
