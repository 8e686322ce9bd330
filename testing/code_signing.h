// Code-signing certificates made at test time with openssl, and PE files signed with
// osslsigncode: a root and the leaf it issues, or a leaf that signs itself.
#pragma once

#include <filesystem>
#include <string>

namespace halvo::testing {

struct CodeSigner {
    std::filesystem::path cert, key;
    std::filesystem::path chain;  // certificates added beside the leaf; empty: none
};

// A root named `root_subject` and a code-signing leaf named `leaf_subject` it issues, in
// `dir` (stem names the files); "" when made, else what failed.
std::string make_issued_signer(const std::string& openssl, const std::filesystem::path& dir,
                               const std::string& stem, const std::string& root_subject,
                               const std::string& leaf_subject, CodeSigner& out);
// A code-signing certificate issued by its own key.
std::string make_self_signed_signer(const std::string& openssl, const std::filesystem::path& dir,
                                    const std::string& stem, const std::string& subject, CodeSigner& out);
// `in` signed (SHA-256) into `out`; "" when signed, else what failed.
std::string sign_pe(const std::string& osslsigncode, const CodeSigner& signer,
                    const std::filesystem::path& in, const std::filesystem::path& out);

}  // namespace halvo::testing
