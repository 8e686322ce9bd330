// The file telemetry report: one protocol 1 request whose "rpt" carries the file's hashes,
// version texts, base64 records and, from time to time, the lookup statistics "rstat".
#include <algorithm>
#include <atomic>

#include "communicator/records/telemetry_records.h"
#include "communicator/records/value_helpers.h"
#include "communicator/rest/rest_api.h"
#include "communicator/rest/rest_communicator.h"
#include "communicator/rest/rest_request.h"
#include "communicator/rest/rest_trace.h"
#include "reputation/engine/item_ids.h"

namespace halvo::rest {
namespace {

// One interval for every client of the process: 1200 s, then three times itself up to a day.
std::atomic<std::uint64_t> g_report_interval{1200};

// A member the request refuses is only traced, so the report goes out without it.
void add_text(IKtnRestRequest& request, const char* name, const std::string& text) {
    if (!request.AddReportText(name, text)) RestTrace(kTraceTelemetryMember);
}

// Mode 2 is used for the hashes, 1 for the version texts and 0 for the file size, so keep the mode
// with the kind of attribute when adding a member.
std::string image(Rvn::IRvnAttributeProvider& provider, std::uint32_t id, std::int32_t mode) {
    return Rvn::Image(provider.GetAttribute(id), mode).str();
}

}  // namespace

// The value is process wide and is not pinned: the next report that carries statistics triples it,
// so 10 becomes 30, and anything that would pass 86400 becomes 86400.
void RestCommunicator::SetReportIntervalForTesting(std::uint64_t seconds) { g_report_interval = seconds; }

std::uint32_t RestCommunicator::SendFileTelemetry(Rvn::IRvnAttributeProvider* provider) {
    if (std::uint32_t ready = CheckReady()) return ready;
    if (!provider) return kRestNotReady;
    // The configuration reference below points into what this snapshot refers to, so the snapshot
    // has to stay in scope until the return.
    const Snapshot snapshot = Take();
    if (!snapshot.api) return kRestNotConfigured;
    const RestConfiguration& configuration = *snapshot.configuration;

    // A throw and a null result from CreateRequest are brought together in the null test below, so
    // both end as one traced failure.
    std::unique_ptr<IKtnRestRequest> request;
    try {
        request.reset(snapshot.api->CreateRequest(0, u""));
    } catch (const std::exception&) {
        request.reset();
    }
    if (!request) {
        RestTraceError(kTraceSendFailed);
        return kRestFailure;
    }
    // Statistics are an extra: if building them throws, the report is still sent without "rstat".
    try {
        const std::int64_t current = NowSeconds();
        const std::uint32_t elapsed = static_cast<std::uint32_t>(current - statistics_.start.load());
        const std::uint64_t interval = g_report_interval.load();
        if (elapsed > interval) {
            // The interval grows 1200, 3600, 10800, 32400 and then 86400, because 97200 is above
            // the cap. It is raised before the statistics are built, so a build that throws has
            // still used up its turn.
            g_report_interval = std::min<std::uint64_t>(interval * 3, 86400);
            request->AddReportJson("rstat", Rvn::BuildRequestStatistics(statistics_, current).c_str());
        }
    } catch (const std::exception&) {
        RestTraceError(kTraceRecordFailed);
    }
    Rvn::IRvnAttributeProvider& p = *provider;
    // One record that cannot be written (a value out of its range) is left out alone.
    auto member = [&](const char* name, auto make) {
        // The record is built by make() inside the try, so a failure in reading the attribute or
        // in encoding it is caught here too.
        try {
            add_text(*request, name, make());
        } catch (const std::exception&) {
            RestTraceError(kTraceRecordFailed);
        }
    };
    member("md5", [&] { return image(p, RVN_ITEM_ID_FILE_MD5, 2); });
    member("sha1", [&] { return image(p, RVN_ITEM_ID_FILE_SHA1, 2); });
    member("sha256", [&] { return image(p, RVN_ITEM_ID_FILE_SHA256, 2); });
    // Newness is judged by the MD5 alone, whichever other hashes the file has.
    member("1", [&] { return std::string(IsHashNew(p.GetAttribute(RVN_ITEM_ID_FILE_MD5)) ? "1" : "0"); });
    member("2", [&] { return Rvn::actorInfoTelemetry(p).ToBase64(); });
    member("3", [&] { return Rvn::internalReputationsTelemetry(p).ToBase64(); });
    member("5", [&] { return Rvn::primaryCertTelemetry(p).ToBase64(); });
    member("6", [&] { return Rvn::parentInfoTelemetry(p).ToBase64(); });
    // This record depends on the configured product id and not on the file.
    member("7", [&] { return Rvn::productInfoTelemetry(configuration.product_id).ToBase64(); });
    member("8", [&] { return Rvn::rvnAttributesTelemetry(configuration.attribute_ids, p).ToBase64(); });
    // The path and name of the file leave the machine only when the configuration allows it.
    if (configuration.send_file_names) member("fname", [&] { return Rvn::filePathNameTelemetry(p).ToBase64(); });
    member("fsize", [&] { return image(p, RVN_ITEM_ID_FILE_SIZE_BYTES, 0); });
    member("pe_prv", [&] { return image(p, RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION, 1); });
    member("pe_pbnm", [&] { return image(p, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, 1); });
    member("pe_prdnm", [&] { return image(p, RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME, 1); });
    member("pe_flvrsn", [&] { return image(p, RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION, 1); });
    member("osvrsn", [&] { return Rvn::osVersionTelemetry(p).ToBase64(); });
    member("filefromurl", [&] { return Rvn::fileFromURLTelemetry(p).ToBase64(); });
    IKtnRestResponse* response = request->Send();
    const bool sent = response->GetStatus() == 0;
    // A report held back as a duplicate says nothing about the connection, so only one that is not
    // a duplicate is passed on as 1 or 0.
    if (!response->IsDuplicate()) ReportConnectionResult(sent ? 1 : 0);
    return sent ? kRestOk : kRestFailure;
}

}  // namespace halvo::rest
