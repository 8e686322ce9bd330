// Signatures embedded in the file itself (a PE image, an installer package, a cabinet).
// host/ links nothing above it, so the container formats come from a reader that the
// program installs at start (the Authenticode core's, reputation/utils/authenticode/
// trust_reader.h). The reader only finds the container, its signature bytes and the
// digest of the bytes the signature covers; the message, its signers, the chain to the
// pinned root, validity and usage are checked here as for a detached "<file>.sig".
// Without a reader a file's only signature is its "<file>.sig".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/trust/trust.h"

namespace host::trust {

enum class DigestAlgorithm { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

// One opened container; it holds the content it was opened on.
class EmbeddedContainer {
public:
    virtual ~EmbeddedContainer() = default;
    // For log lines: "PE image", "installer package", "cabinet".
    virtual std::string_view kind() const = 0;
    // The signature bytes as the container keeps them (possibly padded after the message);
    // absent when the file carries none. A signature longer than limit fails (false).
    virtual bool signature(std::size_t limit, std::optional<std::vector<std::uint8_t>>& out) = 0;
    // Whether a signature message of this many bytes fills the space kept for it.
    virtual bool signature_size_fits(std::uint64_t length) = 0;
    // The digest of the bytes the signature covers; false when they cannot be read.
    virtual bool digest(DigestAlgorithm algorithm, std::vector<std::uint8_t>& out) = 0;
};

// Opens bytes as a signed container; null when they are no container the reader knows.
// It reads only what it needs (a file is never copied whole).
using EmbeddedSignatureReader = std::unique_ptr<EmbeddedContainer> (*)(std::shared_ptr<Content> content);

// Installs the reader for this copy of host/trust (null removes it). Programs install it
// once at start, before any check.
void set_embedded_signature_reader(EmbeddedSignatureReader reader);
EmbeddedSignatureReader embedded_signature_reader();
// For a library that carries a copy of its own: from now on this copy reads with whatever
// reader the loading program has installed at the time (none when the program exports
// none: halvo_export_embedded_signature_reader), never one of the library's own.
void use_program_embedded_signature_reader();

// The signature a file's check works on: its detached "<file>.sig" over the file's bytes,
// else (with a reader installed) the embedded one. An embedded Authenticode message is
// handed on as a detached CMS message over the indirect data it signs, once the file
// digest that data names equals the container's, computed with that data's algorithm.
// `index` picks the embedded signature: 0 the primary, 1.. the nested ones (full
// signed-data messages in the primary signer's unsigned attribute 1.3.6.1.4.1.311.2.4.1);
// an index past them gives NoSignature. A detached "<file>.sig" has no nested signatures.
struct FileSignature {
    std::optional<Status> failure;  // why there is nothing to check (NoSignature, Malformed, BadDigest...)
    std::string detail;
    bool embedded = false;
    std::vector<std::uint8_t> message;         // DER CMS signed-data, detached
    std::vector<std::uint8_t> signed_content;  // embedded: the content the message signs
    std::size_t nested = 0;                    // nested signatures beside the primary, when it could be read
    bool unsigned_file = false;  // no container, or one without a signature: the same for every index
    // The bytes the message signs; refers to this and to the file, which outlive it.
    std::shared_ptr<Content> content(const SignedFile& file) const {
        return embedded ? memory_content(signed_content) : content_of(file);
    }
};
// A file found unsigned (no "<file>.sig", and no signed container the reader knows, for
// any index) is remembered by its stamp, when nothing changed it while it was read and a
// later change must show in its stamp (its change time is before the coarse clock's now).
FileSignature file_signature(const SignedFile& file, std::size_t index = 0);
// What file_signature found for an unsigned file with this stamp, while the program's
// reader is the one it read with; null when nothing is known.
std::shared_ptr<const FileSignature> known_unsigned(const FileStamp& stamp);
inline constexpr std::size_t kUnsignedFilesKept = 4096;
// The embedded road alone.
FileSignature embedded_signature(std::shared_ptr<Content> content, std::size_t index = 0);
FileSignature embedded_signature(std::span<const std::uint8_t> content, std::size_t index = 0);

// Checks the signature embedded in bytes (the reader must be installed); options.signature
// picks the primary or a nested one.
Verdict verify_embedded(std::span<const std::uint8_t> content, const Options& options = {});

}  // namespace host::trust

// The reader this copy of host/trust reads with, by a name a library's copy finds in the
// program that loaded it.
extern "C" host::trust::EmbeddedSignatureReader HalvoEmbeddedSignatureReader();
