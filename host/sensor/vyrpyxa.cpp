// vyrpyxa: the access sensor's control library over fanotify.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <thread>

#include "host/sensor/builders.h"
#include "host/sensor/engine.h"
#include "host/sensor/pyx_control.h"
#include "host/sensor/state.h"
#include "host/win/errors.h"
#include "host/win/library_object.h"

namespace {

using host::sensor::Engine;

// Names this library to pin_library.
struct ThisLibrary {};

using host::win::Counted;

class Builder;

// Live builders: StartEventReporting takes only an object one of them handed out.
std::mutex builders_mutex;
// Allocated once and never freed, so a builder destroyed while the process exits still finds the
// set. Callers hold builders_mutex for as long as they use it.
std::set<const void*>& builders() {
    static auto* set = new std::set<const void*>;
    return *set;
}

// The address is in the set from constructor to destructor, and StartEventReporting looks it up
// there before it reads anything from the object.
class Builder final : public Counted<Builder, IPyxReportEventBuilder> {
public:
    Builder() {
        std::lock_guard lock(builders_mutex);
        builders().insert(this);
    }
    ~Builder() {
        std::lock_guard lock(builders_mutex);
        builders().erase(this);
    }

    DWORD Prepare() override {
        prepared = true;
        return 0;
    }
    // The larger number wins: count 2 with minimum 8 gives 8 threads. Both must lie in 1 to 256,
    // and a refused call keeps the earlier setting.
    DWORD SetReporterThreadCount(DWORD count, DWORD minimum) override {
        if (count == 0 || minimum == 0 || count > 256 || minimum > 256) return ERROR_INVALID_PARAMETER;
        threads = std::max(count, minimum);
        return 0;
    }
    // Holds up to 64 entries, duplicates included. A further call is refused and leaves the list
    // as it was.
    DWORD AddMatchType(DWORD match_type) override {
        if (match_types.size() >= 64) return ERROR_INVALID_PARAMETER;
        match_types.push_back(match_type);
        return 0;
    }
    // Must stay the address of the Builder itself, not of its interface: the set holds that
    // address, and StartEventReporting casts it straight back to Builder.
    void* GetObject() override { return static_cast<void*>(this); }

    bool prepared = false;
    DWORD threads = 4;
    std::vector<DWORD> match_types;
};

// Gives an empty view for a null, empty or over-long name, which the callers turn into
// ERROR_INVALID_PARAMETER. The length decides where the name ends, so it needs no terminator, and
// the view points into the caller's memory.
std::u16string_view counted(LPCWSTR name, DWORD length) {
    if (!name || length == 0 || length > 64) return {};
    return std::u16string_view(name, length);
}

// Runs at most one engine of its own at a time. Policies and process states are reached through
// host::sensor and are not kept here, so a change made through one control is not confined to it.
class Control final : public Counted<Control, IPyxControl> {
public:
    explicit Control(const GUID& product) : product_(product) {}
    ~Control() {
        // Released while reporting: stop first, so no thread calls a reporter that goes.
        StopEventReporting();
    }

    DWORD DeletePolicy(const GUID* policy_id, DWORD) override {
        if (!policy_id) return ERROR_INVALID_PARAMETER;
        return rules_changed(host::sensor::policies().remove(*policy_id));
    }
    DWORD EnableRuleGroup(const GUID* policy_id, LPCWSTR group, BOOL enable) override {
        if (!policy_id || !group) return ERROR_INVALID_PARAMETER;
        // The group comes without a length, so it must end in a null character. 1 to 256
        // characters are accepted.
        std::u16string_view g(group);
        if (g.empty() || g.size() > 256) return ERROR_INVALID_PARAMETER;
        return rules_changed(host::sensor::policies().enable_group(*policy_id, g, enable != 0));
    }
    DWORD AddPolicy(const char* xml, DWORD length) override {
        if (!xml || length == 0) return ERROR_INVALID_PARAMETER;
        return rules_changed(host::sensor::policies().add(std::string_view(xml, length)));
    }
    DWORD StopEventReporting() override {
        std::shared_ptr<Engine> engine, earlier;
        {
            // The lock covers only the handover. Stopping waits for reporter threads, and a
            // reporter call may itself be waiting for mutex_, for example in GetStatistics, so
            // holding it through stop could block both for good. Of two callers at once, one gets
            // the engine and the other takes the branch for none running.
            std::lock_guard lock(mutex_);
            engine = std::move(engine_);
            if (engine) stopped_ = engine;  // its counters stay readable
            else earlier = stopped_;
        }
        if (!engine) {
            // A stop begun inside a reporter call may still run: wait for it, so the
            // reporter is free once this returns.
            if (earlier && !earlier->on_reporter_thread()) earlier->stop();
            // Returned even after a successful wait: it says this call found no running engine,
            // not that the stop failed.
            return ERROR_NOT_READY;
        }
        // Here 0 means the stop has begun, not that it is over. The lambda's own shared_ptr keeps
        // the engine alive until then, even if this control is gone. A later call from another
        // thread waits for the end through stopped_.
        if (engine->on_reporter_thread()) {
            // Called from inside a reporter call: that call must return before the
            // threads can be joined.
            std::thread([engine] { engine->stop(); }).detach();
            return 0;
        }
        engine->stop();
        return 0;
    }
    DWORD GetReportEventBuilder(IPyxReportEventBuilder** builder) override {
        if (!builder) return ERROR_INVALID_PARAMETER;
        *builder = new (std::nothrow) Builder;
        return *builder ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD StartEventReporting(PyxEventReporter* reporter, void* builder_object) override {
        if (!reporter) return ERROR_INVALID_PARAMETER;
        unsigned threads = 4;
        if (builder_object) {
            // The lookup compares addresses only, so an unknown pointer is refused without being
            // read. The lock is kept while threads is read because the destructor needs it too, so
            // the builder cannot go in between. A null builder_object means the default of 4
            // threads.
            std::lock_guard lock(builders_mutex);
            if (!builders().count(builder_object)) return ERROR_INVALID_PARAMETER;
            threads = static_cast<Builder*>(builder_object)->threads;
        }
        return start(reporter, threads);
    }
    DWORD start(PyxEventReporter* reporter, unsigned threads) {
        // Held through the whole start, so two callers cannot both find engine_ empty and start
        // two engines.
        std::lock_guard lock(mutex_);
        if (engine_) return ERROR_ALREADY_EXISTS;
        host::sensor::policies().refresh();
        auto engine = std::make_shared<Engine>(product_, reporter, threads, timeout_ms_);
        // The members change only after a successful start. A failed one leaves engine_ empty and
        // the counters of the last stopped engine readable.
        if (DWORD rc = engine->start()) return rc;
        engine_ = std::move(engine);
        stopped_.reset();
        return 0;
    }
    DWORD SetProcessState(DWORD pid, LPCWSTR name, DWORD name_length, ULONGLONG value) override {
        ULONGLONG previous = 0;
        // The handle is only the process id in pointer form: 1234 travels as 0x4D2 and is turned
        // back into 1234 on the other side.
        return SetProcessStateBits(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(pid)), name, name_length, value,
                                   &previous);
    }
    // The first process with a state: files marked before could be written unseen.
    void state_given() {
        // One engine that watches writes is enough to decide, since ClearIgnoreMarks goes over the
        // whole list itself.
        for (auto& e : host::sensor::reporting_engines())
            if (e->watches_writes()) {
                ClearIgnoreMarks();
                return;
            }
    }
    DWORD GetProcessState(DWORD pid, LPCWSTR name, DWORD name_length, ULONGLONG* value) override {
        auto n = counted(name, name_length);
        if (n.empty() || !value || pid == 0) return ERROR_INVALID_PARAMETER;
        // As its events are judged: a process that ended keeps its states while they are
        // still read (never once its id names another process).
        const auto states = host::sensor::processes().states_of(static_cast<pid_t>(pid));
        // A name without a state reads as 0 with success, so the caller cannot tell it from a
        // state whose value is 0.
        const auto it = states.find(std::u16string(n));
        *value = it == states.end() ? 0 : it->second;
        return 0;
    }
    DWORD SetProcessStateBits(HANDLE process, LPCWSTR name, DWORD name_length, ULONGLONG value,
                              ULONGLONG* previous) override {
        auto n = counted(name, name_length);
        auto pid = reinterpret_cast<std::uintptr_t>(process);
        // The upper bound is the largest pid_t, so the cast below cannot turn a large handle into
        // a negative or different id.
        if (n.empty() || pid == 0 || pid > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
        std::uint64_t before = 0;
        // Must be read before the exchange, which may itself add the first state. If no process
        // has a state, setting 5 clears the ignore marks, while setting 0 does not.
        const bool first = !host::sensor::processes().any_state();
        DWORD rc = host::sensor::processes().exchange_state(static_cast<pid_t>(pid), n, value, before);
        // Also written when the exchange fails; it is then 0 unless exchange_state changed it. A
        // refused parameter leaves it untouched.
        if (previous) *previous = before;
        if (rc == 0 && value && first) state_given();
        return rc;
    }
    // The two unnamed numbers are ignored. It shares start with StartEventReporting, so an engine
    // begun through either one makes the other return ERROR_ALREADY_EXISTS.
    DWORD StartReportEvents(PyxEventReporter* reporter, DWORD, DWORD, DWORD reporter_threads) override {
        if (!reporter || reporter_threads == 0 || reporter_threads > 256) return ERROR_INVALID_PARAMETER;
        return start(reporter, reporter_threads);
    }
    DWORD GetPolicyBuilder(IPyxPolicyBuilder** builder) override { return make<host::sensor::PolicyBuilder>(builder); }
    DWORD GetRuleBuilder(IPyxRuleBuilder** builder) override { return make<host::sensor::RuleBuilder>(builder); }
    DWORD GetMatchSetBuilder(IPyxMatchSetBuilder** builder) override {
        return make<host::sensor::MatchSetBuilder>(builder);
    }
    DWORD AddBuiltPolicy(IPyxPolicyBuilder* builder) override {
        auto* b = host::sensor::own_policy(builder);
        if (!b) return ERROR_INVALID_PARAMETER;
        // The document is made for this control's product and then goes through AddPolicy, so a
        // built policy also clears the ignore marks. An empty document is caught first, to report
        // bad data and not a bad parameter.
        std::string xml = b->document(product_);
        if (xml.empty()) return ERROR_INVALID_DATA;
        return AddPolicy(xml.data(), static_cast<DWORD>(xml.size()));
    }
    DWORD AddIgnoreMark(int fd, DWORD what) override {
        // At least one of the three bits must be set and no other: a mask with an unknown bit is
        // refused whole, even if the rest is valid.
        if (what == 0 || (what & ~(PYX_IGNORE_OPENS | PYX_IGNORE_EXECUTIONS | PYX_IGNORE_EXECUTION_WAITS))) return ERROR_INVALID_PARAMETER;
        return each_engine(fd, [what](Engine& e, int f) { return e.add_ignore_mark(f, what); });
    }
    DWORD RemoveIgnoreMark(int fd) override {
        return each_engine(fd, [](Engine& e, int f) { return e.remove_ignore_mark(f); });
    }
    DWORD ClearIgnoreMarks() override {
        auto engines = host::sensor::reporting_engines();
        if (engines.empty()) return 0;  // nothing is marked
        // A failing engine does not keep the later ones from being cleared. Results of 0, 5 and 6
        // give 5, the first error.
        DWORD first_error = 0;
        for (auto& e : engines)
            if (DWORD rc = e->clear_ignore_marks(); rc && !first_error) first_error = rc;
        return first_error;
    }
    // A file marked under the old rules may be wanted by the new ones (its accesses never
    // reach the rules while it is marked).
    DWORD rules_changed(DWORD result) {
        // The outcome of the clearing is dropped, so the caller learns only whether the rule
        // change itself worked.
        if (result == 0) ClearIgnoreMarks();
        return result;
    }
    DWORD ExemptProcess(DWORD pid, BOOL exempt) override {
        if (pid == 0) return ERROR_INVALID_PARAMETER;
        host::sensor::processes().exempt(static_cast<pid_t>(pid), exempt != 0);
        return 0;
    }
    DWORD ExemptImage(const char* linux_path, BOOL exempt) override {
        if (!linux_path || !*linux_path) return ERROR_INVALID_PARAMETER;
        return host::sensor::processes().exempt_image(linux_path, exempt != 0);
    }
    DWORD SetAnswerTimeout(DWORD milliseconds) override {
        if (milliseconds == 0) return ERROR_INVALID_PARAMETER;
        // Saving the value and passing it on happen under one lock, so a start at the same moment
        // either reads the new timeout or has its engine updated here.
        std::lock_guard lock(mutex_);
        timeout_ms_ = milliseconds;
        if (engine_) engine_->set_timeout(milliseconds);
        return 0;
    }
    DWORD GetStatistics(PyxStatistics* statistics) override {
        // The caller sets size beforehand. A larger structure is accepted, but only the part known
        // here is written, and size then tells how much that is.
        if (!statistics || statistics->size < sizeof(PyxStatistics)) return ERROR_INVALID_PARAMETER;
        PyxStatistics s{};
        s.size = sizeof s;
        std::lock_guard lock(mutex_);
        // A running engine comes first, then the last stopped one. Before any successful start the
        // counters are all zero.
        if (engine_) engine_->fill(s);
        else if (stopped_) stopped_->fill(s);
        *statistics = s;
        return 0;
    }

private:
    // Inside this template Builder means the parameter, not the class above. When memory runs out,
    // *out is set to null and the error returned.
    template <class Builder, class Interface>
    static DWORD make(Interface** out) {
        if (!out) return ERROR_INVALID_PARAMETER;
        *out = new (std::nothrow) Builder;
        return *out ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    }
    // Tries every reporting engine and succeeds if at least one did: results 5 and 0 give 0, while
    // 5 and 6 give 5. Unlike ClearIgnoreMarks, it treats having no engine as an error.
    template <class Op>
    DWORD each_engine(int fd, Op op) {
        if (fd < 0) return ERROR_INVALID_HANDLE;
        auto engines = host::sensor::reporting_engines();
        if (engines.empty()) return ERROR_NOT_READY;
        DWORD result = 0;
        bool any = false;
        for (auto& e : engines) {
            DWORD rc = op(*e, fd);
            if (rc == 0) any = true;
            else if (!result) result = rc;
        }
        return any ? 0 : result;
    }

    GUID product_;
    // Guards engine_, stopped_ and timeout_ms_. product_ is set in the constructor and not changed
    // here, so it is read without the lock.
    std::mutex mutex_;
    // Shared, because a detached stop may outlast this control. A stop moves engine_ to stopped_,
    // and the next successful start empties stopped_.
    std::shared_ptr<Engine> engine_, stopped_;
    DWORD timeout_ms_ = host::sensor::kDefaultAnswerTimeoutMs;
};

class Factory final : public Counted<Factory, IPyxControlFactory> {
public:
    DWORD CreateControl(IPyxControl** control, const GUID* product_id, void* reserved) override {
        // reserved must be null; any other value is refused before *control is touched.
        if (!control || !product_id || reserved) return ERROR_INVALID_PARAMETER;
        *control = new (std::nothrow) Control(*product_id);
        return *control ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD NotComDllGetInterface(LPCSTR interface_name, void** out) {
    if (!interface_name || !out) return static_cast<DWORD>(E_INVALIDARG);
    std::string_view name(interface_name);
    // The five names lead to the same factory, so the number in the name does not change what the
    // caller gets. The match is exact, including case.
    if (name != "PyxControl5" && name != "PyxControl4" && name != "PyxControl3" && name != "PyxControl2" &&
        name != "PyxControl")
        return static_cast<DWORD>(E_NOINTERFACE);
    auto* made = new (std::nothrow) Factory;
    if (!made) return static_cast<DWORD>(E_OUTOFMEMORY);
    // Done only once there is an object to hand out, so the failing returns above pin nothing. The
    // cast below matters because the caller gets a plain void* and must find the interface, not
    // the Factory, at that address.
    host::win::pin_library<ThisLibrary>();
    *out = static_cast<IPyxControlFactory*>(made);
    return 0;
}

// Reports success and does nothing else: running engines and objects already handed out stay as
// they are.
extern "C" __attribute__((visibility("default"))) DWORD NotComDllUnload() { return 0; }

extern "C" __attribute__((visibility("default"))) DWORD VyrpyxaAttach(const VyrpyxaHostCalls* calls) {
    // Null skips the size check and is passed on to attach. A structure larger than the one known
    // here is accepted, a smaller one is not.
    if (calls && calls->size < sizeof(VyrpyxaHostCalls)) return ERROR_INVALID_PARAMETER;
    host::sensor::attach(calls);
    return 0;
}
