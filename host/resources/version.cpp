/*
 * Finds a version resource in an image and answers path queries on its node tree.
 * read_version_resource picks the resource and trims it to the block's own length;
 * query_version_value then walks from the root, one path component per level, using parse_node to
 * check every node before its offsets are used. All offsets count from the start of the block, and
 * a child may not reach beyond its parent's end.
 */
#include "host/resources/version.h"

#include <cstring>
#include <string>

#include "host/text/case.h"
#include "host/win/errors.h"

namespace host::resources {
namespace {

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
std::size_t align4(std::size_t v) { return (v + 3) & ~std::size_t{3}; }

// One checked node. After a successful parse, value_at and children_at are at most end;
// children_at equal to end means no children.
struct Node {
    std::size_t end = 0;
    std::size_t value_at = 0;
    std::size_t children_at = 0;
    UINT value_length = 0;
    bool text = false;
    std::u16string key;
};

// The node at `at`, which must end by `limit`.
bool parse_node(std::span<const std::byte> b, std::size_t at, std::size_t limit, Node& n) {
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (at > limit || limit - at < 6) return false;
    WORD h[3];
    std::memcpy(h, b.data() + at, sizeof h);
    // A length below the 6-byte header would let a walk over siblings stand still, and one beyond
    // the limit would leave the parent.
    if (h[0] < 6 || h[0] > limit - at) return false;
    n.end = at + h[0];
    n.value_length = h[1];
    n.text = h[2] == 1;
    n.key.clear();
    std::size_t k = at + 6;
    for (;;) {
        // k starts no higher than n.end and moves only after this test, so the subtraction cannot
        // wrap. A key without its terminating zero fails here.
        if (n.end - k < 2) return false;
        char16_t c;
        std::memcpy(&c, b.data() + k, 2);
        k += 2;
        if (!c) break;
        n.key.push_back(c);
    }
    const std::size_t value_bytes = n.text ? std::size_t{n.value_length} * 2 : n.value_length;
    // Clamped because a node may end right after its key without padding; the aligned position
    // would then lie past the end.
    n.value_at = std::min(align4(k), n.end);
    if (value_bytes > n.end - n.value_at) return false;
    n.children_at = std::min(align4(n.value_at + value_bytes), n.end);
    return true;
}

}  // namespace

DWORD query_version_value(std::span<const std::byte> block, std::u16string_view sub_block, VersionValue& out) {
    if (block.size() < 6) return ERROR_INVALID_DATA;
    WORD length;
    std::memcpy(&length, block.data(), 2);
    Node cur;
    // Bytes after the root's length are ignored, while a root that claims more than the block
    // holds is refused.
    if (!parse_node(block, 0, std::min<std::size_t>(block.size(), length), cur)) return ERROR_INVALID_DATA;
    std::size_t pos = 0;
    while (pos < sub_block.size()) {
        if (sub_block[pos] == u'\\') {
            ++pos;
            continue;
        }
        std::size_t stop = sub_block.find(u'\\', pos);
        if (stop == std::u16string_view::npos) stop = sub_block.size();
        const std::u16string_view key = sub_block.substr(pos, stop - pos);
        pos = stop;
        bool found = false;
        Node child;
        // Each child is at least 6 bytes long, so the walk ends.
        for (std::size_t c = cur.children_at; c < cur.end && parse_node(block, c, cur.end, child); c = align4(child.end)) {
            if (host::text::equals_nocase(child.key, key)) {
                found = true;
                break;
            }
        }
        // A malformed child ends the walk, so a key behind it is reported as not found too.
        if (!found) return ERROR_RESOURCE_TYPE_NOT_FOUND;
        cur = std::move(child);
    }
    out.offset = cur.value_at;
    out.length = cur.value_length;
    out.text = cur.text;
    return ERROR_SUCCESS;
}

DWORD read_version_resource(const ResourceSection& section, std::vector<std::byte>& out) {
    ResourceEntry e;
    DWORD r = find_resource(section, ResourceName(VS_FILE_INFO), ResourceName(VS_VERSION_INFO), std::nullopt, e);
    // The fallback applies when the name is missing; other errors are returned as they are.
    if (r == ERROR_RESOURCE_NAME_NOT_FOUND) r = find_first_resource(section, ResourceName(VS_FILE_INFO), e);
    if (r) return r;
    WORD length = 0;
    if (e.size < 6 || !section.source->read(e.offset, &length, 2)) return ERROR_INVALID_DATA;
    if (length < 6 || length > e.size) return ERROR_INVALID_DATA;
    // Drops whatever follows the block inside the resource, so out ends where the length word
    // says.
    e.size = length;
    return read_resource(section, e, out);
}

DWORD read_version_resource(const std::filesystem::path& image, std::vector<std::byte>& out) {
    ResourceSection section;
    if (DWORD r = open_file_resources(image, section)) return r;
    return read_version_resource(section, out);
}

}  // namespace host::resources
