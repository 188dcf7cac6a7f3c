/*
 * Builds hostile response bodies as pull functions that return one piece per call and an empty
 * string at the end, and reads the resident set from /proc/self/statm. The gzip bomb is a header,
 * a run of identical prebuilt deflate segments, an empty final block and a trailer computed
 * without inflating anything. ResidentGrowthWatch and endingPast both measure growth against the
 * resident bytes read when they are created.
 */
#include "support/HostileBodies.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {

// The unit of inflated output: expandedBytes is rounded down to whole multiples of it, so 1.5 MiB
// yields one segment.
constexpr std::size_t segmentBytes = 1024 * 1024;

// One MiB of zeros, raw deflate, ended by a full flush: its bits start on a byte and
// refer to nothing before it, so copies of it in a row are a valid deflate stream.
const std::string& zeroSegment() {
    static const std::string segment = [] {
        z_stream stream{};
        // Window bits of -15 ask for raw deflate with no zlib wrapper, so segments can follow one
        // another under a single gzip header.
        if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
        std::string zeros(segmentBytes, '\0');
        std::string out(segmentBytes, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
        stream.avail_in = static_cast<uInt>(zeros.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FULL_FLUSH);
        out.resize(out.size() - stream.avail_out);
        deflateEnd(&stream);
        return out;
    }();
    return segment;
}

void appendLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::size_t gzipBombSize(std::size_t expandedBytes) {
    const std::size_t segments = expandedBytes / segmentBytes;
    // A 10-byte header, the segments, a 2-byte empty final block and an 8-byte trailer: for 1 GiB
    // that is 20 bytes plus 1024 segment sizes.
    return 10 + segments * zeroSegment().size() + 2 + 8;
}

std::function<std::string()> gzipBomb(std::size_t expandedBytes) {
    const std::size_t segments = expandedBytes / segmentBytes;
    const std::string zeros(segmentBytes, '\0');
    const uLong segmentCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    uLong crc = 0;
    // Folds the one-segment CRC in once per segment, giving the CRC of all the zeros without
    // computing it over gigabytes.
    for (std::size_t i = 0; i < segments; ++i) crc = crc32_combine(crc, segmentCrc, static_cast<z_off_t>(segmentBytes));
    std::string trailer("\x03\x00", 2);  // an empty final block
    appendLittleEndian(trailer, static_cast<std::uint32_t>(crc));
    // The cast keeps the length modulo 2^32, as gzip's size field does.
    appendLittleEndian(trailer, static_cast<std::uint32_t>(segments * segmentBytes));
    // Sixty-four segments a piece: 64 MiB once inflated.
    std::string run;
    for (int i = 0; i < 64; ++i) run += zeroSegment();
    // Progress lives behind shared pointers, so copies of the returned function advance the same
    // stream.
    auto sent = std::make_shared<std::size_t>(0);
    auto headerSent = std::make_shared<bool>(false);
    auto trailerSent = std::make_shared<bool>(false);
    return [segments, trailer, run, sent, headerSent, trailerSent]() -> std::string {
        if (!*headerSent) {
            *headerSent = true;
            return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
        }
        // Hands out up to 64 segments per call; the last, shorter piece is a prefix of the
        // prebuilt run.
        if (*sent < segments) {
            const std::size_t count = std::min<std::size_t>(64, segments - *sent);
            *sent += count;
            return run.substr(0, count * zeroSegment().size());
        }
        if (!*trailerSent) {
            *trailerSent = true;
            return trailer;
        }
        return {};
    };
}

std::function<std::string()> endlessBody() {
    const std::string piece(64 * 1024, 'x');
    return [piece] { return piece; };
}

std::size_t residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    // Zero when the file can't be opened or both fields aren't parsed; the second field counts
    // resident pages.
    return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

ResidentGrowthWatch::ResidentGrowthWatch() : start_(residentBytes()) {
    thread_ = std::thread([this] {
        while (!stopping_.load()) {
            const std::size_t now = residentBytes();
            const std::size_t growth = now > start_ ? now - start_ : 0;
            // Growth below the starting figure counts as zero.
            if (growth > peak_.load()) peak_.store(growth);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

ResidentGrowthWatch::~ResidentGrowthWatch() {
    stopping_.store(true);
    thread_.join();
}

std::function<std::string()> endingPast(std::size_t limit, std::function<std::string()> source) {
    const std::size_t start = residentBytes();
    return [limit, start, source = std::move(source)] {
        const std::size_t now = residentBytes();
        // Returns an empty piece, which ends the body, once growth since creation exceeds limit.
        if (now > start && now - start > limit) return std::string();
        return source();
    };
}
