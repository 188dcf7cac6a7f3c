// The start message over the real socket path, against listeners the test runs, and
// the stand-in helper that the build stages into the bundle.
#include "session/MonitoringService.h"

#include "platform/core/InMemoryAssessmentSession.h"
#include "platform/core/InMemoryNetworkInformation.h"
#include "platform/core/Log.h"
#include "platform/core/UrlError.h"
#include "platform/core/WorkerPool.h"
#include "session/AssessmentManager.h"
#include "session/ServerCheck.h"
#include "support/TestEnvironment.h"
#include "support/WaitFor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
extern bool hasPrivateTmp;

namespace {

using tracing::findAttribute;
using namespace std::chrono_literals;

const std::string path = MonitoringService::socketPath;
const std::string example =
    R"({"baseUrl":"a\/b","examUuid":"e","id":"StartSurveillance","sessionSecret":"x","studentUuid":"s","token":"t"})";

int listenOnPath() {
    ::unlink(path.c_str());
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor, 8) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Accepts one connection (within the limit) and reads it to its end.
std::optional<std::vector<std::uint8_t>> receiveOne(int listener, int limitMilliseconds = 30000) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, limitMilliseconds) <= 0) return std::nullopt;
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[8192];
    while (true) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 10000) <= 0) break;
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(connection);
    return bytes;
}

class SocketTest : public testing::Test {
protected:
    ScopedTracing tracing;
    platform::LogCapture log;

    void TearDown() override { ::unlink(path.c_str()); }

    tracing::SpanData span() {
        auto spans = tracing.processor().spansNamed("MonitoringService.WriteMessage");
        EXPECT_EQ(spans.size(), 1u);
        return spans.empty() ? tracing::SpanData{} : spans.back();
    }
    std::int64_t retries() {
        auto data = span();
        auto* value = findAttribute(data.attributes, "loader.ipc.connect_retries");
        return value ? value->asInt() : -1;
    }
    std::string error() {
        auto data = span();
        auto* value = findAttribute(data.attributes, "loader.error");
        return value ? value->asString() : "<absent>";
    }
    // Returns once the message has been sent or given up.
    static void write(const std::string& secret = "x") {
        auto finished = std::make_shared<std::promise<void>>();
        MonitoringService::writeStartSurveillanceMessage("a/b", "e", "s", secret, "t",
                                                         [finished] { finished->set_value(); });
        ASSERT_EQ(finished->get_future().wait_for(30s), std::future_status::ready);
    }
};

TEST(PrivateTmpTest, EachTestHasATmpOfItsOwnWhenRunAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "shares /tmp under the resource lock";
    EXPECT_TRUE(hasPrivateTmp);
    // Nothing but the way to a build or source tree that lies under /tmp.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const auto name = entry.path().string() + "/";
        EXPECT_TRUE(std::string(OMBRIX_BUILD_DIR "/").rfind(name, 0) == 0 || std::string(OMBRIX_SOURCE_DIR "/").rfind(name, 0) == 0)
            << name;
    }
}

TEST_F(SocketTest, TheListenerReceivesExactlyTheFrame) {
    const int listener = listenOnPath();
    ASSERT_GE(listener, 0) << std::strerror(errno);
    auto received = std::async(std::launch::async, [listener] { return receiveOne(listener); });
    write();
    auto bytes = received.get();
    ::close(listener);
    ASSERT_TRUE(bytes);
    std::vector<std::uint8_t> expected{0x00, 0x6C};
    expected.insert(expected.end(), example.begin(), example.end());
    EXPECT_EQ(*bytes, expected);
    EXPECT_EQ(retries(), 0);
    EXPECT_EQ(span().status, tracing::StatusCode::Ok);
}

TEST_F(SocketTest, APayloadOf65535BytesArrivesWholeAndOneMoreSendsNothing) {
    const int listener = listenOnPath();
    ASSERT_GE(listener, 0);
    const std::size_t grow = example.size() - 1;
    auto received = std::async(std::launch::async, [listener] { return receiveOne(listener); });
    write(std::string(65535 - grow, 'x'));
    auto bytes = received.get();
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 65537u);
    EXPECT_EQ((*bytes)[0], 0xFF);
    EXPECT_EQ((*bytes)[1], 0xFF);
    EXPECT_EQ(bytes->back(), '}');

    tracing.processor().clear();
    received = std::async(std::launch::async, [listener] { return receiveOne(listener); });
    write(std::string(65536 - grow, 'x'));
    bytes = received.get();
    ::close(listener);
    ASSERT_TRUE(bytes) << "the connection is made, then closed unwritten";
    EXPECT_TRUE(bytes->empty());
    EXPECT_EQ(error(), "payloadTooLarge");
}

TEST_F(SocketTest, AListenerThatStartsFiveSecondsLateGetsTheMessageOnALaterRetry) {
    auto writer = std::async(std::launch::async, [] { write(); });
    std::this_thread::sleep_for(5s);
    const int listener = listenOnPath();
    ASSERT_GE(listener, 0);
    auto bytes = receiveOne(listener);
    writer.get();
    ::close(listener);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 110u);
    EXPECT_GE(retries(), 5);
    EXPECT_LE(retries(), 7);
}

TEST_F(SocketTest, WithoutAListenerItGivesUpAfterAboutTwentySeconds) {
    const auto start = std::chrono::steady_clock::now();
    write();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 19500ms);
    EXPECT_LT(took, 23s);
    EXPECT_EQ(retries(), 20);
    EXPECT_EQ(error(), "No such file or directory");
    EXPECT_TRUE(log.contains("connect() to loader socket failed after retry: No such file or directory"));
}

TEST_F(SocketTest, AConnectErrorOtherThanRefusedOrMissingIsNotRetried) {
    // A symbolic link that points at itself: connect() fails with ELOOP.
    ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0) << std::strerror(errno);
    const auto start = std::chrono::steady_clock::now();
    write();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_EQ(retries(), 0);
    EXPECT_EQ(error(), std::strerror(ELOOP));
}

// Another local user binds the path first: the secret and token must not reach it.
TEST_F(SocketTest, AListenerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
    int ready[2];
    int report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    ::unlink(path.c_str());
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int listener = listenOnPath();
        const char state = listener >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &state, 1);
        if (listener < 0) ::_exit(3);
        auto bytes = receiveOne(listener, 30000);
        const long count = bytes ? static_cast<long>(bytes->size()) : -1;
        (void)!::write(report[1], &count, sizeof count);
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'y');
    write();
    long count = -2;
    EXPECT_EQ(::read(report[0], &count, sizeof count), static_cast<ssize_t>(sizeof count));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(count, 0) << "the other user's listener received bytes";
    EXPECT_EQ(span().status, tracing::StatusCode::Error);
    EXPECT_EQ(error(), "peerNotTrusted");
    EXPECT_TRUE(log.contains("loader socket is held by another user (uid 65534); StartSurveillance not sent"));
    for (int descriptor : {ready[0], ready[1], report[0], report[1]}) ::close(descriptor);
}

// An HTTP client whose every request fails at once, as one to a server that is down.
class RefusingClient final : public platform::HttpClient {
public:
    void send(platform::HttpRequest request, platform::CancellationToken,
              platform::Completion<platform::Result<platform::HttpResponse>> completion) override {
        completion(platform::makeUrlError(platform::NSURLErrorCannotConnectToHost, request.url.absoluteString(), ""));
    }
};

// Start messages for a helper that does not listen yet wait up to 20 s each. Even with
// more of them than the shared pool has core threads, the respawn of
// the helper comes two seconds after its exit, and a failing server check, whose
// diagnostics are gathered on the pool, answers at once.
TEST_F(SocketTest, PendingWritesHoldUpNeitherTheRespawnNorAFailingCheck) {
    ScopedManualLoop mainLoop;
    TemporaryBundle bundle;
    const auto helperPath = bundle.root() / "Contents" / "Helpers" / "OmbrixLoader";
    std::filesystem::create_directories(helperPath.parent_path());
    std::ofstream(helperPath) << "#!/bin/sh\nwhile :; do sleep 0.05; done\n";
    std::filesystem::permissions(helperPath, std::filesystem::perms(0755));
    ::unlink(path.c_str());

    MonitoringService service;
    service.startLoaderProcess();
    const auto first = service.loaderProcess();
    ASSERT_TRUE(first && first->isRunning()) << testing::PrintToString(log.lines());
    service.setCredentials("x", "t");
    const unsigned pending = std::max(4u, std::thread::hardware_concurrency()) + 4;
    for (unsigned i = 0; i < pending; ++i) service.startSurveillance("a/b", "e", "s");

    const auto exitedAt = std::chrono::steady_clock::now();
    first->kill();
    std::shared_ptr<platform::LaunchedProcess> respawned;
    ASSERT_TRUE(waitFor(
        [&] {
            respawned = service.loaderProcess();
            return respawned && respawned != first;
        },
        25s));
    const auto respawnTook = std::chrono::steady_clock::now() - exitedAt;
    EXPECT_GE(respawnTook, 1900ms);
    EXPECT_LT(respawnTook, 3500ms);

    AssessmentManager assessment{{}, [](const platform::AssessmentConfiguration& configuration) {
                                     return std::make_shared<platform::InMemoryAssessmentSession>(configuration);
                                 }};
    ServerCheck::Services services{std::make_shared<RefusingClient>(),
                                   std::make_shared<platform::InMemoryNetworkInformation>(),
                                   [](const std::string&, std::int64_t, const std::string&) {}, 10s};
    std::optional<JsonValue> answer;
    const auto checkedAt = std::chrono::steady_clock::now();
    ServerCheck::check(assessment, "http://127.0.0.1:9/", [&](JsonValue value) { answer = std::move(value); },
                       services);
    ASSERT_TRUE(mainLoop.loop().runUntil([&] { return answer.has_value(); }, 25s));
    EXPECT_LT(std::chrono::steady_clock::now() - checkedAt, 1s);
    EXPECT_EQ(answer->asObject().at("ok"), JsonValue(false));
    EXPECT_TRUE(answer->asObject().at("details").asObject().contains("diagnostics"));

    // A listener takes every pending message (and the resend after the respawn), so no
    // write outlives the test.
    const int listener = listenOnPath();
    ASSERT_GE(listener, 0);
    for (unsigned i = 0; i < pending + 1; ++i) EXPECT_TRUE(receiveOne(listener, 5000)) << i;
    ::close(listener);
    EXPECT_TRUE(waitFor([&] { return tracing.processor().spansNamed("MonitoringService.WriteMessage").size() == pending + 1; }));
    service.stopLoaderProcess();
}

// More start messages wait for a helper that does not listen yet than the shared pool
// has threads at most. Waiting holds none of them: work given to the pool meanwhile runs
// at once, and every message still reaches the listener once it appears.
TEST_F(SocketTest, MorePendingMessagesThanThePoolHasThreadsHoldNoneOfThem) {
    ::unlink(path.c_str());
    MonitoringService service;
    service.setCredentials("x", "t");
    const std::size_t pending = platform::WorkerPool::sharedMaximumThreads + 64;
    for (std::size_t i = 0; i < pending; ++i) service.startSurveillance("a/b", "e", "s");

    auto ran = std::make_shared<std::promise<void>>();
    const auto submitted = std::chrono::steady_clock::now();
    platform::runOnPool([ran] { ran->set_value(); });
    ASSERT_EQ(ran->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - submitted, 500ms);
    EXPECT_TRUE(tracing.processor().spansNamed("MonitoringService.WriteMessage").empty());

    // A short accept queue: most connects find it full at first and try again.
    const int listener = listenOnPath();
    ASSERT_GE(listener, 0);
    std::size_t received = 0;
    while (received < pending) {
        auto bytes = receiveOne(listener, 5000);
        if (!bytes) break;
        EXPECT_EQ(bytes->size(), 110u);
        ++received;
    }
    ::close(listener);
    EXPECT_EQ(received, pending);
    ASSERT_TRUE(waitFor([&] { return tracing.processor().spansNamed("MonitoringService.WriteMessage").size() == pending; }));
    for (const auto& span : tracing.processor().spansNamed("MonitoringService.WriteMessage")) {
        EXPECT_EQ(span.status, tracing::StatusCode::Ok);
    }
}

// Entries of a directory of /proc/self ("fd", "task"), the listing's own descriptor left
// out; the most there can be when the listing cannot be opened (no descriptor left).
std::size_t entriesOf(const std::string& directory) {
    std::error_code error;
    std::filesystem::directory_iterator listing("/proc/self/" + directory, error);
    if (error) return std::numeric_limits<std::size_t>::max();
    std::size_t count = 0;
    for (; listing != std::filesystem::directory_iterator(); listing.increment(error)) ++count;
    return directory == "fd" && count > 0 ? count - 1 : count;
}

// More start messages wait for a helper that does not listen yet than the process may
// open descriptors. Waiting holds neither a descriptor nor a pool thread: the process's
// descriptors stay free for other work, pool work runs at once, and once a listener
// appears every message reaches it. The low limit is set in a child process of its own,
// so the rest of the tests keep theirs.
TEST_F(SocketTest, MorePendingMessagesThanTheDescriptorLimitHoldNoneAndAllArrive) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr rlim_t descriptorLimit = 128;
    constexpr std::size_t pending = 300;
    const auto run = [&]() -> std::string {
        std::ostringstream faults;
        const rlimit lowered{descriptorLimit, descriptorLimit};
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return std::string("setrlimit: ") + std::strerror(errno);
        ::unlink(path.c_str());
        std::thread([] {}).join();  // the runtime's own threads come with the first thread
        const std::size_t descriptorsBefore = entriesOf("fd");
        const std::size_t threadsBefore = entriesOf("task");

        MonitoringService service;
        service.setCredentials("x", "t");
        for (std::size_t i = 0; i < pending; ++i) service.startSurveillance("a/b", "e", "s");

        // Across two rounds of retries: at most the event thread's own descriptors and
        // the one attempt it is making are open, and the event thread is the one thread
        // more.
        std::size_t mostDescriptors = 0;
        std::size_t mostThreads = 0;
        const auto watchedUntil = std::chrono::steady_clock::now() + 2500ms;
        while (std::chrono::steady_clock::now() < watchedUntil) {
            mostDescriptors = std::max(mostDescriptors, entriesOf("fd"));
            mostThreads = std::max(mostThreads, entriesOf("task"));
            std::this_thread::sleep_for(5ms);
        }
        if (mostDescriptors > descriptorsBefore + 3)
            faults << "descriptors while waiting: " << mostDescriptors << " (" << descriptorsBefore << " before)\n";
        if (mostThreads > threadsBefore + 1)
            faults << "threads while waiting: " << mostThreads << " (" << threadsBefore << " before)\n";

        // Other work meanwhile: a pool job, the interface list (a netlink socket) and
        // plenty of sockets of its own.
        auto ran = std::make_shared<std::promise<void>>();
        const auto submitted = std::chrono::steady_clock::now();
        platform::runOnPool([ran] { ran->set_value(); });
        if (ran->get_future().wait_for(5s) != std::future_status::ready ||
            std::chrono::steady_clock::now() - submitted > 500ms)
            faults << "the pool job waited\n";
        ifaddrs* interfaces = nullptr;
        if (::getifaddrs(&interfaces) != 0) faults << "getifaddrs: " << std::strerror(errno) << "\n";
        else ::freeifaddrs(interfaces);
        std::vector<int> own;
        for (int i = 0; i < 64; ++i) {
            const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (descriptor < 0) {
                faults << "socket " << i << ": " << std::strerror(errno) << "\n";
                break;
            }
            own.push_back(descriptor);
        }
        for (int descriptor : own) ::close(descriptor);
        if (!tracing.processor().spansNamed("MonitoringService.WriteMessage").empty())
            faults << "a message ended before the listener appeared\n";

        const int listener = listenOnPath();
        if (listener < 0) return faults.str() + "listen: " + std::strerror(errno);
        std::size_t received = 0;
        while (received < pending) {
            auto bytes = receiveOne(listener, 5000);
            if (!bytes) break;
            if (bytes->size() != 110u) faults << "a frame of " << bytes->size() << " bytes\n";
            ++received;
        }
        ::close(listener);
        waitFor([&] { return tracing.processor().spansNamed("MonitoringService.WriteMessage").size() >= pending; });
        std::size_t sent = 0;
        for (const auto& span : tracing.processor().spansNamed("MonitoringService.WriteMessage"))
            sent += span.status == tracing::StatusCode::Ok;
        if (log.contains("socket() failed")) faults << "a message was dropped: socket() failed\n";
        faults << "delivered " << received << " of " << pending << ", " << sent << " sent\n";
        return faults.str();
    };
    EXPECT_EXIT(
        {
            const auto report = run();
            std::fputs(report.c_str(), stderr);
            std::exit(report == "delivered 300 of 300, 300 sent\n" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "delivered 300 of 300, 300 sent");
}

// The stand-in helper of the bundle, run with its standard error in a file.
class StandInHelper {
public:
    explicit StandInHelper(const std::filesystem::path& errorFile) : errorFile_(errorFile) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
        char* arguments[] = {const_cast<char*>(OMBRIX_LOADER_EXECUTABLE), nullptr};
        ::posix_spawn(&pid_, OMBRIX_LOADER_EXECUTABLE, &actions, nullptr, arguments, environ);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~StandInHelper() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const {
        std::ifstream in(errorFile_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return status;
    }

private:
    std::filesystem::path errorFile_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST_F(SocketTest, TheStandInHelperTakesTheMessageLogsNoSecretAndExitsOnSigterm) {
    // A socket file left behind by an earlier run.
    ::close(listenOnPath());
    const auto work = makeTemporaryDirectory("stand-in");
    StandInHelper helper(work / "stderr.txt");
    ASSERT_TRUE(waitFor([&] { return helper.output().find("listening on") != std::string::npos; }))
        << helper.output();
    struct stat socketFile;
    ASSERT_EQ(::stat(path.c_str(), &socketFile), 0);
    EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
    EXPECT_EQ(socketFile.st_mode & 0777, 0600u);

    auto finished = std::make_shared<std::promise<void>>();
    MonitoringService::writeStartSurveillanceMessage("https://exam.test/", "exam-1", "student-1", "very-secret",
                                                     "the-token", [finished] { finished->set_value(); });
    ASSERT_EQ(finished->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(span().status, tracing::StatusCode::Ok);
    ASSERT_TRUE(waitFor([&] { return helper.output().find("StartSurveillance received") != std::string::npos; }));
    const auto size = MonitoringService::startSurveillancePayload("https://exam.test/", "exam-1", "student-1",
                                                                  "very-secret", "the-token")
                          ->size();
    EXPECT_THAT(helper.output(), testing::HasSubstr("StartSurveillance received (" + std::to_string(size) +
                                                    " bytes, keys baseUrl, examUuid, id, sessionSecret, "
                                                    "studentUuid, token)"));

    // A frame whose payload is not the start message is refused.
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char frame[] = {0, 2, '[', ']'};
    ASSERT_EQ(::write(client, frame, sizeof frame), 4);
    ::close(client);
    ASSERT_TRUE(waitFor([&] { return helper.output().find("rejected") != std::string::npos; }));
    EXPECT_THAT(helper.output(), testing::HasSubstr("rejected a message of 2 bytes: not a JSON object"));

    const int status = helper.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file is removed";
    EXPECT_EQ(helper.output().find("very-secret"), std::string::npos);
    EXPECT_EQ(helper.output().find("the-token"), std::string::npos);
    std::filesystem::remove_all(work);
}

// The deepest message a frame can carry (its length has two bytes, so about 32,000
// levels of arrays, or 10,000 of objects) is refused like any other that is not the start
// message, and the helper goes on to take the next one.
TEST_F(SocketTest, TheStandInHelperRefusesTheDeepestFrameAndTakesTheNextMessage) {
    const auto work = makeTemporaryDirectory("stand-in");
    StandInHelper helper(work / "stderr.txt");
    ASSERT_TRUE(waitFor([&] { return helper.output().find("listening on") != std::string::npos; }))
        << helper.output();
    auto send = [&](const std::string& payload) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::string frame{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff)};
        frame += payload;
        ASSERT_EQ(::write(client, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        ::close(client);
    };
    constexpr std::size_t largest = 65535;
    const std::string head = "{\"id\":";
    const std::size_t arrays = (largest - head.size() - 2) / 2;
    const std::size_t objects = (largest - head.size() - 2) / 6;
    const std::string deepArrays = head + std::string(arrays, '[') + "1" + std::string(arrays, ']') + "}";
    std::string deepObjects = head;
    for (std::size_t i = 0; i < objects; ++i) deepObjects += "{\"a\":";
    deepObjects += "1" + std::string(objects, '}') + "}";
    for (const auto& payload : {deepArrays, deepObjects}) {
        ASSERT_LE(payload.size(), largest);
        ASSERT_NO_FATAL_FAILURE(send(payload));
        const std::string refusal = "rejected a message of " + std::to_string(payload.size()) + " bytes with keys id";
        ASSERT_TRUE(waitFor([&] { return helper.output().find(refusal) != std::string::npos; })) << helper.output();
    }

    auto finished = std::make_shared<std::promise<void>>();
    MonitoringService::writeStartSurveillanceMessage("https://exam.test/", "exam-1", "student-1", "very-secret",
                                                     "the-token", [finished] { finished->set_value(); });
    ASSERT_EQ(finished->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waitFor([&] { return helper.output().find("StartSurveillance received") != std::string::npos; }))
        << helper.output();
    const int status = helper.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::filesystem::remove_all(work);
}

}  // namespace
