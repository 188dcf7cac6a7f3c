/*
 * Tests ResponseBody, a reader and writer pair from ResponseBody::make. The writer pushes chunks,
 * then finishes or fails. The reader pulls bytes with read, which reports Bytes, Pending, End,
 * Failed or Cancelled. readNow drains whatever is available so a test can compare the bytes as one
 * string. The tests cover chunk order, holding the writer back through full and whenRoom, a size
 * limit set before or after bytes arrive, and a reader that cancels or releases the body.
 */
#include "platform/core/ResponseBody.h"

#include "platform/core/UrlError.h"

#include <gtest/gtest.h>

namespace {

using platform::ResponseBody;
using Kind = ResponseBody::Read::Kind;

// Reads what is there now, in reads of at most `size` bytes; "|" ends each read.
std::string readNow(ResponseBody& body, std::size_t size, Kind* last = nullptr) {
    // The buffer is fresh on every pass, and only the first read.size bytes of it are kept.
    std::string seen;
    for (;;) {
        std::string buffer(size, '\0');
        const auto read = body.read(buffer.data(), size);
        if (last) *last = read.kind;
        // The loop stops at the first read that yields no bytes, and that kind is left in last, so
        // callers can tell Pending from End or Failed.
        if (read.kind != Kind::Bytes) return seen;
        seen += buffer.substr(0, read.size) + "|";
    }
}

TEST(ResponseBodyTest, ChunksArriveInOrderAcrossReadsAndTheEndOrFailureFollowsThem) {
    auto [body, writer] = ResponseBody::make();
    Kind last{};
    EXPECT_EQ(readNow(*body, 4, &last), "");
    EXPECT_EQ(last, Kind::Pending);
    int readable = 0;
    body->whenReadable([&] { ++readable; });
    writer->write("abc");
    writer->write("defgh");
    // The two writes are expected to wake the waiting reader once, not once per write.
    EXPECT_EQ(readable, 1);
    // A read fills its buffer across chunks.
    EXPECT_EQ(readNow(*body, 4, &last), "abcd|efgh|");
    // The bytes are all taken but the writer has not finished, so the body reports Pending rather
    // than End.
    EXPECT_EQ(last, Kind::Pending);
    writer->write("ij");
    writer->finish();
    EXPECT_EQ(readNow(*body, 4, &last), "ij|");
    EXPECT_EQ(last, Kind::End);

    auto [broken, brokenWriter] = ResponseBody::make();
    brokenWriter->write("part");
    brokenWriter->fail(platform::makeUrlError(platform::NSURLErrorNetworkConnectionLost));
    EXPECT_EQ(readNow(*broken, 16, &last), "part|");
    ASSERT_EQ(last, Kind::Failed);
    // Even a read of zero bytes into no buffer reports the failure, so the error stays with the
    // body after the bytes before it were read.
    EXPECT_EQ(broken->read(nullptr, 0).error->code, platform::NSURLErrorNetworkConnectionLost);

    auto complete = ResponseBody::complete("whole");
    EXPECT_EQ(readNow(*complete, 64, &last), "whole|");
    EXPECT_EQ(last, Kind::End);
}

// The reader pulls: the writer fetches its next chunk only once the last is taken.
TEST(ResponseBodyTest, TheWriterHoldsBackUntilEverythingWrittenHasBeenRead) {
    auto [body, writer] = ResponseBody::make();
    EXPECT_FALSE(writer->full());
    int room = 0;
    char buffer[4];
    // Taking "12345" with a 4-byte buffer traces as follows: the inner loop reads min(4, 4) = 4
    // bytes, leaving 1, then the last read takes it. Only that read frees the writer and calls
    // whenRoom.
    for (const std::string chunk : {"12345", "6", "789"}) {
        SCOPED_TRACE(chunk);
        writer->write(chunk);
        EXPECT_TRUE(writer->full());
        const int before = room;
        writer->whenRoom([&] { ++room; });
        std::size_t left = chunk.size();
        while (left > 1) {
            left -= body->read(buffer, std::min<std::size_t>(left - 1, sizeof buffer)).size;
            EXPECT_EQ(room, before);
            EXPECT_TRUE(writer->full());
        }
        body->read(buffer, sizeof buffer);  // the last byte
        EXPECT_EQ(room, before + 1);
        EXPECT_FALSE(writer->full());
    }
}

// Past its limit a body breaks off with the limit's error, whenever the limit was set,
// and the writer is told to stop as for a cancel.
TEST(ResponseBodyTest, ABodyPastItsLimitBreaksOffAndStopsTheWriter) {
    const platform::Error tooLarge("NSURLErrorDomain", -1103, "too large");
    struct Case {
        const char* name;
        std::size_t limit;
        bool limitFirst;
        std::vector<std::string> chunks;
        bool breaks;
    };
    // The first case writes 3 + 3 = 6 bytes into a limit of 6 and passes, while 3 + 4 = 7 bytes
    // breaks. The fourth case ends the body with 5 bytes unread before a limit of 4 is set.
    const Case cases[] = {{"at the limit", 6, true, {"abc", "def"}, false},
                          {"one byte over", 6, true, {"abc", "defg"}, true},
                          {"over before the limit was set", 4, false, {"abcde"}, true},
                          {"all come, unread and over when the limit is set", 4, false, {"abcde", ""}, true},
                          {"zero", 0, true, {"a"}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [body, writer] = ResponseBody::make();
        int cancelled = 0, room = 0, readable = 0;
        writer->whenCancelled([&] { ++cancelled; });
        if (c.limitFirst) body->limitSize(c.limit, tooLarge);
        std::string read;
        bool refused = false;
        for (const auto& chunk : c.chunks) {
            // An empty chunk ends the body, which is then left unread.
            if (chunk.empty()) {
                writer->finish();
                break;
            }
            // Once a write is refused, later chunks are not read. Cases that end with an empty
            // chunk read nothing here either.
            if (!writer->write(chunk)) refused = true;
            if (!refused && c.chunks.back() != "") read += readNow(*body, 64);
        }
        if (!c.limitFirst) body->limitSize(c.limit, tooLarge);
        // Both callbacks are registered after the body may already have broken, yet each is
        // expected to run exactly once.
        writer->whenRoom([&] { ++room; });
        body->whenReadable([&] { ++readable; });
        if (!c.breaks) {
            writer->finish();
            Kind last = Kind::Pending;
            EXPECT_EQ(read + readNow(*body, 64, &last), "abc|def|");
            EXPECT_EQ(last, Kind::End);
            EXPECT_EQ(cancelled, 0);
            continue;
        }
        Kind last = Kind::Pending;
        // The bytes from before the break are not checked here, only that draining ends in Failed.
        readNow(*body, 64, &last);
        EXPECT_EQ(last, Kind::Failed);
        char buffer[8];
        EXPECT_EQ(body->read(buffer, sizeof buffer).error->code, -1103);
        EXPECT_EQ(cancelled, 1);
        EXPECT_EQ(room, 1);
        EXPECT_EQ(readable, 1);
        EXPECT_TRUE(writer->cancelled());
        // A cancelled writer refuses any further write.
        EXPECT_FALSE(writer->write("more"));
    }
}

TEST(ResponseBodyTest, AReaderThatCancelsOrLetsGoBeforeTheEndCancelsTheWriter) {
    for (const bool letGo : {false, true}) {
        SCOPED_TRACE(letGo ? "let go" : "cancel");
        auto [body, writer] = ResponseBody::make();
        writer->write("full!");
        int cancelled = 0, room = 0;
        writer->whenCancelled([&] { ++cancelled; });
        writer->whenRoom([&] { ++room; });
        if (letGo) {
            // Releasing the body unread is expected to cancel the writer just as cancel does.
            body.reset();
        } else {
            body->cancel();
            char buffer[8];
            const auto read = body->read(buffer, sizeof buffer);
            EXPECT_EQ(read.kind, Kind::Cancelled);
        }
        EXPECT_EQ(cancelled, 1);
        EXPECT_EQ(room, 1);  // a writer waiting for room is woken to stop
        EXPECT_TRUE(writer->cancelled());
        EXPECT_FALSE(writer->write("more"));
    }
    // Read to its end, a body has nothing to cancel.
    auto [body, writer] = ResponseBody::make();
    int cancelled = 0;
    writer->whenCancelled([&] { ++cancelled; });
    writer->write("x");
    writer->finish();
    EXPECT_EQ(readNow(*body, 8), "x|");
    // The body was read to its End, so releasing it calls no whenCancelled callback.
    body.reset();
    EXPECT_EQ(cancelled, 0);
}

}  // namespace
