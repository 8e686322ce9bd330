// The enterprise reputation server's client library Qrc ("Qrc.dll", libQrc.so): its
// exported entry and its objects, in the slot order the enterprise back-end binds (each
// table numbered from 1: AddRef is slot 1). The attribute types belong to the reputation
// libraries that load it; here they are only named. Typed values cross by value
// (`Rvn::RvnComplexItem`, payloads from the shared allocator); lists the library hands out
// are allocator blocks the receiver releases.
#pragma once

#include <cstdint>

namespace Rvn {
struct RvnComplexItem;
struct RvnItem;
struct ComplexItemArray;
struct ZtkLookupRequest;
}  // namespace Rvn

// Control codes.
inline constexpr std::uint32_t kQrcOk = 0;
inline constexpr std::uint32_t kQrcNotStarted = 2;    // no start, or stopped
inline constexpr std::uint32_t kQrcNotFound = 3;      // the server has no answer
inline constexpr std::uint32_t kQrcNotConfigured = 4; // no server named (option 6)
inline constexpr std::uint32_t kQrcUnreachable = 5;   // the exchange failed (transport)
inline constexpr std::uint32_t kQrcBadArgument = 6;
inline constexpr std::uint32_t kQrcTimedOut = 7;      // the server did not answer in time
inline constexpr std::uint32_t kQrcBadReply = 8;      // an answer we cannot read

// Option kinds (SetOption): the value each points at.
inline constexpr std::uint32_t kQrcOptionReceiveTimeout = 1;  // u32 ms
inline constexpr std::uint32_t kQrcOptionConnectTimeout = 2;  // u32 ms
inline constexpr std::uint32_t kQrcOptionSendTimeout = 3;     // u32 ms
inline constexpr std::uint32_t kQrcOptionGroups = 4;          // 4 x u32: policy groups of the pushed changes
inline constexpr std::uint32_t kQrcOptionEndpoint = 5;        // QrcEndpoint
inline constexpr std::uint32_t kQrcOptionServer = 6;          // const char16_t*: host name or address
inline constexpr std::uint32_t kQrcOptionPollInterval = 7;    // u32 ms between polls for pushed changes

#pragma pack(push, 1)
// Option 5: the HTTPS port (0: 443), a second port tried when the first refuses (0: none),
// and whether connections are kept between exchanges.
struct QrcEndpoint {
    std::uint16_t port;
    std::uint16_t second_port;
    std::uint8_t keep_alive;
};
#pragma pack(pop)
static_assert(sizeof(QrcEndpoint) == 5);

// An attribute list handed to the library for one call: {count; items}.
struct QrcAttributeList {
    std::uint64_t count;
    const Rvn::RvnItem* items;
};
static_assert(sizeof(QrcAttributeList) == 16);

class Qrc_Query {
public:
    virtual std::uint32_t AddRef() = 0;   // 1
    virtual std::uint32_t Release() = 0;  // 2
    virtual void Reserved3() = 0;
    virtual void Reserved4() = 0;
    virtual void Reserved5() = 0;
    virtual void Reserved6() = 0;
    virtual void Reserved7() = 0;
    // 8: the request item of a lookup, or the attribute list of a report (the other null).
    virtual bool Fill(const Rvn::ZtkLookupRequest* item, const QrcAttributeList* attributes) = 0;

protected:
    ~Qrc_Query() = default;
};

class Qrc_Answer {
public:
    virtual std::uint32_t AddRef() = 0;   // 1
    virtual std::uint32_t Release() = 0;  // 2
    virtual void Reserved3() = 0;
    virtual void Reserved4() = 0;
    // 5: a copy of the attribute; an empty value (has_value 0) when it is not there.
    virtual Rvn::RvnComplexItem GetAttribute(std::uint32_t id) = 0;
    // 6: a copy of every attribute as the item's answer block (the item's holder
    // releases it); false when memory is short (the item is left unchanged).
    virtual bool CopyAttributes(Rvn::ZtkLookupRequest* item) = 0;

protected:
    ~Qrc_Answer() = default;
};

class Qrc_ChangePage {
public:
    virtual std::uint32_t AddRef() = 0;   // 1
    virtual std::uint32_t Release() = 0;  // 2
    // 3: the changes of a kind (1 files, 8 certificates), each a hash entry; the page owns
    // them.
    virtual QrcAttributeList Changes(std::uint32_t kind) = 0;
    virtual std::uint64_t Time() = 0;        // 4
    virtual bool MorePending() = 0;          // 5
    virtual std::uint32_t Count() = 0;       // 6

protected:
    ~Qrc_ChangePage() = default;
};

// A changed object or one of its companions, as the change reporter gets them.
class Qrc_Object {
public:
    virtual std::uint32_t AddRef() = 0;   // 1
    virtual std::uint32_t Release() = 0;  // 2
    // 3: a named field as narrow text; empty when absent.
    virtual Rvn::RvnComplexItem GetField(const char16_t* name) = 0;
    virtual void Reserved4() = 0;
    virtual Rvn::RvnComplexItem GetAttribute(std::uint32_t id) = 0;  // 5
    // 6: a copy of every attribute into `out` (replacing what it held); false when memory
    // is short.
    virtual bool CopyAttributes(Rvn::ComplexItemArray* out) = 0;

protected:
    ~Qrc_Object() = default;
};

class Qrc_Control {
public:
    class Qrx_LogMessageReporter {
    public:
        virtual void OnLogMessage(std::uint32_t level, const char16_t* text) = 0;

    protected:
        ~Qrx_LogMessageReporter() = default;
    };
    class Qrx_ConnectionStateReporter {
    public:
        // 1 connected, 0 not.
        virtual void OnConnectionStateChange(std::uint32_t old_state, std::uint32_t new_state) = 0;

    protected:
        ~Qrx_ConnectionStateReporter() = default;
    };
    class Qrx_ReputationChangeReporter {
    public:
        // The objects live for the call only.
        virtual void OnReputationChange(std::uint32_t kind, Qrc_Object* changed, Qrc_Object* second,
                                        Qrc_Object* first) = 0;

    protected:
        ~Qrx_ReputationChangeReporter() = default;
    };

    virtual std::uint32_t AddRef() = 0;                                             // 1
    virtual std::uint32_t Release() = 0;                                            // 2
    virtual std::uint32_t Start(std::uint32_t mode) = 0;                            // 3
    virtual void Stop(std::uint32_t mode) = 0;                                      // 4
    virtual std::uint32_t SetOption(std::uint32_t kind, const void* value) = 0;     // 5
    virtual void Reserved6() = 0;                                                   // 6
    virtual std::uint32_t ConnectionState() = 0;                                    // 7
    virtual Qrc_Query* CreateQuery(std::uint32_t request_type) = 0;                 // 8
    virtual std::uint32_t Lookup(std::uint32_t request_type, Qrc_Query* query, Qrc_Answer** answer,
                                 std::uint32_t reserved) = 0;                       // 9
    virtual void Reserved10() = 0;                                                  // 10
    // 11: the next page of changes after `since`; asked again with the same time while
    // more are pending, the library goes on from where the last page ended.
    virtual std::uint32_t GetReputationChanges(std::uint64_t since, Qrc_ChangePage** page, std::uint32_t page_size,
                                               bool resume) = 0;
    virtual std::uint32_t Report(std::uint32_t one, std::uint32_t request_type, Qrc_Query* query,
                                 std::uint32_t reserved) = 0;                       // 12
    virtual std::uint32_t Send(const QrcAttributeList* attributes, std::uint32_t reserved) = 0;  // 13
    virtual void Reserved14() = 0;
    virtual void Reserved15() = 0;
    virtual void Reserved16() = 0;
    // 17 to 19: the reporters are kept until replaced (null: none); they are called on the
    // library's own thread and must outlive the control object's Stop.
    virtual void SetLogReporter(Qrx_LogMessageReporter* reporter) = 0;
    virtual void SetConnectionStateReporter(Qrx_ConnectionStateReporter* reporter) = 0;
    virtual void SetReputationChangeReporter(Qrx_ReputationChangeReporter* reporter) = 0;

protected:
    ~Qrc_Control() = default;
};

// The export "GetQrc_Control": 0 and a new control object with one reference, or -1 with
// the last error set.
using GetQrc_ControlFn = int (*)(Qrc_Control** control);

// The export "QrcSetTrustAnchor": a PEM CA that becomes the only trust anchor of control
// objects started afterwards (null or length 0: the system's store again).
using QrcSetTrustAnchorFn = void (*)(const char* pem, std::uint32_t length);
