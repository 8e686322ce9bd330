// Other vendors' anti-virus downloads: after a direct scan of an Office download found
// nothing, its address is matched against the vendor list "av.list" of the install
// folder; a match sends telemetry with the file's digest and shows the fixed alert.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/text/regex.h"
#include "service/ComponentManager/controlled_setting.h"
#include "service/ods_com/url_text.h"

namespace halvo {

class ITelemetry;

class third_party_av {
public:
    // True when the address matched a vendor (telemetry and alert started). `fd` is the
    // download as the scan judged it, whose digest is sent (-1: none); `file_path` only
    // names it in the log.
    virtual bool match(const std::u16string& url, const std::u16string& file_path, int fd) = 0;
    virtual ~third_party_av() = default;
};

struct third_party_av_config {
    std::unique_ptr<controlled_setting_base> feature;  // "third_party_av"
    std::u16string list_path;
    std::function<void(const std::u16string& vendor, const std::u16string& url)> alert;
    // The telemetry component; the service's own unless a caller names another.
    std::function<ITelemetry*()> telemetry;
};

class third_party_av_impl final : public third_party_av {
public:
    explicit third_party_av_impl(third_party_av_config config);
    ~third_party_av_impl() override;
    third_party_av_impl(const third_party_av_impl&) = delete;
    third_party_av_impl& operator=(const third_party_av_impl&) = delete;

    bool match(const std::u16string& url, const std::u16string& file_path, int fd) override;
    // The SHA-256 of an open file's bytes from its start (its offset is left alone) as 64
    // lower-case hexadecimal digits, or empty.
    static std::u16string get_hash(int fd);
    // Replaces the list with the entries of a list text (the whole text is refused when
    // an element lacks "n").
    void parse_matches(const std::u16string& text);
    // The list file's bytes (UTF-16LE) as read_matches hands them on.
    void parse_list_bytes(std::string_view bytes);
    std::size_t match_count() const;

private:
    struct entry {
        std::u16string vendor;
        host::text::Regex pattern;
    };
    void read_matches();

    std::vector<entry> matches_;
    mutable std::shared_mutex lock_;
    third_party_av_config config_;
};

// The process-wide matcher, made on first use and kept while someone holds it.
std::shared_ptr<third_party_av> get_third_party_av();
// "Install Dir" of the product joined with "av.list"; empty when it cannot be read.
std::u16string get_default_matches_file_location();
// Starts the alert on a thread of its own and returns.
void alert(const std::u16string& vendor, const std::u16string& url);

}  // namespace halvo
