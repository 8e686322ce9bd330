// The Qrc stand-in: one control object per caller speaking our JSON protocol over HTTPS
// (host/http) to the server named by option 6. Pushed changes come from a poll on a
// thread of the control object's own, at option 7's interval; Stop (and the last
// Release) wakes it and joins it, so no reporter is called after Stop returns.
#include "communicator/enterprise/qrc/qrc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <map>
#include <vector>

#include "host/http/winhttp.h"
#include "communicator/enterprise/qrc/reader.h"
#include "host/text/utf.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/values.h"

namespace {

using Rvn::RvnComplexItem;
using Rvn::RvnItem;

// Guards g_anchor, which all control objects of the process share. Start takes it while holding
// its own lock_, so code holding this one must not go on to take a control's lock_.
std::mutex g_anchor_lock;
std::string g_anchor;  // PEM; empty: the system's store

// ---- attributes between the wire and the reputation libraries' values ----

bool ToWire(const RvnItem& item, qrc::Attribute& a) {
    const RvnComplexItem& v = item.value;
    if (!v.has_value) return false;
    a.id = item.id;
    a.type = v.type;
    switch (v.type) {
        case Rvn::ATTR_TYPE_INT32:
        case Rvn::ATTR_TYPE_INT64:
        case Rvn::ATTR_TYPE_UINT32:
        case Rvn::ATTR_TYPE_UINT64: a.number = v.scalar; return true;
        case Rvn::ATTR_TYPE_WSTRING: {
            const auto* text = static_cast<const char16_t*>(v.payload_bytes());
            // The length counts bytes, so it is halved to get UTF-16 units. The cut at the first
            // zero also drops a counted terminator: "ab" with its terminator is 6 bytes, 3 units,
            // and goes out as "ab".
            const std::size_t units = text ? v.length / 2 : 0;
            std::u16string_view view(text ? text : u"", units);
            view = view.substr(0, view.find(u'\0'));
            a.text = host::text::to_utf8(view);
            return true;
        }
        case Rvn::ATTR_TYPE_CSTRING: {
            const auto* text = static_cast<const char*>(v.payload_bytes());
            std::string_view view(text ? text : "", text ? v.length : 0);
            a.text = std::string(view.substr(0, view.find('\0')));
            return true;
        }
        case Rvn::ATTR_TYPE_BUFFER: {
            const auto* bytes = static_cast<const char*>(v.payload_bytes());
            // Unlike the two text types, a buffer keeps its zero bytes and its full length.
            a.text.assign(bytes ? bytes : "", bytes ? v.length : 0);
            return true;
        }
        case Rvn::ATTR_TYPE_INT32_LIST: {
            const auto* list = static_cast<const std::int32_t*>(v.payload_bytes());
            // Four bytes make one element and an incomplete last one is left out: 10 bytes give 2
            // numbers.
            if (list) a.list.assign(list, list + v.length / 4);
            return true;
        }
        default: return false;
    }
}

// Items that cannot be sent are left out, so the result may be shorter than count. A null items
// pointer gives an empty list whatever count says; callers that want this refused check it first.
std::vector<qrc::Attribute> ToWire(const RvnItem* items, std::uint64_t count) {
    std::vector<qrc::Attribute> out;
    for (std::uint64_t i = 0; items && i < count; ++i) {
        qrc::Attribute a;
        if (ToWire(items[i], a)) out.push_back(std::move(a));
    }
    return out;
}

// The way back from ToWire, which sends v.type unchanged. The numbers matched here must therefore
// stay in step with the types ToWire accepts, and a new type needs a case in both.
RvnItem FromWire(const qrc::Attribute& a) {
    RvnItem item;
    item.id = a.id;
    RvnComplexItem& v = item.value;
    switch (a.type) {
        // Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1.
        case 2: v.set_int32(static_cast<std::int32_t>(static_cast<std::uint32_t>(a.number))); break;
        case 3: v.set_int64(static_cast<std::int64_t>(a.number)); break;
        case 4: v.set_uint32(static_cast<std::uint32_t>(a.number)); break;
        case 5: v.set_uint64(a.number); break;
        // Both text types are passed on as C strings and so end at the first zero character. The
        // buffer and the list below go with an explicit size instead.
        case 6: v.set_wstring(host::text::to_utf16(a.text).c_str()); break;
        case 7: v.set_string(a.text.c_str()); break;
        case 8: v.set_payload(a.text.data(), a.text.size(), Rvn::ATTR_TYPE_BUFFER); break;
        case 9: v.set_payload(a.list.data(), a.list.size() * 4, Rvn::ATTR_TYPE_INT32_LIST); break;
        // An unknown type still yields an item, with its id and a default value, so the list
        // version returns as many items as it was given.
        default: break;
    }
    return item;
}

std::vector<RvnItem> FromWire(const std::vector<qrc::Attribute>& attributes) {
    std::vector<RvnItem> out;
    out.reserve(attributes.size());
    for (const qrc::Attribute& a : attributes) out.push_back(FromWire(a));
    return out;
}

// The first item with the id wins when there are duplicates. An id that is not in the list gives a
// default value rather than an error.
RvnComplexItem Find(const std::vector<RvnItem>& items, std::uint32_t id) {
    for (const RvnItem& i : items)
        if (i.id == id) return i.value;
    return RvnComplexItem();
}

// ---- the objects handed out ----

template <class Base>
class Counted : public Base {
public:
    // The count starts at 1, so whoever creates an object already owns a reference and gives it
    // back with Release, without an AddRef of its own.
    std::uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    std::uint32_t Release() override {
        // The result comes from the atomic subtraction itself. Reading refs_ again could show
        // another thread's change, and after the delete below the member no longer exists.
        const std::uint32_t left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    virtual ~Counted() = default;

private:
    std::atomic<std::uint32_t> refs_{1};
};

// Holds the attributes of one request in wire form. Fill converts them at once, so the caller's
// items are not needed afterwards, and Lookup and Report refuse a query that has not been filled.
class Query final : public Counted<Qrc_Query> {
public:
    explicit Query(std::uint32_t type) : type_(type) {}
    void Reserved3() override {}
    void Reserved4() override {}
    void Reserved5() override {}
    void Reserved6() override {}
    void Reserved7() override {}
    bool Fill(const Rvn::ZtkLookupRequest* item, const QrcAttributeList* attributes) override {
        // Exactly one of the two sources must be given: both or neither is refused. A refused Fill
        // leaves the attributes of an earlier one in place, and a successful one replaces them.
        if ((item == nullptr) == (attributes == nullptr)) return false;
        if (item) {
            if (item->count && !item->items) return false;
            attributes_ = ToWire(item->items, item->count);
        } else {
            if (attributes->count && !attributes->items) return false;
            attributes_ = ToWire(attributes->items, attributes->count);
        }
        filled_ = true;
        return true;
    }
    bool filled() const { return filled_; }
    std::uint32_t type() const { return type_; }
    const std::vector<qrc::Attribute>& attributes() const { return attributes_; }

private:
    std::uint32_t type_;
    bool filled_ = false;
    std::vector<qrc::Attribute> attributes_;
};

class Answer final : public Counted<Qrc_Answer> {
public:
    explicit Answer(std::vector<RvnItem> items) : items_(std::move(items)) {}
    void Reserved3() override {}
    void Reserved4() override {}
    RvnComplexItem GetAttribute(std::uint32_t id) override { return Find(items_, id); }
    bool CopyAttributes(Rvn::ZtkLookupRequest* item) override {
        if (!item) return false;
        // The new block is made before the old answer is released, so when no block can be had the
        // caller's item stays as it was. On success the block belongs to the item.
        RvnItem* block = Rvn::ComplexItemArray::copy_of(items_.data(), items_.size());
        if (!block) return false;
        Rvn::ComplexItemArray::release(item->answer);
        item->answer = block;
        item->answer_count = static_cast<std::uint32_t>(items_.size());
        return true;
    }

private:
    std::vector<RvnItem> items_;
};

// One page of reputation changes, converted once when it is made and constant from then on.
class Page final : public Counted<Qrc_ChangePage> {
public:
    Page(const qrc::ChangesAnswer& a)
        : files_(FromWire(a.files)), certificates_(FromWire(a.certificates)), time_(a.time), more_(a.more) {}
    QrcAttributeList Changes(std::uint32_t kind) override {
        // Kind 1 gives the files and kind 8 the certificates. Any other kind gives the empty none_
        // list. The returned pointer leads into this page's own vectors, so the caller must hold
        // the page while it reads the items.
        const std::vector<RvnItem>& list = kind == 1 ? files_ : kind == 8 ? certificates_ : none_;
        return QrcAttributeList{list.size(), list.data()};
    }
    std::uint64_t Time() override { return time_; }
    bool MorePending() override { return more_; }
    // Counts both lists together: 3 files and 2 certificates give 5, whichever kind the caller is
    // going through.
    std::uint32_t Count() override { return static_cast<std::uint32_t>(files_.size() + certificates_.size()); }

private:
    std::vector<RvnItem> files_, certificates_, none_;
    std::uint64_t time_;
    bool more_;
};

class Object final : public Counted<Qrc_Object> {
public:
    explicit Object(const qrc::Object& o) : fields_(o.fields), items_(FromWire(o.attributes)) {}
    // Names arrive as UTF-16 and the map's keys are UTF-8, hence the conversion before the search.
    // A null or unknown name gives a default value.
    RvnComplexItem GetField(const char16_t* name) override {
        RvnComplexItem v;
        if (!name) return v;
        auto it = fields_.find(host::text::to_utf8(name));
        if (it != fields_.end()) v.set_string(it->second.c_str());
        return v;
    }
    void Reserved4() override {}
    RvnComplexItem GetAttribute(std::uint32_t id) override { return Find(items_, id); }
    bool CopyAttributes(Rvn::ComplexItemArray* out) override {
        if (!out) return false;
        RvnItem* block = Rvn::ComplexItemArray::copy_of(items_.data(), items_.size());
        if (!block) return false;
        // Cleared after the copy has succeeded, so a failure leaves the caller's array untouched.
        out->clear();
        out->items = block;
        out->count = items_.size();
        return true;
    }

private:
    std::map<std::string, std::string> fields_;
    std::vector<RvnItem> items_;
};

// A closing guard of WinHTTP handles.
struct Handle {
    HINTERNET h = nullptr;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

// ---- the control object ----

class Control final : public Counted<Qrc_Control> {
public:
    // Stop may report a last change of state to 0, so a connection state reporter that is still
    // set must outlive the control, or be taken out with a null pointer before the last Release.
    ~Control() override { Stop(4); }

    std::uint32_t Start(std::uint32_t) override {
        std::lock_guard lock(lock_);
        // Starting a running control changes nothing. A non-null session_ is what marks it as
        // started, and Post relies on the same test.
        if (session_) return kQrcOk;
        if (server_.empty()) return kQrcNotConfigured;
        HINTERNET session = WinHttpOpen(u"Qrc/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session) return kQrcUnreachable;
        ApplyTimeouts(session);
        {
            std::lock_guard anchor(g_anchor_lock);
            // The anchor is read here alone, so a new one counts from the next start. If it cannot
            // be set the start fails, rather than going on with the system's store.
            if (!g_anchor.empty() &&
                !WinHttpSetOption(session, HALVO_WINHTTP_OPTION_TRUST_ANCHOR, g_anchor.data(),
                                  static_cast<DWORD>(g_anchor.size()))) {
                WinHttpCloseHandle(session);
                return kQrcUnreachable;
            }
        }
        session_ = session;
        stopping_ = false;
        // Poll begins by taking lock_, which is held until Start returns, so the first poll finds
        // session_ in place. That poll goes out at once, before any interval has passed.
        poller_ = std::thread([this] { Poll(); });
        return kQrcOk;
    }

    void Stop(std::uint32_t) override {
        std::thread poller;
        HINTERNET session = nullptr;
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            // The thread and the session are moved out under the lock and dealt with after it.
            // Joining with lock_ held would hang, because the poll needs the lock to see stopping_
            // and end. A second Stop finds both empty and has nothing to close or join.
            poller = std::move(poller_);
            session = std::exchange(session_, nullptr);
            // A poll waiting on the server ends now rather than at its time-out.
            for (HINTERNET request : in_flight_) WinHttpCloseHandle(request);
            in_flight_.clear();
        }
        wake_.notify_all();
        if (poller.joinable()) {
            // Stopped from a reporter: the poll ends by itself after the call.
            if (poller.get_id() == std::this_thread::get_id())
                poller.detach();
            else
                poller.join();
        }
        // Exchanges still running hold their own connection handles.
        if (session) WinHttpCloseHandle(session);
        SetState(0);
    }

    // The type behind value depends on the kind: 4 bytes for times, four 32-bit numbers for the
    // groups, a QrcEndpoint, or zero-terminated UTF-16 text for the server. Numbers and structures
    // are taken with memcpy, so the pointer need not be aligned.
    std::uint32_t SetOption(std::uint32_t kind, const void* value) override {
        if (!value) return kQrcBadArgument;
        std::lock_guard lock(lock_);
        switch (kind) {
            case kQrcOptionReceiveTimeout:
            case kQrcOptionConnectTimeout:
            case kQrcOptionSendTimeout: {
                std::uint32_t ms;
                std::memcpy(&ms, value, 4);
                (kind == kQrcOptionReceiveTimeout ? receive_ms_ : kind == kQrcOptionConnectTimeout ? connect_ms_ : send_ms_) = ms;
                if (session_) ApplyTimeouts(session_);  // a running session takes them at once
                return kQrcOk;
            }
            case kQrcOptionGroups: std::memcpy(groups_, value, sizeof groups_); return kQrcOk;
            case kQrcOptionEndpoint: {
                QrcEndpoint e;
                std::memcpy(&e, value, sizeof e);
                // Post copies the endpoint and the server name for each request, so a change while
                // running counts from the next request, without a restart.
                endpoint_ = e;
                return kQrcOk;
            }
            case kQrcOptionServer: {
                const auto* text = static_cast<const char16_t*>(value);
                std::u16string server(text);
                // The name must be a bare host: blanks, control characters and the marks of a
                // path, user, query, fragment or escape are refused. "host/x" fails on its slash,
                // and the name set before stays in force.
                const bool bad = std::any_of(server.begin(), server.end(), [](char16_t c) {
                    return c <= u' ' || std::u16string_view(u"/\\@?#%").find(c) != std::u16string_view::npos;
                });
                if (server.empty() || server.size() > 253 || bad) return kQrcBadArgument;
                server_ = std::move(server);
                return kQrcOk;
            }
            case kQrcOptionPollInterval: {
                std::uint32_t ms;
                std::memcpy(&ms, value, 4);
                // An interval of 0 would make the wait in Poll end at once, and the server would
                // be polled without a pause.
                if (ms == 0) return kQrcBadArgument;
                poll_ms_ = ms;
                wake_.notify_all();
                return kQrcOk;
            }
            default: return kQrcBadArgument;
        }
    }

    void Reserved6() override {}

    // Called with lock_ held. Larger values than WinHTTP takes mean "as long as it can".
    void ApplyTimeouts(HINTERNET session) {
        // Without the limit, 0xFFFFFFFF would become -1 in the cast to int; with it, it becomes
        // 2147483647.
        auto ms = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 0x7FFFFFFF)); };
        // WinHTTP times name resolution and connecting separately and the connect value serves for
        // both, so the two steps together may take twice connect_ms_.
        WinHttpSetTimeouts(session, ms(connect_ms_), ms(connect_ms_), ms(send_ms_), ms(receive_ms_));
    }
    // 1 after an exchange the server answered with 200, 0 at first, after a failed exchange and
    // after Stop. The value is atomic, so it is read without lock_.
    std::uint32_t ConnectionState() override { return state_.load(); }

    // The caller owns the one reference. The result is null when memory runs out.
    Qrc_Query* CreateQuery(std::uint32_t request_type) override { return new (std::nothrow) Query(request_type); }

    std::uint32_t Lookup(std::uint32_t request_type, Qrc_Query* query, Qrc_Answer** answer, std::uint32_t) override {
        // Cleared first, so that each failure after this leaves the caller a null pointer and not
        // an old one.
        if (answer) *answer = nullptr;
        // The cast is unchecked, so the query must be one made by CreateQuery.
        auto* q = static_cast<Query*>(query);
        if (!q || !answer || !q->filled()) return kQrcBadArgument;
        std::string reply;
        const std::string body = "{\"type\":" + std::to_string(request_type) +
                                 ",\"attributes\":" + qrc::WriteAttributes(q->attributes()) + "}";
        // 0 means success, so a non-zero code from Post goes straight to the caller. A non-zero
        // code inside a readable answer is handed on in the same way further down.
        if (const std::uint32_t c = Post(u"/qrc/v1/lookup", body, reply)) return c;
        qrc::LookupAnswer a;
        std::string error;
        if (!qrc::ReadLookupAnswer(reply, a, error)) return Bad(error);
        if (a.code != 0) return a.code;
        *answer = new (std::nothrow) Answer(FromWire(a.attributes));
        return *answer ? kQrcOk : kQrcBadReply;
    }

    void Reserved10() override {}

    std::uint32_t GetReputationChanges(std::uint64_t since, Qrc_ChangePage** page, std::uint32_t page_size,
                                       bool resume) override {
        if (!page) return kQrcBadArgument;
        *page = nullptr;
        std::string cursor;
        {
            std::lock_guard lock(lock_);
            // The saved cursor is used only when the caller resumes from the same since. After a
            // page for 500 with more to come, a resumed call for 500 continues it, while one for
            // 600, or one without resume, sends an empty cursor. There is one cursor per control,
            // so two walks at the same time would overwrite each other's.
            if (resume && since == cursor_since_) cursor = cursor_;
        }
        std::string reply;
        const std::string body = "{\"since\":" + std::to_string(since) + ",\"pageSize\":" + std::to_string(page_size) +
                                 ",\"cursor\":\"" + cursor + "\"}";
        if (const std::uint32_t c = Post(u"/qrc/v1/changes", body, reply)) return c;
        qrc::ChangesAnswer a;
        std::string error;
        if (!qrc::ReadChangesAnswer(reply, a, error)) return Bad(error);
        if (a.code != 0) return a.code;
        // The cursor is the server's opaque text: only characters that need no escaping.
        if (a.cursor.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:") !=
            std::string::npos)
            return Bad("bad cursor");
        {
            std::lock_guard lock(lock_);
            cursor_since_ = since;
            // The last page clears the cursor, so a resumed call after it sends an empty one.
            cursor_ = a.more ? a.cursor : std::string();
        }
        *page = new (std::nothrow) Page(a);
        return *page ? kQrcOk : kQrcBadReply;
    }

    std::uint32_t Report(std::uint32_t, std::uint32_t request_type, Qrc_Query* query, std::uint32_t) override {
        auto* q = static_cast<Query*>(query);
        if (!q || !q->filled()) return kQrcBadArgument;
        return Status(u"/qrc/v1/report", "{\"type\":" + std::to_string(request_type) +
                                              ",\"attributes\":" + qrc::WriteAttributes(q->attributes()) + "}");
    }

    std::uint32_t Send(const QrcAttributeList* attributes, std::uint32_t) override {
        if (!attributes || (attributes->count && !attributes->items)) return kQrcBadArgument;
        return Status(u"/qrc/v1/send",
                      "{\"attributes\":" + qrc::WriteAttributes(ToWire(attributes->items, attributes->count)) + "}");
    }

    void Reserved14() override {}
    void Reserved15() override {}
    void Reserved16() override {}
    // The control keeps the bare pointer and takes no reference; null switches reporting off. A
    // call that picked up the old reporter may still be running when this returns, so the old one
    // must not be destroyed on the strength of this call alone. The same holds for the two setters
    // below.
    void SetLogReporter(Qrx_LogMessageReporter* r) override {
        std::lock_guard lock(lock_);
        log_ = r;
    }
    void SetConnectionStateReporter(Qrx_ConnectionStateReporter* r) override {
        std::lock_guard lock(lock_);
        state_reporter_ = r;
    }
    void SetReputationChangeReporter(Qrx_ReputationChangeReporter* r) override {
        {
            std::lock_guard lock(lock_);
            change_reporter_ = r;
        }
        wake_.notify_all();  // changes held back for want of a reporter go now
    }

private:
    // Logs the reason and returns the code, so that callers can leave with a single return
    // statement.
    std::uint32_t Bad(const std::string& why) {
        Log(1, u"unreadable answer: " + host::text::to_utf16(why));
        return kQrcBadReply;
    }

    void Log(std::uint32_t level, const std::u16string& text) {
        Qrx_LogMessageReporter* log;
        {
            std::lock_guard lock(lock_);
            // The pointer is copied under the lock and used after it, since a reporter that called
            // the control with lock_ held would block itself.
            log = log_;
        }
        if (log) log->OnLogMessage(level, text.c_str());
    }

    void SetState(std::uint32_t state) {
        // The exchange sets the new state and yields the old one in a single step, so of several
        // threads reporting the same state one sees the change and tells the reporter. A row of
        // successful requests gives one call.
        const std::uint32_t old = state_.exchange(state);
        if (old == state) return;
        Qrx_ConnectionStateReporter* r;
        {
            std::lock_guard lock(lock_);
            r = state_reporter_;
        }
        if (r) r->OnConnectionStateChange(old, state);
    }

    // Shared by Report and Send, whose answers carry nothing but a code. The result is a control
    // code when the exchange fails or the answer cannot be read, and the server's own code
    // otherwise.
    std::uint32_t Status(const char16_t* path, const std::string& body) {
        std::string reply;
        if (const std::uint32_t c = Post(path, body, reply)) return c;
        qrc::StatusAnswer a;
        std::string error;
        if (!qrc::ReadStatusAnswer(reply, a, error)) return Bad(error);
        return a.code;
    }

    // One POST; 0 with the answer's body, or a control code.
    std::uint32_t Post(const char16_t* path, const std::string& body, std::string& reply) {
        HINTERNET session;
        std::u16string server;
        QrcEndpoint endpoint;
        {
            std::lock_guard lock(lock_);
            if (!session_) return kQrcNotStarted;
            session = session_;
            server = server_;
            endpoint = endpoint_;
        }
        const INTERNET_PORT first = endpoint.port ? endpoint.port : INTERNET_DEFAULT_HTTPS_PORT;
        DWORD error = Exchange(session, server, first, endpoint.keep_alive != 0, path, body, reply);
        // The second port is tried only when no connection could be made. After a time-out the
        // server may already have acted on the request, so it is not sent again.
        if (error == ERROR_WINHTTP_CANNOT_CONNECT && endpoint.second_port)
            error = Exchange(session, server, endpoint.second_port, endpoint.keep_alive != 0, path, body, reply);
        {
            std::lock_guard lock(lock_);
            // Stop ends a running request by closing its handle, which shows up here as an error.
            // It is returned as not started, without a log line or a change of state.
            if (stopping_ && error != 0) return kQrcNotStarted;
        }
        if (error == 0) {
            SetState(1);
            return kQrcOk;
        }
        // The server was reached, so the connection state stays as it is.
        if (error == 0xFFFFFFFF) return kQrcBadReply;  // answered, but not with 200
        Log(1, u"exchange failed: " + host::text::to_utf16(std::to_string(error)));
        SetState(0);
        return error == ERROR_WINHTTP_TIMEOUT ? kQrcTimedOut : kQrcUnreachable;
    }

    // The WinHTTP error of one exchange, 0 when the server answered 200, all ones for
    // another status.
    DWORD Exchange(HINTERNET session, const std::u16string& server, INTERNET_PORT port, bool keep_alive,
                          const char16_t* path, const std::string& body, std::string& reply) {
        reply.clear();
        Handle connection{WinHttpConnect(session, server.c_str(), port, 0)};
        if (!connection.h) return GetLastError();
        Handle request{WinHttpOpenRequest(connection.h, u"POST", path, nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
        if (!request.h) return GetLastError();
        struct InFlight {
            Control& self;
            HINTERNET h;
            ~InFlight() {
                std::lock_guard lock(self.lock_);
                self.in_flight_.erase(h);
            }
        };
        {
            std::lock_guard lock(lock_);
            // Checked under the same lock that adds the request to the set. A request is therefore
            // either seen and closed by Stop or not sent at all.
            if (stopping_) return ERROR_WINHTTP_OPERATION_CANCELLED;
            in_flight_.insert(request.h);
        }
        // Declared after request, so it is destroyed first: the handle leaves the set before
        // request closes it, and Stop does not find a handle that has already been given up.
        InFlight in_flight{*this, request.h};
        if (!keep_alive) {
            DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
            WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
        }
        static const char16_t kHeaders[] = u"Content-Type: application/json\r\n";
        // The header length leaves out the terminating zero: the array has 33 characters, of which
        // 32 are sent. The whole body goes with this call, so its size is also the total size.
        if (!WinHttpSendRequest(request.h, kHeaders, static_cast<DWORD>(std::size(kHeaders) - 1),
                                const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                                static_cast<DWORD>(body.size()), 0) ||
            !WinHttpReceiveResponse(request.h, nullptr))
            return GetLastError();
        DWORD status = 0, size = sizeof status;
        if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return GetLastError();
        for (;;) {
            char buffer[16384];
            DWORD read = 0;
            if (!WinHttpReadData(request.h, buffer, sizeof buffer, &read)) return GetLastError();
            if (read == 0) break;
            // Tested before appending, so reply does not grow past the limit. Post turns this
            // error into kQrcUnreachable and sets the state to 0.
            if (reply.size() + read > qrc::kMaxAnswerBytes) return ERROR_NOT_ENOUGH_MEMORY;
            reply.append(buffer, read);
        }
        // The body is read to its end whatever the status, and only here does the status decide.
        return status == 200 ? 0 : 0xFFFFFFFF;
    }

    void Poll() {
        std::unique_lock lock(lock_);
        while (!stopping_) {
            lock.unlock();
            // A reporter may drop the last reference of its owner, and with it ours: the
            // poll holds one of its own, and ends without touching anything when it was the last.
            AddRef();
            PollOnce();
            if (Release() == 0) return;
            lock.lock();
            const auto interval = std::chrono::milliseconds(poll_ms_);
            // stopping_ is tested with the lock held, so a Stop that came between the poll and
            // this wait is noticed at once instead of after a whole interval.
            wake_.wait_for(lock, interval, [&] { return stopping_ || (held_back_ && change_reporter_); });
        }
    }

    void PollOnce() {
        std::string body;
        {
            std::lock_guard lock(lock_);
            // The first poll of a new control with no groups set sends
            // {"after":0,"groups":[0,0,0,0]}. Later ones name the seq of the last answer that was
            // accepted.
            body = "{\"after\":" + std::to_string(seq_) + ",\"groups\":[" + std::to_string(groups_[0]) + "," +
                   std::to_string(groups_[1]) + "," + std::to_string(groups_[2]) + "," + std::to_string(groups_[3]) +
                   "]}";
        }
        std::string reply;
        if (Post(u"/qrc/v1/poll", body, reply) != kQrcOk) return;
        qrc::PollAnswer a;
        std::string error;
        if (!qrc::ReadPollAnswer(reply, a, error)) {
            Bad(error);
            return;
        }
        if (a.code != 0) return;
        Qrx_ReputationChangeReporter* r;
        {
            std::lock_guard lock(lock_);
            r = change_reporter_;
            // Without a reporter the changes are asked for again once one is set.
            held_back_ = !r && !a.changes.empty();
            if (held_back_) return;
            seq_ = a.seq;
        }
        for (const qrc::Change& c : a.changes) {
            {
                // Asked again before every change, because the reporter itself may have called
                // Stop during the previous one. The remaining changes are then not delivered.
                std::lock_guard lock(lock_);
                if (stopping_) return;
            }
            Object* changed = new Object(c.changed);
            Object* first = new Object(c.first);
            Object* second = new Object(c.second);
            r->OnReputationChange(c.kind, changed, second, first);
            // Gives up the reference each object was created with. A reporter that wants to keep
            // one after the call must AddRef it during the call.
            changed->Release();
            first->Release();
            second->Release();
        }
    }

    std::mutex lock_;
    // Used with lock_. It cuts short the wait between polls for Stop and for a newly set change
    // reporter.
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread poller_;
    HINTERNET session_ = nullptr;
    std::set<HINTERNET> in_flight_;  // requests running now, closed by Stop
    std::atomic<std::uint32_t> state_{0};

    std::u16string server_;
    QrcEndpoint endpoint_{0, 0, 1};
    // Milliseconds: 30 seconds to receive, 10 to connect and 30 to send, unless options change
    // them.
    std::uint32_t receive_ms_ = 30000, connect_ms_ = 10000, send_ms_ = 30000;
    std::uint32_t groups_[4] = {};
    // Also milliseconds, so the default is five minutes between polls.
    std::uint32_t poll_ms_ = 300000;
    std::uint64_t seq_ = 0;
    bool held_back_ = false;  // the last poll's changes found no reporter
    std::uint64_t cursor_since_ = 0;
    std::string cursor_;

    Qrx_LogMessageReporter* log_ = nullptr;
    Qrx_ConnectionStateReporter* state_reporter_ = nullptr;
    Qrx_ReputationChangeReporter* change_reporter_ = nullptr;
};

}  // namespace

// Returns 0 and a control with one reference that the caller must release, or -1 with the reason
// in the last error. The control is not running yet: a server has to be set with SetOption before
// Start succeeds.
extern "C" __attribute__((visibility("default"))) int GetQrc_Control(Qrc_Control** control) {
    if (!control) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    *control = new (std::nothrow) Control();
    if (!*control) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return 0;
}

// Copies the text, so the caller may free it afterwards. A null pointer or a length of 0 empties
// the anchor, which brings back the system's store. Sessions already running keep what they were
// started with.
extern "C" __attribute__((visibility("default"))) void QrcSetTrustAnchor(const char* pem, std::uint32_t length) {
    std::lock_guard lock(g_anchor_lock);
    g_anchor.assign(pem && length ? pem : "", pem ? length : 0);
}
