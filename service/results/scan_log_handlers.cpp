/*
 * Turns scan results into tab-separated rows of the scan logs. Three handlers share the work: one
 * takes on-access requests, both as final results and as single detections, and two take on-demand
 * requests, one for findings and one for timings. Each gets its kind's shared logger when it is
 * built, drops the events of the other source, and hands over a formatted row to which the logger
 * adds date and time. Text from outside is escaped before it enters a row. The outcome of a write
 * is discarded, so a failing log does not change how a result is handled.
 */
#include "service/results/scan_log_handlers.h"

#include <array>

#include "host/fs/dir.h"
#include "host/fs/stat.h"
#include "host/text/format.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/event_dispatcher.h"
#include "service/results/object_names.h"

namespace halvo {

namespace {

constexpr std::uint16_t kDoppelgangerEvent = 4;

// A missing path becomes an empty text, because a string must not be built from a null pointer.
std::u16string object_path(const IFileSensorEvent& event) {
    const char16_t* p = event.GetObjectPath();
    return p ? std::u16string(p) : std::u16string{};
}

// Five columns follow the time stamp: path, reputation, reaction as a number, name and MD5. The
// caller passes the reaction already adjusted for blocking requests.
void log_detection_row(scan_logger& logger, const std::u16string& path, std::uint32_t reputation,
                       scan_reaction reaction, const std::u16string& name, const std::u16string& md5) {
    (void)logger.log(host::text::format(u"%s\t%u\t%d\t%s\t%s", escape_log_field(path), reputation,
                                        static_cast<int>(reaction), escape_log_field(name),
                                        escape_log_field(md5)));
}

// One row per creator that is not the object itself and whose MD5 is known.
void log_creator_rows(scan_logger& logger, IFileSensorEvent& event, scan_reaction reaction,
                      const std::u16string& name) {
    const std::u16string self = object_path(event);
    // Creator rows keep the five columns of a detection row, with a fixed reputation of 50, the
    // reaction of the object itself, and its detection name inside the fourth column.
    for (const auto& [creator, md5] : request_creators(event)) {
        if (md5.empty() || creator == self) continue;
        (void)logger.log(host::text::format(u"%s\t%d\t%d\tObject created by %s\t", escape_log_field(creator),
                                            50, static_cast<int>(reaction), escape_log_field(name)) +
                         escape_log_field(md5));
    }
}

// The kind given at construction picks the log, not the method called: kind 0 serves final results
// through the result queue, kind 1 single detections through OnResult.
class oas_scan_handler final : public IScanResultHandler, public IScanLogHandler {
  public:
    oas_scan_handler(std::uint32_t kind, std::unique_ptr<log_writer> writer)
        : logger_(get_log_writer(kind, std::move(writer), u"")) {
        if (event_dispatcher* d = get_event_dispatcher()) {
            // The callback holds its own share of the logger and not the handler, so it never
            // touches a destroyed handler. It also keeps the logger alive for as long as the
            // dispatcher keeps the callback.
            std::shared_ptr<scan_logger> logger = logger_;
            cookie_ = d->subscribe(
                "oas logger", kDoppelgangerEvent, "doppelganger Pyx event blocked",
                [logger](void* data, const char*) {
                    const auto* text = static_cast<const char16_t* const*>(data);
                    // The payload is the address of a text pointer, so both levels are checked
                    // before the text is read. It brings no path or digest, and fixed words fill
                    // those columns to keep the row at five.
                    if (!logger || !text || !*text) return;
                    (void)logger->log(host::text::format(u"%s\t%d\t%d\t%s\t%s", u"PATH UNKNOWN", 1, 2,
                                                         escape_log_field(*text), u"HASH UNKNOWN"));
                });
        }
    }
    ~oas_scan_handler() override {
        if (cookie_)
            if (event_dispatcher* d = get_event_dispatcher()) d->unsubscribe(kDoppelgangerEvent, cookie_);
    }

    std::u16string GetName() const override { return u"oas scan logger"; }
    // Shutdown releases nothing; the subscription and the logger are given up on destruction.
    void Shutdown() override {}

    void HandleScanResult(std::shared_ptr<IFileSensorEvent> event) override {
        if (!event || is_on_demand(*event)) return;
        if (!is_worth_reporting(*event)) {
            KOL_LOG(1, u"[0x%llx] Ignoring event, not infected and no reaction", request_event_id(*event));
            return;
        }
        if (!logger_) return;
        // The adjusted reaction goes into the object's row and the creator rows alike, so a held
        // request without a reaction reads BLOCK in all of them.
        const scan_reaction reaction = reported_reaction(*event);
        const std::u16string name = event->GetThreatName();
        log_detection_row(*logger_, object_path(*event), event->GetFinalReputationValue(), reaction, name,
                          request_md5_text(*event));
        // Every row is a log call of its own, so rows from other threads can land between an
        // object and its creators.
        log_creator_rows(*logger_, *event, reaction, name);
    }

    void HandleDetection(std::shared_ptr<IFileSensorEvent> event, const ScanResult& result) override {
        if (!event || is_on_demand(*event)) return;
        // The test looks at this one scanner's result and not at the event, whose answers are not
        // merged yet. Reputation, reaction and name come from the result for the same reason; only
        // path, digest and blocking state come from the event.
        if (!result.is_infected()) {
            KOL_LOG(1, u"[0x%llx] Ignoring result, not infected", request_event_id(*event));
            return;
        }
        if (!logger_) return;
        const scan_reaction reaction = reported_reaction(result.reaction, event->IsBlocking());
        log_detection_row(*logger_, object_path(*event), result.reputation, reaction, result.detection_name,
                          request_md5_text(*event));
        log_creator_rows(*logger_, *event, reaction, result.detection_name);
    }

    void OnResult(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result) override {
        HandleDetection(event, result);
    }

  private:
    std::shared_ptr<scan_logger> logger_;
    // Zero means no subscription, and the destructor then leaves the dispatcher alone.
    std::uint64_t cookie_ = 0;
};

// Unlike the on-access handler it writes no creator rows, and it keeps the inherited
// HandleDetection, which does nothing.
class ods_scan_handler final : public IScanResultHandler {
  public:
    explicit ods_scan_handler(std::unique_ptr<log_writer> writer)
        : logger_(get_log_writer(2, std::move(writer), u"")) {}

    std::u16string GetName() const override { return u"ods scan logger"; }
    void Shutdown() override {}

    void HandleScanResult(std::shared_ptr<IFileSensorEvent> event) override {
        if (!logger_ || !event || !is_on_demand(*event)) return;
        if (!is_worth_reporting(*event)) {
            KOL_LOG(1, u"Ignoring event, not infected and no reaction");
            return;
        }
        log_detection_row(*logger_, object_path(*event), event->GetFinalReputationValue(),
                          reported_reaction(*event), event->GetThreatName(), request_md5_text(*event));
    }

  private:
    std::shared_ptr<scan_logger> logger_;
};

// There is no infection test here: every on-demand result gives a row, since the timings of
// uninfected files count too.
class ods_perf_handler final : public IScanResultHandler {
  public:
    ods_perf_handler(std::unique_ptr<log_writer> writer, const std::u16string& log_id)
        : logger_(get_log_writer(4, std::move(writer), log_id)) {
        if (logger_)
            (void)logger_->write(
                u"date\ttime\tpath\textension\tlinks\treputation\tMD5\tPE\tcache\ttrust\ttrust "
                u"update\tztk\tztk "
                u"update\tengrix\tengrix update\tvq-s\tvq-s update\trepair\r\n");
    }

    std::u16string GetName() const override { return u"ods performance logger"; }
    void Shutdown() override {}

    void HandleScanResult(std::shared_ptr<IFileSensorEvent> event) override {
        if (!logger_ || !event || !is_on_demand(*event)) return;
        // Timing kinds 1 to 6: the first scanner result of each kind gives its two values.
        std::array<std::int64_t, 7> first{}, second{};
        // Seven slots let kinds 1 to 6 index directly, with slot 0 unused. A kind no scanner
        // reported stays at zero.
        std::array<bool, 7> seen{};
        for (const ScanResult& r : event->GetScanResults()) {
            // The range test must come before the lookup in seen, or a kind of 7 would read past
            // the array. With kinds 2, 7, 2 in turn, the first is stored, the second is out of
            // range and the third is a repeat.
            if (r.timing_step < 1 || r.timing_step > 6 || seen[r.timing_step]) continue;
            seen[r.timing_step] = true;
            first[r.timing_step] = r.step_duration;
            second[r.timing_step] = static_cast<std::int64_t>(r.reserved);
        }
        // The link count is read from disk while the row is built, after the scan, so a file
        // deleted by then shows 0.
        const std::u16string path = object_path(*event);
        const bool not_pe = (event->GetRequestFlags() & request_bits::not_pe) != 0;
        (void)logger_->log(host::text::format(
            u"%s\t%s\t%d\t%u\t%s\t%s\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld",
            escape_log_field(path), escape_log_field(path_extension(path)),
            static_cast<int>(file_link_count(path.c_str())), event->GetFinalReputationValue(),
            request_md5_text(*event), not_pe ? u"non-PE" : u"PE", first[1], first[2], second[2], first[3],
            second[3], first[4], second[4], first[5], second[5], first[6], second[6],
            static_cast<long long>(event->GetRepairDuration())));
    }

  private:
    std::shared_ptr<scan_logger> logger_;
};

}  // namespace

std::unique_ptr<IScanResultHandler> make_scan_log_handler(std::uint32_t kind,
                                                          std::unique_ptr<log_writer> writer) {
    // Kind 3 has a log record but no handler, so it ends at the null return. The result queue adds
    // the handlers of kinds 0 and 2 without a null check, so these two must keep returning one.
    switch (kind) {
        case 0:
        case 1:
            return std::make_unique<oas_scan_handler>(kind, std::move(writer));
        case 2:
            return std::make_unique<ods_scan_handler>(std::move(writer));
        case 4:
            return std::make_unique<ods_perf_handler>(std::move(writer), u"");
    }
    return nullptr;
}

std::shared_ptr<IScanLogHandler> make_detection_log_handler() {
    return std::make_shared<oas_scan_handler>(1, nullptr);
}

std::unique_ptr<IScanResultHandler> make_ods_perf_handler(std::unique_ptr<log_writer> writer,
                                                          const std::u16string& log_id) {
    // The id names the file only if nobody holds the kind 4 logger yet; otherwise the handler
    // joins the live one.
    return std::make_unique<ods_perf_handler>(std::move(writer), log_id);
}

std::u16string escape_log_field(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        // A tab (0x09) becomes the four characters \x09, while 0xE9 lies above the C1 range and
        // passes unchanged. Backslashes are not escaped, which keeps paths readable, but an
        // escaped tab then looks the same as a literal \x09 in the input.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += host::text::format(u"\\x%02X", static_cast<unsigned>(c));
        else
            out += c;
    }
    return out;
}

std::uint32_t file_link_count(const char16_t* path) {
    if (!path || !*path) return 0;
    std::error_code ec;
    const host::LinuxPath p = host::fs::to_linux(host::WinPath(std::u16string(path)), ec);
    if (ec) return 0;
    host::fs::Stat st;
    if (!host::fs::stat_path(p, true, st, ec)) return 0;
    // An ordinary file has at least one link, so 0 stays free to mean that the count could not be
    // read.
    return static_cast<std::uint32_t>(st.nlink);
}

}  // namespace halvo
