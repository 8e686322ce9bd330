// Trust for the main files of known installers and updaters: by the trust scanner's bits,
// by name, folder, version resource and signer, or by digest.
#include "host/text/case.h"
#include "reputation/engine/item_ids.h"
#include "rules/catalogue/catalogue.h"
#include "rules/framework/registry.h"
#include "rules/helpers/helpers.h"

namespace rvn_content {

using namespace catalogue;
using Rvn::RULE_RESULT_ATTRIBUTE_MISSING;

Rule_EngrixTrust::Rule_EngrixTrust()
    : Rule(131123, u"Identify files marked as trusted installers by the Trust Scanner", g_mandatory, 4,
           kPreScanEvents, kComputedReputation, 3, 212, 1) {}

// Reads one optional attribute and turns it into a reputation of its own, which is why it calls
// ApplyVerdict directly: Fire would pass the rule's configured value instead.
std::uint32_t Rule_EngrixTrust::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                         IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = 1;
    RuleItem bits(RVN_ITEM_ID_ENGRIX_TRUST_BITS_MASK);
    if (!ReadOptional(*this, host, ctx, bits, target, result)) return result;
    const std::uint32_t mask = bits.get_uint32();
    // 0x400 is tested first and wins when both bits are set: a mask of 0x440 gives 100, 0x40 alone
    // gives 99. With neither bit the 0 means no verdict, and the rule returns without applying
    // one.
    const std::uint16_t reputation = (mask & 0x400) ? 100 : (mask & 0x40) ? 99 : 0;
    if (reputation == 0) return result;
    return ApplyVerdict(*this, host, ctx, event, target, reputation, result | 0x1000, VerdictMessage::computed);
}

Rule_TrustedInstallerCert::Rule_TrustedInstallerCert()
    : Rule(131083,
           u"Identify that the file is the main component of a trusted installer using the file's certificate "
           u"reputation",
           g_betaConnectivity0, 11, kObjectScanEvents, 100, 3, 100, 1) {}

std::uint32_t Rule_TrustedInstallerCert::Evaluate(IRvnRulesEngineHost*, RuleEventContext*, std::uint32_t,
                                                  IRvnBaseObject*, IRvnBaseObject*) {
    return 1;
}

Rule_TrustedInstaller::Rule_TrustedInstaller()
    : Rule(131082,
           u"Identify that a file is the main component of a trusted installer using the file's attributes, "
           u"certificate reputation, and file reputation.",
           g_mandatory, 11, kObjectScanEvents, 100, 3, 100, 1) {}

namespace {

// One version-resource field of an entry: true when the entry does not set it or the
// file's value equals it.
bool VersionFieldMatches(Rule& rule, IRvnRulesEngineHost* host, RuleEventContext* ctx, IRvnBaseObject* target,
                         std::uint32_t id, std::u16string_view expected, const char16_t* expects_line,
                         const char16_t* failed_line, std::uint32_t& result) {
    // An unset field passes before any read, so it neither logs a line nor asks the host for the
    // attribute.
    if (expected.empty()) return true;
    if (expects_line) HostLog(host, 0, expects_line, rule.GetName(), rule.GetId(), expected);
    RuleItem value(id);
    // The return value is not needed, since has_value() below decides: without a value the entry
    // fails. The result variable belongs to the caller, so whatever the read records there stays
    // in the rule's return value even when a later entry is tried.
    ReadOptional(rule, host, ctx, value, target, result);
    if (value.has_value() && MatchWStringItem(host, value, expected)) return true;
    HostLog(host, 0, failed_line, rule.GetName(), rule.GetId());
    return false;
}

}  // namespace

// Walks the table in order and checks name, folder, version fields and signer. A mismatch moves on
// to the next entry, but a missing signer attribute ends the whole rule, and so does the first
// entry that passes these checks, whatever the reputations then say.
std::uint32_t Rule_TrustedInstaller::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx, std::uint32_t event,
                                              IRvnBaseObject*, IRvnBaseObject* target) {
    std::uint32_t result = 1;
    RuleItem name(RVN_ITEM_ID_NAME);
    if (!ReadRequired(*this, host, ctx, name, target)) return kResultMissing;
    const std::u16string_view path = name.get_wstring();
    for (const TrustedInstallerEntry& entry : TrustedInstallerTable) {
        if (!path.ends_with(entry.imageName)) continue;
        HostLog(host, 0, u"Rule: %s(%d) filename pass => %s", GetName(), GetId(), entry.imageName);
        // Only the first slot shows whether the entry limits folders; an entry that leaves it
        // empty accepts the file in any folder.
        if (!entry.folders[0].first.empty()) {
            bool in_folder = false;
            for (const auto& [folder, depth] : entry.folders) {
                // One matching folder is enough. The depth bounds run from 0 to the slot's own
                // maximum, so each folder can allow a different depth.
                if (folder.empty() || !IsPathDepthInRange(path, folder, 0, depth)) continue;
                HostLog(host, 0, u"Rule: %s(%d) path match => %s", GetName(), GetId(), folder);
                in_folder = true;
                break;
            }
            if (!in_folder) {
                HostLog(host, 0, u"Rule: %s(%d) failed on file pathing", GetName(), GetId());
                continue;
            }
        }
        // The chain stops at the first field that fails, so later fields are neither read nor
        // logged for that entry. The product version passes nullptr and so logs no expected value,
        // only its failure.
        if (!VersionFieldMatches(*this, host, ctx, target, RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_NAME,
                                 entry.productName, u"Rule: %s(%d) expects product name => %s",
                                 u"Rule: %s(%d) failed on ProductName check", result) ||
            !VersionFieldMatches(*this, host, ctx, target, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME,
                                 entry.companyName, u"Rule: %s(%d) expects company name => %s",
                                 u"Rule: %s(%d) failed on CompanyName check", result) ||
            !VersionFieldMatches(*this, host, ctx, target, RVN_ITEM_ID_VERSION_RESOURCE_PRODUCT_VERSION,
                                 entry.productVersion, nullptr, u"Rule: %s(%d) failed on ProductVersion check",
                                 result) ||
            !VersionFieldMatches(*this, host, ctx, target, RVN_ITEM_ID_VERSION_RESOURCE_FILE_VERSION,
                                 entry.fileVersion, u"Rule: %s(%d) expects file version => %s",
                                 u"Rule: %s(%d) failed on FileVersion check", result))
            continue;

        RuleItem subject(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
        // Returns instead of continuing, because every entry needs a subject and no later one
        // could pass either. Adding to result keeps the bits gathered by earlier optional reads.
        if (!ReadRequired(*this, host, ctx, subject, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
        const std::u16string_view subject_text = subject.get_wstring();
        HostLog(host, 0, u"Rule: %s(%d). Searching for subject => %s.", GetName(), GetId(), subject_text);
        if (!host::text::starts_with_nocase(subject_text, entry.certificateSubject)) {
            HostLog(host, 0, u"Rule: %s(%d) failed. Cert subject no match => %s.", GetName(), GetId(), subject_text);
            continue;
        }
        // The digest is compared as text. One of the wrong length gives an empty text, which
        // cannot start with the non-empty table value, so the entry fails.
        if (!entry.issuerKeyDigest.empty()) {
            RuleItem issuer(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_ISSUER_PUBLIC_KEY_SHA1);
            if (!ReadRequired(*this, host, ctx, issuer, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
            const std::u16string issuer_text = Sha1ToHexText(issuer.get_buffer(), issuer.length());
            HostLog(host, 0, u"Rule: %s(%d). Searching for issuer => %s.", GetName(), GetId(), issuer_text);
            if (!host::text::starts_with_nocase(issuer_text, entry.issuerKeyDigest)) {
                HostLog(host, 0, u"Rule: %s(%d) failed. Cert issuer no match => %s.", GetName(), GetId(),
                        issuer_text);
                continue;
            }
        }

        // The entry matches: it alone decides.
        RuleItem certificate(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION);
        if (!ReadRequired(*this, host, ctx, certificate, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
        const std::uint32_t cert = certificate.get_uint32();
        // Exactly 99 fires on the certificate alone, and 1 to 49 stops with no verdict. Any other
        // value falls through to the file's reputation: with a certificate at 0 or 85, for
        // example, the file itself must read 99.
        if (cert == 99) return Fire(*this, host, ctx, event, target, result);
        if (cert >= 1 && cert <= 49) {
            HostLog(host, 0, u"Rule: %s(%d) dirty cert rep", GetName(), GetId());
            return result;
        }
        HostLog(host, 0, u"Rule: %s(%d) no cert rep, checking file rep", GetName(), GetId());
        RuleItem file_rep(RVN_ITEM_ID_ZTK_REPUTATION);
        if (!ReadRequired(*this, host, ctx, file_rep, target)) return result | RULE_RESULT_ATTRIBUTE_MISSING;
        if (file_rep.get_uint32() == 99) return Fire(*this, host, ctx, event, target, result);
        HostLog(host, 0, u"Rule: %s(%d) failed for no file rep", GetName(), GetId());
        // Returns without trying further entries, so the order of the table matters when two
        // entries could match the same file.
        return result;
    }
    return result;
}

Rule_TrustedInstallerFileByHash::Rule_TrustedInstallerFileByHash()
    : Rule(131084,
           u"Identify that a file is the main component of a trusted installer based on a specific file identified "
           u"by hash",
           g_mandatory, 11, kObjectScanEvents, 100, 3, 100, 1) {}

std::uint32_t Rule_TrustedInstallerFileByHash::Evaluate(IRvnRulesEngineHost* host, RuleEventContext* ctx,
                                                        std::uint32_t event, IRvnBaseObject*,
                                                        IRvnBaseObject* target) {
    RuleItem md5(RVN_ITEM_ID_FILE_MD5);
    if (!ReadRequired(*this, host, ctx, md5, target)) return kResultMissing;
    // "0x" and 32 digits; a digest of another length gives no text and matches nothing.
    const std::u16string text = Md5ToHexText(md5.get_buffer(), md5.length());
    // 34 is the two characters of 0x plus 32 digits. Checking it first also keeps substr(2) below
    // from throwing on an empty text.
    if (text.size() != 34) return 1;
    const std::u16string_view digits = std::u16string_view(text).substr(2);
    bool listed = false;
    for (std::u16string_view digest : TrustedInstallerFileDigests) listed |= host::text::equals_nocase(digits, digest);
    if (!listed) return 1;
    // The reputation is asked for only once the digest is listed, so other files cost a single
    // read. Being listed is not enough: the file must also read exactly 99.
    RuleItem file_rep(RVN_ITEM_ID_ZTK_REPUTATION);
    if (!ReadRequired(*this, host, ctx, file_rep, target)) return kResultMissing;
    if (file_rep.get_uint32() != 99) return 1;
    return Fire(*this, host, ctx, event, target, 1);
}

// The header declares a getter for each name in RVN_CATALOGUE_RULES, and the fuzz driver's table
// takes the address of each one, so a rule added to that list without a line like these fails to
// link there.
RVN_CONTENT_RULE_GETTER(Rule_EngrixTrust)
RVN_CONTENT_RULE_GETTER(Rule_TrustedInstallerCert)
RVN_CONTENT_RULE_GETTER(Rule_TrustedInstaller)
RVN_CONTENT_RULE_GETTER(Rule_TrustedInstallerFileByHash)

}  // namespace rvn_content
