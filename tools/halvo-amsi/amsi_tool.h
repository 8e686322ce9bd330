// halvo-amsi: submits content to the registered script-scanning providers as a script
// host would, or a downloaded file to the download checkers as a browser would.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace halvo::amsi_tool {

struct Options {
    bool office = false;
    std::string input;                         // a Linux path; empty: standard input
    std::u16string app = u"halvo-amsi";
    std::optional<std::u16string> content_name;  // a path given in Linux form arrives converted
    std::u16string office_path, url, host;     // the download checker's request (path converted)
};

// The options, or nullopt with the reason in `error`.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error);

// Exit codes: 0 not detected (S_OK), 1 detected (E_FAIL), 2 error.
// `root_likely`: an error where looking in another root may be the cause (the providers and
// download checkers registered there), not a usage error or an input that cannot be read.
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
        bool* root_likely = nullptr);

}  // namespace halvo::amsi_tool
