/*
 * Packs a body into a gzip member in one pass: a fixed header, the raw deflate stream, then
 * checksum and length.
 */
#include "communicator/transport/gzip.h"

#include <zlib.h>

#include <climits>

std::optional<std::vector<std::uint8_t>> GzipEncode(std::string_view body) {
    // zlib counts input in a 32-bit uInt, so a larger body is refused, not cut.
    if (body.size() > UINT_MAX) return std::nullopt;
    z_stream z{};
    // Raw deflate, level 6, window 15, memory level 8: the bytes zlib's compress() makes
    // between its own header and trailer.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // Room for the worst case, so one deflate call with Z_FINISH can end the stream.
    const uLong bound = deflateBound(&z, static_cast<uLong>(body.size()));
    std::vector<std::uint8_t> out(10 + bound + 8);
    const std::uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), out.begin());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = out.data() + 10;
    z.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&z, Z_FINISH);
    // Saved before deflateEnd releases the stream's state.
    const uLong produced = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(body.data()),
                            static_cast<uInt>(body.size()));
    const std::uint32_t length = static_cast<std::uint32_t>(body.size());
    std::size_t at = 10 + produced;
    // Lowest byte first, for both numbers: a length of 300 (0x12C) is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>((crc >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>((length >> (8 * i)) & 0xFF);
    out.resize(at);
    return out;
}
