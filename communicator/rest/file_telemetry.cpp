// The file telemetry report: one protocol 1 request whose "rpt" carries the file's hashes,
// version texts, base64 records and, from time to time, the lookup statistics "rstat".
#include <algorithm>
#include <atomic>
#include <shared_mutex>

#include "communicator/records/telemetry_records.h"
#include "communicator/records/value_helpers.h"
#include "communicator/rest/rest_communicator.h"
#include "communicator/rest/rest_request.h"
#include "communicator/rest/rest_trace.h"
#include "reputation/engine/item_ids.h"

namespace halvo::rest {
namespace {

// One interval for every client of the process: 1200 s, then three times itself up to a day.
std::atomic<std::uint64_t> g_report_interval{1200};

void add_text(IKtnRestRequest& request, const char* name, const std::string& text) {
    if (!request.AddReportText(name, text)) RestTrace(kTraceTelemetryMember);
}

std::string image(Rvn::IRvnAttributeProvider& provider, std::uint32_t id, std::int32_t mode) {
    return Rvn::Image(provider.GetAttribute(id), mode).str();
}

}  // namespace

void RestCommunicator::SetReportIntervalForTesting(std::uint64_t seconds) { g_report_interval = seconds; }

std::uint32_t RestCommunicator::SendFileTelemetry(Rvn::IRvnAttributeProvider* provider) {
    if (std::uint32_t ready = CheckReady()) return ready;
    if (!provider) return kRestNotReady;
    std::shared_lock hold(lock_);
    if (!api_) return kRestNotConfigured;

    std::unique_ptr<IKtnRestRequest> request;
    try {
        request.reset(CreateRequest(0, u""));
    } catch (const std::exception&) {
        request.reset();
    }
    if (!request) {
        RestTraceError(kTraceSendFailed);
        return kRestFailure;
    }
    try {
        const std::int64_t current = NowSeconds();
        const std::uint32_t elapsed = static_cast<std::uint32_t>(current - statistics_.start.load());
        const std::uint64_t interval = g_report_interval.load();
        if (elapsed > interval) {
            g_report_interval = std::min<std::uint64_t>(interval * 3, 86400);
            request->AddReportJson("rstat", Rvn::BuildRequestStatistics(statistics_, current).c_str());
        }
        Rvn::IRvnAttributeProvider& p = *provider;
        add_text(*request, "md5", image(p, RVN_ITEM_ID_FILE_MD5, 2));
        add_text(*request, "sha1", image(p, RVN_ITEM_ID_FILE_SHA1, 2));
        add_text(*request, "sha256", image(p, RVN_ITEM_ID_FILE_SHA256, 2));
        add_text(*request, "1", IsHashNew(p.GetAttribute(RVN_ITEM_ID_FILE_MD5)) ? "1" : "0");
        add_text(*request, "2", Rvn::actorInfoTelemetry(p).ToBase64());
        add_text(*request, "3", Rvn::internalReputationsTelemetry(p).ToBase64());
        add_text(*request, "5", Rvn::primaryCertTelemetry(p).ToBase64());
        add_text(*request, "6", Rvn::parentInfoTelemetry(p).ToBase64());
        add_text(*request, "7", Rvn::productInfoTelemetry(configuration_.product_id).ToBase64());
        add_text(*request, "8", Rvn::rvnAttributesTelemetry(configuration_.attribute_ids, p).ToBase64());
        if (configuration_.send_file_names) add_text(*request, "fname", Rvn::filePathNameTelemetry(p).ToBase64());
        add_text(*request, "fsize", image(p, RVN_ITEM_ID_FILE_SIZE_BYTES, 0));
        add_text(*request, "pe_prv", image(p, RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, 1));
        add_text(*request, "pe_pbnm", image(p, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, 1));
        add_text(*request, "pe_prdnm", image(p, RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, 1));
        add_text(*request, "pe_flvrsn", image(p, RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, 1));
        add_text(*request, "osvrsn", Rvn::osVersionTelemetry(p).ToBase64());
        add_text(*request, "filefromurl", Rvn::fileFromURLTelemetry(p).ToBase64());
    } catch (const std::exception&) {
        // The members so far go out; the rest are skipped.
        RestTraceError(kTraceRecordFailed);
    }
    IKtnRestResponse* response = request->Send();
    const bool sent = response->GetStatus() == 0;
    if (!response->IsDuplicate()) ReportConnectionResult(sent ? 1 : 0);
    return sent ? kRestOk : kRestFailure;
}

}  // namespace halvo::rest
