/*
 * Compresses data into one gzip member with a single deflate call, the output buffer being sized
 * beforehand to zlib's worst-case bound for that input; any zlib failure gives nothing.
 */
#include "telemetry/export/Gzip.h"

#include <limits>

#include <zlib.h>

namespace telemetry {

std::optional<std::string> gzipCompress(std::string_view data) {
    // avail_in is a uInt, so a larger input cannot be passed in one call and yields nothing.
    if (data.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
    z_stream stream{};
    // 15 window bits + 16 asks zlib for a gzip header and trailer instead of a zlib one.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    // deflateBound is the largest possible output for this size, so Z_FINISH can complete in this
    // one call.
    std::string output(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    deflateEnd(&stream);
    // Anything but Z_STREAM_END means the stream was not finished.
    if (status != Z_STREAM_END) return std::nullopt;
    // Trims the buffer to the bytes actually written.
    output.resize(written);
    return output;
}

}  // namespace telemetry
