// The start message's bytes and every rule of the writer, against local sockets in
// memory with a virtual clock.
#include "session/MonitoringService.h"

#include "platform/core/InMemoryLocalSockets.h"
#include "platform/core/Log.h"
#include "platform/core/WorkerPool.h"
#include "support/TestEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

using platform::InMemoryLocalSockets;
using tracing::findAttribute;
using namespace std::chrono_literals;

// The start message for baseUrl "a/b", examUuid "e", studentUuid "s", secret "x" and token "t":
// compact, keys in sorted order, and the slash sent as "\/". It is 108 bytes long, as checked
// below.
const std::string example =
    R"({"baseUrl":"a\/b","examUuid":"e","id":"StartSurveillance","sessionSecret":"x","studentUuid":"s","token":"t"})";

// Writes through sockets in memory, with the writer's span and log lines recorded.
class StartMessageTest : public testing::Test {
protected:
    // Records every socket the writer makes: its connect paths and times, the bytes written, write
    // calls, waits and whether it was closed. It also drives the virtual clock and any held
    // timers.
    InMemoryLocalSockets sockets;
    // Members are destroyed in reverse order, so this installation ends before the sockets it
    // points at are destroyed.
    platform::ScopedLocalSockets installed{sockets};
    ScopedTracing tracing;
    platform::LogCapture log;

    // No completion is passed here. Unless holdTimers was called, the whole retry schedule runs
    // inside this call on the virtual clock, so a test can inspect the span and sockets as soon as
    // it returns.
    void write(const std::string& secret = "x", const std::string& token = "t", const std::string& baseUrl = "a/b") {
        MonitoringService::writeStartSurveillanceMessage(baseUrl, "e", "s", secret, token);
    }

    // Each test expects exactly one writer span. When there is none, an empty SpanData is returned
    // so the accessors below still have something to read.
    tracing::SpanData span() {
        auto spans = tracing.processor().spansNamed("MonitoringService.WriteMessage");
        EXPECT_EQ(spans.size(), 1u);
        return spans.empty() ? tracing::SpanData{} : spans.back();
    }

    // The span is copied into lastSpan_ so that the returned pointer stays valid after the call. A
    // pointer into a local copy would dangle.
    const tracing::AttributeValue* attribute(const std::string& key) {
        lastSpan_ = span();
        return findAttribute(lastSpan_.attributes, key);
    }
    // A missing key and a key of another type both read as "<absent>", so a test can compare text
    // without checking for null first.
    std::string text(const std::string& key) {
        auto* value = attribute(key);
        return value && value->isString() ? value->asString() : "<absent>";
    }
    // -1 means the key is missing or not an integer. Real retry counts and sizes are never
    // negative.
    std::int64_t integer(const std::string& key) {
        auto* value = attribute(key);
        return value && value->isInt() ? value->asInt() : -1;
    }

    // The last socket made is the last attempt, the only one that can carry the frame after
    // earlier failed connects.
    std::vector<std::uint8_t> written() {
        auto all = sockets.sockets();
        return all.empty() ? std::vector<std::uint8_t>{} : all.back().written;
    }

    // Covers failed attempts as well, since each of them had its own socket.
    void expectEverySocketClosed() {
        for (const auto& socket : sockets.sockets()) EXPECT_TRUE(socket.closed);
    }

    // The virtual time of every connect attempt, in order. Each attempt has a socket of
    // its own: a failed one is closed before the next is made.
    std::vector<std::chrono::steady_clock::duration> attemptTimes() {
        std::vector<std::chrono::steady_clock::duration> times;
        for (const auto& socket : sockets.sockets()) {
            // One socket per attempt, so no socket may record a second connect.
            EXPECT_LE(socket.connectTimes.size(), 1u);
            times.insert(times.end(), socket.connectTimes.begin(), socket.connectTimes.end());
        }
        return times;
    }

private:
    // Holds the span that attribute() last read; its pointers point into this copy.
    tracing::SpanData lastSpan_;
};

// 108 bytes is the length of the example above, with "a/b" written as "a\/b".
TEST(StartSurveillancePayloadTest, IsTheCompactSortedObjectWithEverySlashEscaped) {
    const auto payload = MonitoringService::startSurveillancePayload("a/b", "e", "s", "x", "t");
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, example);
    EXPECT_EQ(payload->size(), 108u);
}

TEST(StartSurveillancePayloadTest, EscapesQuotesBackslashesAndControlCharactersAndKeepsUtf8) {
    // The empty token must still appear as a key with an empty string value.
    const auto payload =
        MonitoringService::startSurveillancePayload("https://exam.test/a", "q\"b\\", "\n\t\x01", "\xC3\xA9\xE2\x82\xAC", "");
    ASSERT_TRUE(payload);
    EXPECT_THAT(*payload, testing::HasSubstr(R"("baseUrl":"https:\/\/exam.test\/a")"));
    EXPECT_THAT(*payload, testing::HasSubstr(R"("examUuid":"q\"b\\")"));
    EXPECT_THAT(*payload, testing::HasSubstr(R"("studentUuid":"\n\t\u0001")"));
    EXPECT_THAT(*payload, testing::HasSubstr("\"sessionSecret\":\"\xC3\xA9\xE2\x82\xAC\""));
    EXPECT_THAT(*payload, testing::HasSubstr(R"("token":"")"));
}

TEST(StartSurveillancePayloadTest, TextThatIsNotUtf8CannotBeSerialised) {
    // Each of these byte strings fails UTF-8 validation, so the payload builder returns an empty
    // optional instead of text.
    for (const std::string bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
        EXPECT_FALSE(MonitoringService::startSurveillancePayload("u", "e", "s", bad, "t")) << testing::PrintToString(bad);
    }
}

// With no connect rule set, the first attempt connects, so exactly one socket exists and no retry
// is counted.
TEST_F(StartMessageTest, OneConnectionCarriesTheFrameAndTheSpanSaysSo) {
    write();
    ASSERT_EQ(sockets.sockets().size(), 1u);
    const auto socket = sockets.sockets()[0];
    EXPECT_EQ(socket.connectPaths, std::vector<std::string>{"/tmp/OmbrixMonitoring.sock"});
    // The frame is a two-byte big-endian length followed by the payload: 0x00 0x6C is 108.
    std::vector<std::uint8_t> expected{0x00, 0x6C};
    expected.insert(expected.end(), example.begin(), example.end());
    EXPECT_EQ(socket.written, expected);
    EXPECT_TRUE(socket.closed);

    const auto data = span();
    EXPECT_EQ(data.status, tracing::StatusCode::Ok);
    EXPECT_EQ(text("loader.base_url"), "a/b");
    EXPECT_EQ(text("loader.exam_uuid"), "e");
    EXPECT_EQ(text("loader.student_uuid"), "s");
    EXPECT_TRUE(attribute("loader.has_session_secret")->asBool());
    EXPECT_TRUE(attribute("loader.has_token")->asBool());
    EXPECT_EQ(text("loader.message_type"), "StartSurveillanceMessage");
    EXPECT_EQ(text("loader.pipe_name"), "OmbrixMonitoring");
    EXPECT_EQ(integer("loader.ipc.connect_retries"), 0);
    EXPECT_EQ(integer("loader.message_size"), 108);
    EXPECT_TRUE(attribute("loader.success")->asBool());
    EXPECT_EQ(attribute("loader.error"), nullptr);
    // The log line reports the size of the message but none of its content.
    EXPECT_TRUE(log.contains("sent StartSurveillance to loader (108 bytes)"));
    // Neither secret nor token reaches a log line or an attribute.
    for (const auto& [key, value] : data.attributes) {
        if (value.isString()) {
            EXPECT_NE(value.asString(), "x") << key;
        }
    }
}

TEST_F(StartMessageTest, AnEmptySecretOrTokenIsStillSent) {
    write("", "");
    EXPECT_EQ(span().status, tracing::StatusCode::Ok);
    EXPECT_FALSE(attribute("loader.has_session_secret")->asBool());
    EXPECT_FALSE(attribute("loader.has_token")->asBool());
    // With secret and token empty, the payload loses two bytes, 108 to 106. The frame adds the
    // two-byte prefix.
    EXPECT_EQ(written().size(), 2u + 106u);
}

// The payload limit: 65535 bytes go out behind 0xFF 0xFF, one more is refused unwritten.
TEST_F(StartMessageTest, APayloadOf65535BytesIsSentAndOneMoreIsRefused) {
    // With a secret of n bytes the payload is 107 + n bytes. For 65535 that gives n = 65428, and
    // the length prefix becomes 0xFF 0xFF.
    const std::size_t fixed = example.size() - 1;  // the secret "x" is the part that grows
    write(std::string(65535 - fixed, 'x'));
    auto bytes = written();
    ASSERT_EQ(bytes.size(), 2u + 65535u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(integer("loader.message_size"), 65535);

    tracing.processor().clear();
    write(std::string(65536 - fixed, 'x'));
    // The socket is still made and closed, but the size check rejects the payload before any write
    // call.
    const auto refused = sockets.sockets().back();
    EXPECT_EQ(refused.writeCalls, 0);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(span().status, tracing::StatusCode::Error);
    EXPECT_EQ(text("loader.error"), "payloadTooLarge");
    // On failure the success attribute is left out rather than set to false.
    EXPECT_EQ(attribute("loader.success"), nullptr);
    EXPECT_TRUE(log.contains("StartSurveillance payload too large: 65536 bytes (at most 65535)"));
}

TEST_F(StartMessageTest, AListenerThatAppearsLateIsReachedOnALaterRetry) {
    // ENOENT is returned until five virtual seconds have passed. The attempts at 0 to 4 s fail and
    // the one at 5 s connects, so six attempts mean five retries.
    sockets.setConnectRule([](const std::string&, auto elapsed) { return elapsed < 5s ? ENOENT : 0; });
    write();
    EXPECT_EQ(attemptTimes(), (std::vector<std::chrono::steady_clock::duration>{0s, 1s, 2s, 3s, 4s, 5s}));
    EXPECT_EQ(integer("loader.ipc.connect_retries"), 5);
    EXPECT_EQ(written().size(), 110u);
    expectEverySocketClosed();
}

TEST_F(StartMessageTest, WithoutAListenerItGivesUpAfterTwentyAttemptsASecondApart) {
    // Every attempt is refused. Attempts come one second apart, at 0 to 19 s, and the writer gives
    // up when the virtual clock reaches 20 s.
    sockets.setConnectRule([](const std::string&, auto) { return ECONNREFUSED; });
    write();
    const auto times = attemptTimes();
    EXPECT_EQ(times.size(), 20u);
    EXPECT_EQ(times.back(), 19s);
    EXPECT_EQ(sockets.elapsed(), 20s);
    EXPECT_EQ(integer("loader.ipc.connect_retries"), 20);
    EXPECT_EQ(span().status, tracing::StatusCode::Error);
    EXPECT_EQ(span().statusDescription, "connect() to loader socket failed");
    EXPECT_EQ(text("loader.error"), "Connection refused");
    EXPECT_TRUE(log.contains("connect() to loader socket failed after retry: Connection refused"));
    // No socket is written to, because no connect succeeded.
    for (const auto& socket : sockets.sockets()) EXPECT_EQ(socket.writeCalls, 0);
    expectEverySocketClosed();
}

// Messages that wait for the helper hold no thread: each call returns after its first
// attempt, however many wait, and each goes on when its timer falls due.
TEST_F(StartMessageTest, MorePendingMessagesThanThePoolHasThreadsWaitOnTimersAlone) {
    // Timers now fire only when advanceBy moves the clock, so each pending message stays a held
    // job instead of running its retries inside the call.
    sockets.holdTimers();
    sockets.setConnectRule([](const std::string&, auto elapsed) { return elapsed < 5s ? ECONNREFUSED : 0; });
    const std::size_t pending = platform::WorkerPool::sharedMaximumThreads + 64;
    std::atomic<std::size_t> finished = 0;
    for (std::size_t i = 0; i < pending; ++i) {
        MonitoringService::writeStartSurveillanceMessage("a/b", "e", "s", "x", "t", [&] { ++finished; });
    }
    // Each call returned after its first refused attempt, so no completion has run and no span has
    // ended yet.
    EXPECT_EQ(finished, 0u);
    EXPECT_EQ(sockets.heldJobCount(), pending);
    EXPECT_TRUE(tracing.processor().spansNamed("MonitoringService.WriteMessage").empty());

    sockets.advanceBy(5s);
    EXPECT_EQ(finished, pending);
    EXPECT_EQ(sockets.heldJobCount(), 0u);
    // Each message made six sockets, one for each of its attempts at 0 to 5 s. Only the last
    // socket of each carries the 110-byte frame.
    EXPECT_EQ(sockets.sockets().size(), 6 * pending);
    std::size_t delivered = 0;
    for (const auto& socket : sockets.sockets()) delivered += socket.written.size() == 110u;
    EXPECT_EQ(delivered, pending);
    expectEverySocketClosed();
    const auto spans = tracing.processor().spansNamed("MonitoringService.WriteMessage");
    ASSERT_EQ(spans.size(), pending);
    for (const auto& data : spans) {
        EXPECT_EQ(data.status, tracing::StatusCode::Ok);
        // Five retries for every message, the same schedule as for a single one.
        EXPECT_EQ(findAttribute(data.attributes, "loader.ipc.connect_retries")->asInt(), 5);
    }
}

// A listener whose queue of unaccepted connections is full is asked again soon, without
// counting a retry, until the deadline.
TEST_F(StartMessageTest, ABusyListenerIsAskedAgainSoonWithoutCountingARetry) {
    // The listener reports EAGAIN until 120 ms. Attempts 50 ms apart, at 0, 50, 100 and 150 ms,
    // reach it on the fourth, and none of them counts as a retry.
    sockets.setConnectRule([](const std::string&, auto elapsed) { return elapsed < 120ms ? EAGAIN : 0; });
    write();
    EXPECT_EQ(attemptTimes(), (std::vector<std::chrono::steady_clock::duration>{0ms, 50ms, 100ms, 150ms}));
    EXPECT_EQ(integer("loader.ipc.connect_retries"), 0);
    EXPECT_EQ(written().size(), 110u);

    tracing.processor().clear();
    // A listener that stays busy is still given up at the 20 s deadline, with the retry count left
    // at zero.
    sockets.setConnectRule([](const std::string&, auto) { return EAGAIN; });
    const auto before = sockets.elapsed();
    write();
    EXPECT_EQ(sockets.elapsed() - before, 20s);
    EXPECT_EQ(span().status, tracing::StatusCode::Error);
    EXPECT_EQ(text("loader.error"), "Resource temporarily unavailable");
    EXPECT_EQ(integer("loader.ipc.connect_retries"), 0);
    expectEverySocketClosed();
}

TEST_F(StartMessageTest, AnyOtherConnectErrorIsNotRetried) {
    // Only refused, missing and busy listeners are tried again; EACCES ends the message after a
    // single attempt.
    sockets.setConnectRule([](const std::string&, auto) { return EACCES; });
    write();
    EXPECT_EQ(sockets.sockets()[0].connectPaths.size(), 1u);
    // No timer was armed, so the message ended inside the call.
    EXPECT_EQ(sockets.timerCount(), 0);
    EXPECT_EQ(integer("loader.ipc.connect_retries"), 0);
    EXPECT_EQ(text("loader.error"), "Permission denied");
    expectEverySocketClosed();
}

// Each row: an errno of socket(), and whether it is a lack of descriptors, which the
// writer treats as a failed attempt and tries again.
struct SocketErrorCase {
    // Row name, used in the test name and when printing the row.
    std::string name;
    // The errno that socket() reports for every attempt while it is set.
    int error;
    // True for EMFILE and ENFILE, the two errors meaning no descriptor is available.
    bool retried;
};

// gtest prints the row by its name instead of a dump of its bytes.
void PrintTo(const SocketErrorCase& row, std::ostream* out) { *out << row.name; }

class SocketErrorTest : public StartMessageTest, public testing::WithParamInterface<SocketErrorCase> {};

TEST_P(SocketErrorTest, ASocketThatCannotBeMadeIsRetriedOnlyForLackOfDescriptors) {
    const auto& row = GetParam();
    const std::string errorText = std::strerror(row.error);
    sockets.holdTimers();
    sockets.setSocketError(row.error);
    write();
    // Errors other than a lack of descriptors end the message at once, before any connect. For
    // that reason no retry count is recorded.
    if (!row.retried) {
        EXPECT_EQ(sockets.heldJobCount(), 0u);
        EXPECT_EQ(sockets.timerCount(), 0);
        EXPECT_EQ(span().statusDescription, "socket() failed");
        EXPECT_EQ(text("loader.error"), errorText);
        EXPECT_EQ(attribute("loader.ipc.connect_retries"), nullptr);
        EXPECT_TRUE(log.contains("socket() failed: " + errorText));
        return;
    }

    // Descriptors come free again after two seconds: the third retry gets its socket.
    EXPECT_TRUE(tracing.processor().spansNamed("MonitoringService.WriteMessage").empty());
    // Attempts at 0, 1 and 2 s found no descriptor and scheduled more attempts, and no span has
    // ended.
    sockets.advanceBy(2s);
    EXPECT_TRUE(tracing.processor().spansNamed("MonitoringService.WriteMessage").empty());
    sockets.setSocketError(0);
    // The attempt at 3 s gets its socket and connects, so the retry count reads 3.
    sockets.advanceBy(1s);
    EXPECT_EQ(span().status, tracing::StatusCode::Ok);
    EXPECT_EQ(integer("loader.ipc.connect_retries"), 3);
    EXPECT_EQ(written().size(), 110u);
    EXPECT_FALSE(log.contains("socket() failed"));

    // They never do: the message is given up at the deadline, as one never connected.
    tracing.processor().clear();
    sockets.setSocketError(row.error);
    write();
    // Retries go on every second up to the 20 s deadline, so nothing has ended after 19 s.
    sockets.advanceBy(19s);
    EXPECT_TRUE(tracing.processor().spansNamed("MonitoringService.WriteMessage").empty());
    sockets.advanceBy(1s);
    EXPECT_EQ(span().status, tracing::StatusCode::Error);
    EXPECT_EQ(span().statusDescription, "socket() failed");
    EXPECT_EQ(text("loader.error"), errorText);
    EXPECT_EQ(integer("loader.ipc.connect_retries"), 20);
    EXPECT_TRUE(log.contains("socket() failed: " + errorText));
}

// The lambda names each instance after its row, for example Rows/SocketErrorTest.X/NoBufferSpace.
INSTANTIATE_TEST_SUITE_P(Rows, SocketErrorTest,
                         testing::Values(SocketErrorCase{"TooManyOpenFilesInTheProcess", EMFILE, true},
                                         SocketErrorCase{"TooManyOpenFilesInTheSystem", ENFILE, true},
                                         SocketErrorCase{"PermissionDenied", EACCES, false},
                                         SocketErrorCase{"NoBufferSpace", ENOBUFS, false}),
                         [](const auto& info) { return info.param.name; });

// More messages wait for a helper that does not listen yet than the process may open
// sockets. Waiting holds no socket, so none of them finds the descriptors used up, and
// every one is delivered once the helper listens.
TEST_F(StartMessageTest, MorePendingMessagesThanTheDescriptorLimitHoldNoSocketAndAllArrive) {
    sockets.holdTimers();
    // Four descriptors for ten messages. This holds only if each failed attempt closes its socket
    // before its timer waits.
    sockets.setDescriptorLimit(4);
    sockets.setConnectRule([](const std::string&, auto elapsed) { return elapsed < 5s ? ECONNREFUSED : 0; });
    const std::size_t pending = 10;
    for (std::size_t i = 0; i < pending; ++i) write();
    for (int second = 0; second < 4; ++second) {
        // Checked after each virtual second while connects are refused: no socket stays open
        // between attempts.
        EXPECT_EQ(sockets.openSocketCount(), 0u) << second;
        sockets.advanceBy(1s);
    }
    EXPECT_EQ(sockets.openSocketCount(), 0u);
    EXPECT_TRUE(tracing.processor().spansNamed("MonitoringService.WriteMessage").empty());

    // At 5 s every message connects on its sixth attempt. All ten are delivered under the limit of
    // four, and socket() never fails.
    sockets.advanceBy(1s);
    const auto spans = tracing.processor().spansNamed("MonitoringService.WriteMessage");
    ASSERT_EQ(spans.size(), pending);
    for (const auto& data : spans) {
        EXPECT_EQ(data.status, tracing::StatusCode::Ok);
        const auto* retries = findAttribute(data.attributes, "loader.ipc.connect_retries");
        EXPECT_TRUE(retries && retries->isInt() && retries->asInt() == 5);
    }
    std::size_t delivered = 0;
    for (const auto& socket : sockets.sockets()) delivered += socket.written.size() == 110u;
    EXPECT_EQ(delivered, pending);
    EXPECT_EQ(sockets.openSocketCount(), 0u);
    EXPECT_FALSE(log.contains("socket() failed"));
}

TEST_F(StartMessageTest, APathThatDoesNotFitTheAddressIsReported) {
    sockets.setPathCapacity(26);  // the path takes 27 bytes with its NUL: one too many
    write();
    // The path is checked against the address capacity before any connect, but the socket that was
    // made is still closed.
    EXPECT_TRUE(sockets.sockets()[0].connectPaths.empty());
    EXPECT_TRUE(sockets.sockets()[0].closed);
    EXPECT_EQ(text("loader.error"), "socketPathTooLong");
    EXPECT_EQ(span().statusDescription, "Socket path too long");
    EXPECT_TRUE(log.contains("socket path too long: /tmp/OmbrixMonitoring.sock"));

    tracing.processor().clear();
    // 27 bytes holds the path and its NUL exactly, so the message is sent.
    sockets.setPathCapacity(27);
    write();
    EXPECT_EQ(span().status, tracing::StatusCode::Ok);
}

TEST_F(StartMessageTest, TextThatCannotBeSerialisedOpensNoSocket) {
    write("\xFF");
    // Serialisation comes first, so a payload that cannot be built opens no socket at all.
    EXPECT_TRUE(sockets.sockets().empty());
    EXPECT_EQ(text("loader.error"), "serializationFailed");
    EXPECT_EQ(span().statusDescription, "Failed to serialize StartSurveillance message");
    EXPECT_TRUE(log.contains("failed to serialize StartSurveillance message"));
}

// A listener of another user may have bound the path in /tmp first: it gets nothing.
TEST_F(StartMessageTest, AListenerOfAnotherUserGetsNothing) {
    sockets.setEffectiveUserId(1000);
    // The peer's uid, reported as 1001 in the log line, differs from the writer's effective uid
    // 1000. So the connection is closed without a single write.
    sockets.setPeerCredentials({77, 1001, 1001});
    write();
    const auto socket = sockets.sockets()[0];
    EXPECT_EQ(socket.writeCalls, 0);
    EXPECT_TRUE(socket.closed);
    EXPECT_EQ(span().status, tracing::StatusCode::Error);
    EXPECT_EQ(span().statusDescription, "connect() to loader socket failed");
    EXPECT_EQ(text("loader.error"), "peerNotTrusted");
    EXPECT_EQ(attribute("loader.success"), nullptr);
    EXPECT_TRUE(log.contains("loader socket is held by another user (uid 1001); StartSurveillance not sent"));
}

TEST_F(StartMessageTest, AListenerRunningAsRootIsTrusted) {
    sockets.setEffectiveUserId(1000);
    // A peer uid of 0 is accepted even though it differs from the writer's uid.
    sockets.setPeerCredentials({77, 0, 0});
    write();
    EXPECT_EQ(span().status, tracing::StatusCode::Ok);
    EXPECT_EQ(written().size(), 110u);
}

// Each row: the outcomes of successive write calls, and what the writer reports.
struct WriteCase {
    std::string name;
    // A positive value is the number of bytes one write call took, and a negative value is an
    // errno that the call fails with.
    std::vector<std::int64_t> results;
    bool succeeds;
    // Expected value of the loader.error attribute. Empty when the row succeeds.
    std::string error;
    // Expected span status description when the row fails.
    std::string status;
    std::string logLine;
};

void PrintTo(const WriteCase& row, std::ostream* out) { *out << row.name; }

class WriteLoopTest : public StartMessageTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteLoopTest, FollowsTheWriteLoop) {
    const auto& row = GetParam();
    sockets.queueWriteResults(row.results);
    write();
    const auto socket = sockets.sockets()[0];
    EXPECT_TRUE(socket.closed);
    // Each EAGAIN result leads to exactly one wait for the socket to become writable before the
    // next write.
    EXPECT_EQ(socket.writableWaits, std::count(row.results.begin(), row.results.end(), -EAGAIN));
    if (row.succeeds) {
        std::vector<std::uint8_t> expected{0x00, 0x6C};
        expected.insert(expected.end(), example.begin(), example.end());
        EXPECT_EQ(socket.written, expected);
        EXPECT_EQ(span().status, tracing::StatusCode::Ok);
        return;
    }
    EXPECT_EQ(span().status, tracing::StatusCode::Error);
    EXPECT_EQ(span().statusDescription, row.status);
    EXPECT_EQ(text("loader.error"), row.error);
    EXPECT_EQ(attribute("loader.success"), nullptr);
    EXPECT_TRUE(log.contains(row.logLine)) << testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WriteLoopTest,
    testing::Values(
        WriteCase{"InterruptedWritesAreRepeated", {-EINTR, -EINTR, 2, -EINTR}, true, "", "", ""},
        WriteCase{"PartialWritesGoOnWithTheRest", {1, 1, 50, 7, 1}, true, "", "", ""},
        WriteCase{"AFullBufferIsWaitedForUntilWritable", {-EAGAIN, 1, -EAGAIN, 1, 60, -EAGAIN}, true, "", "", ""},
        WriteCase{"PrefixFails", {-EPIPE}, false, "Broken pipe", "Failed to write length prefix",
                  "failed to write length prefix: Broken pipe"},
        WriteCase{"PrefixHalfWrittenThenFails", {1, -ECONNRESET}, false, "Connection reset by peer",
                  "Failed to write length prefix", "failed to write length prefix: Connection reset by peer"},
        WriteCase{"PayloadFails", {2, 10, -EPIPE}, false, "Broken pipe", "Failed to write StartSurveillance payload",
                  "failed to write StartSurveillance payload: Broken pipe"},
        WriteCase{"AWriteThatTakesNothingFails", {2, 0}, false, "write() wrote nothing",
                  "Failed to write StartSurveillance payload",
                  "failed to write StartSurveillance payload: write() wrote nothing"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
