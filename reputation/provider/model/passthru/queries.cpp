// Queries outside any event: a file (by path or digest), a process, a URL.
#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/passthru/entities.h"

namespace NReputation {

namespace {

// The cloud's file reputation as the engine stores it in the result's bag.
constexpr std::uint32_t kFileReputationItem = RVN_ITEM_ID_KTN_FILE_REPUTATION;
// The only flag a file lookup keeps from the engine's result; ask() uses it as a mask.
constexpr std::uint64_t kFromCache = 0x1000000;

// A null flags pointer counts as 0, so the plain methods and their Ex forms share one path.
std::uint32_t read_flags(const std::uint32_t* flags) { return flags ? *flags : 0; }

// Shared by the three query classes: it holds the provider and turns what the provider's slot
// hands out into an answer object.
class QueryBase : public IDBase {
public:
    explicit QueryBase(ProviderRef provider) : provider_(std::move(provider)) {}

protected:
    // Slot 15 of the provider; a refusal is an answer carrying the code.
    IReputation* ask(const Rvn::Target& target, const Rvn::CompactEventRecord& record, bool file_reputation_item) {
        IRvnProviderV1::Result* out = nullptr;
        Rvn::RepErrorType code = provider_->provider().GetReputation(&target, &record, 0, &out);
        // Owned before the code is looked at, so every return below, and a throw while the answer
        // is built, gives the result back.
        Counted<IRvnProviderV1::Result> held(out);
        // A success code with no result becomes kRepUnexpected, so the caller never gets code 0
        // without a reputation behind it.
        if (code != 0 || !held) return make_code_answer(code != 0 ? code : Rvn::kRepUnexpected);
        auto& result = static_cast<RvnResultImpl&>(*held);
        if (file_reputation_item) {
            // Stays 0 when there is no bag, or no item with this id that has a value; that is
            // still answered as a success.
            Rvn::ReputationValue reputation = 0;
            if (result.bag)
                for (const auto& item : bag_items(result.bag))
                    if (item.id == kFileReputationItem && item.value.has_value)
                        reputation = static_cast<Rvn::ReputationValue>(item.value.scalar);
            // Overwritten even when no item was found, so the engine's own verdict can't pass for
            // the cloud's: with a verdict of 85 and an item of 66 the answer is 66, and without an
            // item it is 0.
            result.reputation = reputation;
            // The other flags belong to the verdict just replaced: 0x3000000 becomes 0x1000000.
            result.flags &= kFromCache;
            // Released only after the items were read, and the pointer is cleared next so the
            // answer built from this result carries no bag.
            if (result.bag) result.bag->Release();
            result.bag = nullptr;
        }
        return make_reputation_answer(result);
    }

    ProviderRef provider_;
};

// Fixes the answer type to IReputation; cached() answers an IFileReputation and so calls
// guarded_answer itself.
template <class F>
IReputation* guarded(F&& body) noexcept {
    return entity_detail::guarded_answer(std::forward<F>(body));
}

// The GetReputation forms compute the file's verdict through cached(), the LookupReputation forms
// ask the slot for the cloud's reputation through lookup(), and the digest forms ask the slot and
// keep its verdict.
class QueryFile : public IQueryFile3, public QueryBase {
public:
    using QueryBase::QueryBase;
    // One object serves versions 1 to 3, and 0 or 4 gives null. The reference count is not raised,
    // so the caller still owns just the reference it had.
    IObject* QueryVersion(std::uint32_t version) override { return version >= 1 && version <= 3 ? this : nullptr; }

    IFileReputation* GetReputation(const char16_t* path) override { return cached(path, nullptr, 0); }
    // The first argument is the digest type put into the identifier: 0 for MD5, 2 for SHA-256.
    IReputation* GetMd5Reputation(const std::uint8_t* digest) override { return hash(0, digest); }
    IReputation* GetSha256Reputation(const std::uint8_t* digest) override { return hash(2, digest); }
    IReputation* LookupReputation(const char16_t* path) override { return lookup(path, nullptr, 0); }
    IFileReputation* GetReputationEx(const char16_t* path, const std::uint32_t* flags) override {
        return cached(path, nullptr, read_flags(flags));
    }
    IReputation* LookupReputationEx(const char16_t* path, const std::uint32_t* flags) override {
        return lookup(path, nullptr, read_flags(flags));
    }
    IFileReputation* GetReputationWithContext(const char16_t* path, const void* context,
                                              const std::uint32_t* flags) override {
        return cached(path, context, read_flags(flags));
    }
    IReputation* LookupReputationWithContext(const char16_t* path, const void* context,
                                             const std::uint32_t* flags) override {
        return lookup(path, context, read_flags(flags));
    }

private:
    IFileReputation* cached(const char16_t* path, const void* context, std::uint32_t flags) {
        // Stands outside the guarded body, so the scope also spans the making of an error answer.
        DepthScope depth;
        return entity_detail::guarded_answer([&]() -> IFileReputation* {
            // Refused before the path is converted; the answer is of the file kind, as on success.
            if (!path) return make_file_code_answer(Rvn::kRepInvalidArgument);
            EventRecordCopy record;
            record.object_path_copy = rvn_provider::convert_path_text(path, flags & 1);
            // Points into the record's own copy, so it is set after the conversion, and the copy
            // must stay unchanged until the reputation is computed.
            record.object_path = record.object_path_copy.c_str();
            TargetEx target(record.object_path, context);
            Counted<RvnResultImpl> result(provider_->compute_file_reputation(record, target));
            return make_file_answer(*result);
        });
    }
    IReputation* lookup(const char16_t* path, const void* context, std::uint32_t flags) {
        DepthScope depth;
        return guarded([&]() -> IReputation* {
            Rvn::Target target;
            // Only bit 0 counts, and it sets the target kind and the record's text form alike:
            // flags 3 gives a verbatim path and 1, flags 2 a plain path and 0.
            target.kind = (flags & 1) ? Rvn::kTargetVerbatimPath : Rvn::kTargetPath;
            // The caller's text is passed by address, not copied, so it must stay valid until this
            // call returns.
            target.identifier = reinterpret_cast<std::uintptr_t>(path);
            target.context = context;
            Rvn::CompactEventRecord record{};
            // The digest and URL queries give 96 here; this record is the one of the three that
            // fills in an object path and text form.
            record.size = 104;
            record.target_sensor_value = reinterpret_cast<std::uint64_t>(context);
            record.object_kind = 1;
            record.object_path = path;
            record.text_form = flags & 1;
            return ask(target, record, true);
        });
    }
    IReputation* hash(std::uint32_t type, const std::uint8_t* digest) {
        DepthScope depth;
        return guarded([&]() -> IReputation* {
            // Lives on this frame while the target holds its address; that holds because ask() is
            // done before the body returns.
            Rvn::HashIdentifier id{type, digest};
            Rvn::Target target;
            target.kind = Rvn::kTargetHash;
            target.identifier = reinterpret_cast<std::uintptr_t>(&id);
            Rvn::CompactEventRecord record{};
            record.size = 96;
            // With false the result's reputation, flags and bag go into the answer as the slot
            // gave them.
            return ask(target, record, false);
        });
    }
};

class QueryProcess : public IQueryProcess, public QueryBase {
public:
    using QueryBase::QueryBase;
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }
    IReputation* GetReputation(const Rvn::QPID* key) override {
        DepthScope depth;
        return guarded([&]() -> IReputation* {
            if (!key) return make_code_answer(Rvn::kRepInvalidArgument);
            // The provider fills a result made here instead of handing one out, so there is no
            // code to check, and a failure has to come as an exception.
            Counted<RvnResultImpl> result(RvnResultImpl::create());
            provider_->query_process_reputation(*key, nullptr, *result);
            return make_reputation_answer(*result);
        });
    }
};

class QueryURL : public IQueryURL, public QueryBase {
public:
    using QueryBase::QueryBase;
    IObject* QueryVersion(std::uint32_t version) override { return version == 1 ? this : nullptr; }
    IReputation* GetReputation(const char16_t* url) override {
        DepthScope depth;
        return guarded([&]() -> IReputation* {
            // The identifier is the address of this wrapper, not of the text itself as in a path
            // lookup.
            Rvn::UrlIdentifier id{url};
            Rvn::Target target;
            target.kind = Rvn::kTargetUrl;
            target.identifier = reinterpret_cast<std::uintptr_t>(&id);
            Rvn::CompactEventRecord record{};
            record.size = 96;
            return ask(target, record, false);
        });
    }
};

// Gives either code 0 with an object or a code with null. An exception ends here, as the function
// is noexcept.
template <class T>
CreationResult create_query(ProviderRef provider) noexcept {
    try {
        return {0, make_object<T>(std::move(provider))};
    } catch (...) {
        return {current_exception_code(), nullptr};
    }
}

}  // namespace

CreationResult create_process_query(ProviderRef p) { return create_query<QueryProcess>(std::move(p)); }
CreationResult create_file_query(ProviderRef p) { return create_query<QueryFile>(std::move(p)); }
CreationResult create_url_query(ProviderRef p) { return create_query<QueryURL>(std::move(p)); }

}  // namespace NReputation
