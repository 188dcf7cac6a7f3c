#include "platform/core/ResponseBody.h"

#include "platform/core/UrlError.h"

#include <gtest/gtest.h>

namespace {

using platform::ResponseBody;
using Kind = ResponseBody::Read::Kind;

// Reads what is there now, in reads of at most `size` bytes; "|" ends each read.
std::string readNow(ResponseBody& body, std::size_t size, Kind* last = nullptr) {
    std::string seen;
    for (;;) {
        std::string buffer(size, '\0');
        const auto read = body.read(buffer.data(), size);
        if (last) *last = read.kind;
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
    EXPECT_EQ(readable, 1);
    // A read fills its buffer across chunks.
    EXPECT_EQ(readNow(*body, 4, &last), "abcd|efgh|");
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
    EXPECT_EQ(broken->read(nullptr, 0).error->code, platform::NSURLErrorNetworkConnectionLost);

    auto complete = ResponseBody::complete("whole");
    EXPECT_EQ(readNow(*complete, 64, &last), "whole|");
    EXPECT_EQ(last, Kind::End);
}

TEST(ResponseBodyTest, TheWriterHoldsBackWhileFullAndGoesOnOnceHalfIsRead) {
    auto [body, writer] = ResponseBody::make(8);
    writer->write("12345");
    EXPECT_FALSE(writer->full());
    writer->write("6789");
    EXPECT_TRUE(writer->full());
    int room = 0;
    writer->whenRoom([&] { ++room; });
    char buffer[4];
    body->read(buffer, 4);  // 5 left
    EXPECT_EQ(room, 0);
    body->read(buffer, 1);  // 4 left: half
    EXPECT_EQ(room, 1);
    EXPECT_FALSE(writer->full());
}

TEST(ResponseBodyTest, AReaderThatCancelsOrLetsGoBeforeTheEndCancelsTheWriter) {
    for (const bool letGo : {false, true}) {
        SCOPED_TRACE(letGo ? "let go" : "cancel");
        auto [body, writer] = ResponseBody::make(4);
        writer->write("full!");
        int cancelled = 0, room = 0;
        writer->whenCancelled([&] { ++cancelled; });
        writer->whenRoom([&] { ++room; });
        if (letGo) {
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
    body.reset();
    EXPECT_EQ(cancelled, 0);
}

}  // namespace
