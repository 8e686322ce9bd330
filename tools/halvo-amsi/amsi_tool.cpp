/*
 * Turns a command line into one of two requests, and the answer into text and an exit code. parse
 * fills Options and run hands them to scan, which passes one whole buffer through the AMSI calls,
 * or to office, which puts a file to the classes that download_checkers finds. Results go to `out`
 * and complaints to `err`. The AMSI context and the COM apartment are set up and taken down within
 * one call, so nothing is kept between runs.
 */
#include "tools/halvo-amsi/amsi_tool.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>

#include "host/amsi/amsi.h"
#include "host/com/com.h"
#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/guid.h"

namespace halvo::amsi_tool {
namespace {

using host::com::ComPtr;

const char* const kUsage =
    "usage: halvo-amsi [--app NAME] [--content-name NAME] [FILE]\n"
    "         scans FILE (standard input without it) as a script host's buffer and prints the\n"
    "         result: exit 0 not detected, 1 detected, 2 error\n"
    "         --content-name names the file the buffer came from, and the providers then scan\n"
    "         that file on disk first (as a script host's content name asks): a detected file\n"
    "         is repaired as any on-demand detection is (backed up into the quarantine and\n"
    "         deleted, where the caller may delete it) and the answer is DETECTED whatever the\n"
    "         buffer holds. Leave it out to scan only the buffer.\n"
    "       halvo-amsi --office FILE --url URL --host NAME\n"
    "         asks the download checkers about FILE: prints S_OK (exit 0) or E_FAIL (exit 1)\n"
    "Paths are Linux paths; a content name that begins with \"/\" is one.\n";

// A Linux path in the system's form.
std::optional<std::u16string> system_path(const std::string& linux_path, std::string& error) {
    std::error_code ec;
    // A relative path is taken from the current directory. The error code overload reports a
    // failure through `error` instead of throwing.
    auto absolute = std::filesystem::absolute(linux_path, ec);
    if (ec) {
        error = "cannot make '" + linux_path + "' absolute: " + ec.message();
        return std::nullopt;
    }
    // lexically_normal removes "." and ".." from the text alone, without reading the disk or
    // following links: "/tmp/a/../x.ps1" becomes "/tmp/x.ps1" and then "C:\tmp\x.ps1".
    auto p = host::path::to_windows(host::LinuxPath(absolute.lexically_normal()), ec);
    if (ec) {
        error = "'" + linux_path + "' has no system path: error " + std::to_string(ec.value());
        return std::nullopt;
    }
    return std::u16string(p.view());
}

std::string hresult_text(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// The order of the tests matters: the named values and the blocked range are tried first, then
// everything from AMSI_RESULT_DETECTED up. So 32768 gives "AMSI_RESULT_DETECTED (32768)", while a
// number that fits none of them, such as 5, gives "AMSI_RESULT (5)".
std::string result_text(AMSI_RESULT r) {
    const std::string n = " (" + std::to_string(r) + ")";
    if (r == AMSI_RESULT_CLEAN) return "AMSI_RESULT_CLEAN" + n;
    if (r == AMSI_RESULT_NOT_DETECTED) return "AMSI_RESULT_NOT_DETECTED" + n;
    if (r >= AMSI_RESULT_BLOCKED_BY_ADMIN_START && r <= AMSI_RESULT_BLOCKED_BY_ADMIN_END)
        return "AMSI_RESULT_BLOCKED_BY_ADMIN" + n;
    if (r >= AMSI_RESULT_DETECTED) return "AMSI_RESULT_DETECTED" + n;
    return "AMSI_RESULT" + n;
}

// An input the tool cannot read, or an empty one, is the asker's; the providers and the
// download checkers are registered in the root, so their failures may be the root's.
int scan(const Options& o, std::istream& in, std::ostream& out, std::ostream& err, bool& input_fault) {
    std::string bytes;
    if (o.input.empty()) {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        std::ifstream f(o.input, std::ios::binary);
        if (!f) {
            err << "halvo-amsi: cannot read " << o.input << "\n";
            input_fault = true;
            return 2;
        }
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The scan call takes its length as a ULONG, so a size above 0xFFFFFFFF would be cut short by
    // the cast below. Both refusals count as the asker's fault and happen before AMSI is touched.
    if (bytes.empty() || bytes.size() > 0xFFFFFFFFu) {
        err << "halvo-amsi: " << (bytes.empty() ? "nothing to scan" : "more than 4 GiB to scan") << "\n";
        input_fault = true;
        return 2;
    }
    HAMSICONTEXT context = nullptr;
    HRESULT hr = AmsiInitialize(o.app.c_str(), &context);
    if (FAILED(hr)) {
        err << "halvo-amsi: AmsiInitialize failed: " << hresult_text(hr) << "\n";
        return 2;
    }
    HAMSISESSION session = nullptr;
    // A failure here is kept in `hr`: the scan is skipped, the cleanup still runs, and the error
    // is reported once after it.
    hr = AmsiOpenSession(context, &session);
    AMSI_RESULT result = AMSI_RESULT_NOT_DETECTED;
    if (SUCCEEDED(hr))
        hr = AmsiScanBuffer(context, bytes.data(), static_cast<ULONG>(bytes.size()),
                            o.content_name ? o.content_name->c_str() : nullptr, session, &result);
    // The session belongs to the context, so it is closed first. It stays null if it was never
    // opened.
    if (session) AmsiCloseSession(context, session);
    AmsiUninitialize(context);
    if (FAILED(hr)) {
        err << "halvo-amsi: the scan failed: " << hresult_text(hr) << "\n";
        return 2;
    }
    out << result_text(result) << "\n";
    return AmsiResultIsMalware(result) ? 1 : 0;
}

// The classes of the download checkers' category, from the class table.
std::vector<CLSID> download_checkers(ICatInformation* cats) {
    std::vector<CLSID> found;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &key) != ERROR_SUCCESS) return found;
    for (DWORD i = 0;; ++i) {
        WCHAR name[MAX_REG_KEY_NAME + 1];
        // RegEnumKeyExW overwrites `n` with the length of the name it found, so the full capacity
        // is set again for every key. The loop ends at the first call that does not succeed, which
        // includes running out of keys.
        DWORD n = MAX_REG_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        auto clsid = host::win::parse_guid(std::u16string_view(name, n));
        // Subkeys whose names are not GUIDs are passed over. The -1 with a null list means that no
        // required categories are checked, so a class qualifies by implementing the one category
        // alone.
        if (clsid && cats->IsClassOfCategories(*clsid, 1, &CATID_MSOfficeAntiVirus, static_cast<ULONG>(-1), nullptr) == S_OK)
            found.push_back(*clsid);
    }
    RegCloseKey(key);
    return found;
}

int office(const Options& o, std::ostream& out, std::ostream& err) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        err << "halvo-amsi: CoInitializeEx failed: " << hresult_text(hr) << "\n";
        return 2;
    }
    // Declared before `cats` and the checkers, so it is destroyed after them: on every return the
    // interfaces are released first and COM is left last.
    struct Leave {
        ~Leave() { CoUninitialize(); }
    } leave;
    ComPtr<ICatInformation> cats;
    hr = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, ICatInformation::iid,
                          cats.put_void());
    if (FAILED(hr)) {
        err << "halvo-amsi: no component categories: " << hresult_text(hr) << "\n";
        return 2;
    }
    // MSOAVINFO takes pointers to writable text, which the const options cannot give. These copies
    // are declared outside the loop and stay alive through every Scan.
    std::u16string path = o.office_path, url = o.url, host_name = o.host;
    int asked = 0;
    // Starts at S_OK and is replaced only by failures. With answers S_OK, some other failure,
    // E_FAIL and another failure, it ends as E_FAIL; without the E_FAIL the last failure would
    // stand.
    HRESULT answer = S_OK;
    for (const CLSID& clsid : download_checkers(cats.get())) {
        ComPtr<IOfficeAntiVirus> checker;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IOfficeAntiVirus::iid, checker.put_void());
        // A checker that cannot be created is reported but not counted in `asked`, so the
        // remaining ones still decide the answer. If none can be created, the result is an error
        // and not S_OK.
        if (FAILED(hr)) {
            err << "halvo-amsi: download checker " << host::win::format_guid_narrow(clsid)
                << " not created: " << hresult_text(hr) << "\n";
            continue;
        }
        MSOAVINFO info{};
        info.cbsize = sizeof info;
        info.fPath = 1;
        info.fHttpDownload = 1;
        info.u.pwzFullPath = path.data();
        info.pwzHostName = host_name.data();
        info.pwzOrigURL = url.data();
        hr = checker->Scan(&info);
        ++asked;
        // E_FAIL (a detection) outweighs any other answer.
        if (hr == E_FAIL || (FAILED(hr) && answer != E_FAIL)) answer = hr;
    }
    if (asked == 0) {
        err << "halvo-amsi: no download checker could be asked\n";
        return 2;
    }
    if (answer == E_FAIL || answer == S_OK) {
        out << (answer == S_OK ? "S_OK" : "E_FAIL") << "\n";
        return answer == S_OK ? 0 : 1;
    }
    err << "halvo-amsi: a download checker failed: " << hresult_text(answer) << "\n";
    return 2;
}

}  // namespace

// The loop takes the options in any order, so rules that involve several of them are checked only
// after it. A repeated option keeps its last value, but a second file is refused.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
    Options o;
    // These record that the option was given, which the strings in `o` cannot show: an empty --url
    // value still counts as given.
    bool url = false, host = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves `i` on to the value, so the loop does not see it as an argument of its own.
        // Whatever follows is taken, even text with a leading dash: after "--app --url" the name
        // is "--url".
        auto value = [&]() -> const std::string* {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return nullptr;
            }
            return &args[++i];
        };
        if (a == "--app" || a == "--content-name" || a == "--office" || a == "--url" || a == "--host") {
            const std::string* v = value();
            if (!v) return std::nullopt;
            if (a == "--app") {
                o.app = host::text::to_utf16(*v);
            } else if (a == "--content-name") {
                if (!v->empty() && v->front() == '/') {
                    auto p = system_path(*v, error);
                    if (!p) return std::nullopt;
                    o.content_name = *p;
                } else {
                    o.content_name = host::text::to_utf16(*v);
                }
            } else if (a == "--office") {
                auto p = system_path(*v, error);
                if (!p) return std::nullopt;
                o.office = true;
                o.office_path = *p;
            } else if (a == "--url") {
                url = true;
                o.url = host::text::to_utf16(*v);
            } else {
                host = true;
                o.host = host::text::to_utf16(*v);
            }
        } else if (a.size() > 1 && a.front() == '-') {
            error = "unknown option " + a;
            return std::nullopt;
        } else if (o.input.empty()) {
            // A lone "-" also lands here and is treated as a file name, because the option test
            // above asks for more than one character.
            o.input = a;
        } else {
            error = "one file at a time";
            return std::nullopt;
        }
    }
    if (o.office && (!url || !host || !o.input.empty() || o.content_name)) {
        error = "--office takes --url and --host, and no other file or content name";
        return std::nullopt;
    }
    if (!o.office && (url || host)) {
        error = "--url and --host go with --office";
        return std::nullopt;
    }
    // The default name is not empty, so this catches an --app whose value was.
    if (o.app.empty()) {
        error = "--app needs a name";
        return std::nullopt;
    }
    return o;
}

// Help is recognised only as the sole argument; beside others, parse rejects it as an unknown
// option. Usage errors return before `root_likely` can become true.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        bool* root_likely) {
    if (root_likely) *root_likely = false;
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << kUsage;
        return 0;
    }
    std::string error;
    auto o = parse(args, error);
    if (!o) {
        err << "halvo-amsi: " << error << "\n" << kUsage;
        return 2;
    }
    bool input_fault = false;
    const int rc = o->office ? office(*o, out, err) : scan(*o, in, out, err, input_fault);
    // office has no way to set `input_fault`, so its every error counts as possibly the root's.
    // For scan, an unreadable, empty or oversized input is excluded.
    if (root_likely) *root_likely = rc == 2 && !input_fault;
    return rc;
}

}  // namespace halvo::amsi_tool
