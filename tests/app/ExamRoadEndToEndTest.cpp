// The whole exam road with the application binary itself: under an X server and a
// window manager of the test's own, against an exam server of the test's own over HTTPS
// on 127.0.0.1, supervising the stand-in monitoring helper of its bundle.
//
// The application runs in a mount namespace of its own, so nothing in it is told anything
// for the test: there the system's trust store file holds the test's root certificate
// (the application trusts only that store), and /tmp is a directory of the test, so the
// fixed monitoring socket path is the test's alone. The test stands on that path between
// the application and the helper, to read the start frame and pass it on.
#include "ApplicationTestSupport.h"
#include "ChildProcess.h"
#include "TestXDisplay.h"

#include "ExportRequestDecoding.h"
#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestHttpServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* systemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// What the exam service checks on a screenshot request: Base64 of HMAC-SHA256 over
// "<timestamp>:<URL>", keyed with the session secret.
std::string expectedSignature(const std::string& secret, const std::string& message) {
    unsigned char code[32];
    std::size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), code, sizeof code, &length);
    unsigned char text[4 * ((sizeof code + 2) / 3) + 1];
    EVP_EncodeBlock(text, code, static_cast<int>(length));
    return reinterpret_cast<const char*>(text);
}

// A 3x2 PNG.
const std::string screenshotPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02\x00\x00"
    "\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x30\x4e\x3b\x03\x41\x0c\x70\x16\x00\x50\x2a\x08"
    "\x5f\x4d\xc4\xad\x13\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// The exam page, doing what the exam service's page does: it asks for the public key,
// encrypts the session secret for it with WebCrypto (RSA-OAEP, SHA-256), posts it with
// the token, waits for the application to hand the secret back, starts the monitoring
// and shows a screenshot through the authenticated scheme. It reports each step to its
// server under /report/.
std::string examPage(const std::string& secret, const std::string& token) {
    return R"(<!DOCTYPE html><title>Exam</title><body><p>exam</p><script>
    const report = (step, value) => fetch('/report/' + step, { method: 'POST', body: JSON.stringify(value) });
    const post = (message) => window.webkit.messageHandlers.kioskBridge.postMessage(JSON.stringify(message));
    const handedBack = [];
    const original = window.__ombrixSetAppAuthSecret;
    window.__ombrixSetAppAuthSecret = (secret) => { handedBack.push(secret); report('secret', secret); original(secret); };
    (async () => {
      try {
        const keyText = JSON.parse(await post(['getEncryptionKey']));
        const spki = Uint8Array.from(atob(keyText), (c) => c.charCodeAt(0));
        const key = await crypto.subtle.importKey('spki', spki, { name: 'RSA-OAEP', hash: 'SHA-256' }, false, ['encrypt']);
        const ciphertext = new Uint8Array(await crypto.subtle.encrypt(
            { name: 'RSA-OAEP' }, key, new TextEncoder().encode()" +
           nlohmann::json(secret).dump() + R"()));
        await post(['SessionChanged', btoa(String.fromCharCode(...ciphertext)), )" +
           nlohmann::json(token).dump() + R"(]);
        while (handedBack.length === 0) await new Promise((resolve) => setTimeout(resolve, 50));
        await post(['StartSurveillance', location.origin, 'exam-7', 'student-42']);
        const screenshot = new Image();
        screenshot.onload = () => report('screenshot', 'loaded ' + screenshot.naturalWidth + 'x' + screenshot.naturalHeight);
        screenshot.onerror = () => report('screenshot', 'failed');
        screenshot.src = 'ombrix-res:' + location.origin + '/screenshot/current.png';
        document.body.appendChild(screenshot);
      } catch (error) {
        report('error', String(error));
      }
    })();
    </script>)";
}

// The test on the monitoring socket path, between the application and the helper: the
// helper's socket is moved aside, the test listens on the path, reads the one frame a
// connection carries and passes it on to the helper.
class SocketRelay {
public:
    explicit SocketRelay(const std::filesystem::path& socket)
        : socket_(socket), helperSocket_(socket.parent_path() / "OmbrixMonitoring-helper.sock") {}
    ~SocketRelay() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    bool takeOver() {
        if (::rename(socket_.c_str(), helperSocket_.c_str()) != 0) return false;
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = addressOf(socket_);
        const mode_t previous = ::umask(077);
        const bool listening = ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(listener_, 4) == 0;
        ::umask(previous);
        if (!listening) return false;
        thread_ = std::thread([this] { relay(); });
        return true;
    }

    // The payload of the frame passed on, once there was one.
    std::optional<std::string> frame() const {
        std::lock_guard lock(mutex_);
        return frame_;
    }

private:
    static sockaddr_un addressOf(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        return address;
    }

    void relay() {
        int connection = -1;
        while (!stopping_ && connection < 0) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0) connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (connection < 0) return;
        // The whole frame, up to the end the application closes.
        std::string bytes;
        char buffer[4096];
        while (!stopping_) {
            pollfd ready{connection, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(connection);
        if (bytes.size() >= 2) {
            std::lock_guard lock(mutex_);
            frame_ = bytes.substr(2);
        }
        const int helper = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto address = addressOf(helperSocket_);
        if (::connect(helper, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            (void)::write(helper, bytes.data(), bytes.size());
            ::shutdown(helper, SHUT_WR);
            // The helper reads up to the end and closes.
            pollfd closed{helper, POLLIN, 0};
            ::poll(&closed, 1, 5000);
        }
        ::close(helper);
    }

    std::filesystem::path socket_;
    std::filesystem::path helperSocket_;
    int listener_ = -1;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::optional<std::string> frame_;
};

TEST(ExamRoadEndToEndTest, TheCandidateConnectsTakesTheExamUnderMonitoringAndTheApplicationEndsCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "the application's own trust store needs a mount namespace (root)";
    ASSERT_TRUE(std::filesystem::exists(systemTrustStore));
    // Removed last, after the application and the X server have stopped.
    const ScopedWorkDirectory workDirectory("exam-road");
    const auto& work = workDirectory.path();

    // The exam server: its landing check, its exam page, its trace collector, its signed
    // screenshots, and the page's reports.
    const std::string secret = "s\xC3\xA9" "cret \xE2\x9C\x93 42";
    const std::string token = "token-7f3a";
    const TestCertificate authority = makeTestCertificate({.commonName = "Ombrix Test Root", .isAuthority = true});
    const TestCertificate serverCertificate = makeTestCertificate({}, &authority);
    TestHttpServer examServer([&](const TestHttpServer::Request& request) {
        if (request.method == "GET" && request.path == "/") {
            return TestHttpServer::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, examPage(secret, token)};
        }
        if (request.method == "GET" && request.path == "/screenshot/current.png") {
            const auto timestamp = request.header("X-App-Timestamp");
            const bool signedWithTheSecret =
                timestamp && request.header("X-App-Auth") == expectedSignature(secret, *timestamp + ":" + request.absoluteUrl()) &&
                request.header("Cookie") == "token=" + token;
            if (!signedWithTheSecret) return TestHttpServer::Reply{403, {}, "not signed with the session secret"};
            return TestHttpServer::Reply{200, {{"Content-Type", "image/png"}}, screenshotPng};
        }
        if (request.method == "GET") return TestHttpServer::Reply{404, {}, ""};
        return TestHttpServer::Reply{200, {}, ""};
    });
    const std::uint16_t examPort = examServer.listenHttps(serverCertificate, {authority});
    const std::string examOrigin = "https://127.0.0.1:" + std::to_string(examPort);
    auto requestsTo = [&](const std::string& method, const std::string& path) {
        std::vector<TestHttpServer::Request> found;
        for (auto& request : examServer.requests()) {
            if (request.method == method && request.path == path) found.push_back(request);
        }
        return found;
    };
    auto reported = [&](const std::string& step) -> std::optional<nlohmann::json> {
        const auto reports = requestsTo("POST", "/report/" + step);
        if (reports.empty()) return std::nullopt;
        return nlohmann::json::parse(reports.front().body, nullptr, false);
    };

    // The machine's trust store and /tmp, as the application sees them: the test's root,
    // and a directory of the test's (its home too).
    const auto trustStore = work / "ca-certificates.crt";
    std::ofstream(trustStore) << authority.certificatePem;
    const auto privateTmp = work / "tmp";
    std::filesystem::create_directory(privateTmp);
    std::filesystem::permissions(privateTmp, std::filesystem::perms::owner_all);

    TestXDisplay display(work);
    ASSERT_TRUE(display.isReady());
    ChildProcess::Options options;
    options.environment = {{"DISPLAY", display.name()},
                           {"HOME", "/tmp"},
                           {"XDG_CONFIG_HOME", "/tmp/config"},
                           {"XDG_RUNTIME_DIR", "/tmp"},
                           {"GDK_BACKEND", "x11"},
                           {"NO_AT_BRIDGE", "1"},
                           {"GSETTINGS_BACKEND", "memory"}};
    options.unsetEnvironment = {"WAYLAND_DISPLAY"};
    options.standardOutput = work / "stdout.txt";
    options.standardError = work / "stderr.txt";
    // unshare and the shell exec the application in the same process. (The X server is
    // reached on its abstract socket.) A build tree that lies under /tmp is bound into the
    // test's /tmp at its own path first, so that the application and its bundle stay there.
    ChildProcess application({"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                              "mount --bind \"$0\" \"$1\" && "
                              "case \"$4\" in /tmp/*) mkdir -p \"$2/${4#/tmp/}\" && mount --bind \"$4\" \"$2/${4#/tmp/}\" ;; esac && "
                              "mount --rbind \"$2\" /tmp && exec \"$3\"",
                              trustStore.string(), systemTrustStore, privateTmp.string(), OMBRIX_CANDIDATE_EXECUTABLE,
                              OMBRIX_BUILD_DIR},
                             options);
    auto printed = [&] { return contents(work / "stdout.txt"); };
    auto logged = [&] { return contents(work / "stderr.txt"); };
    auto everything = [&] { return "stdout:\n" + printed() + "\nstderr:\n" + logged(); };

    // The helper comes up with the application; the test takes its place on the socket path.
    std::optional<pid_t> helper;
    ASSERT_TRUE(waitFor([&] { return (helper = liveChildNamed(application.pid(), "OmbrixLoader")).has_value(); },
                        generousLimit(30s)))
        << everything();
    ASSERT_TRUE(waitFor([&] { return logged().find("OmbrixLoader: listening on") != std::string::npos; },
                        generousLimit(15s)))
        << everything();
    // Should the test end early, the helper goes too (the application's end is a SIGKILL then).
    struct StopHelper {
        pid_t pid;
        ~StopHelper() {
            if (!isGone(pid)) ::kill(pid, SIGKILL);
        }
    } stopHelper{*helper};
    SocketRelay relay(privateTmp / "OmbrixMonitoring.sock");
    ASSERT_TRUE(relay.takeOver()) << std::strerror(errno);

    // Scene 1: the candidate types the exam server's address on the landing page; the
    // server is checked, assessment mode begins and the page goes to the exam (which it
    // does only on an answer with "ok" true).
    ASSERT_TRUE(waitFor(
        [&] {
            xdotool(display.name(), {"key", "ctrl+a"});
            xdotool(display.name(), {"type", "--delay", "20", "127.0.0.1:" + std::to_string(examPort)});
            xdotool(display.name(), {"key", "Return"});
            return examServer.waitFor([&] { return !requestsTo("POST", "/").empty(); }, 5s);
        },
        60s))
        << everything();
    ASSERT_TRUE(examServer.waitFor([&] { return !requestsTo("GET", "/").empty(); }, 30s)) << everything();
    EXPECT_NE(printed().find("Assessment state:  active  (was activating )\n"), std::string::npos) << everything();

    // Scene 2: the exam page encrypts the session secret for the application's key and
    // receives the same secret back.
    ASSERT_TRUE(examServer.waitFor([&] { return reported("secret") || reported("error"); }, 30s)) << everything();
    ASSERT_FALSE(reported("error")) << reported("error")->dump();
    EXPECT_EQ(reported("secret"), nlohmann::json(secret));

    // Scene 3: the monitoring starts; the start frame carries that secret and token, and
    // the helper takes it.
    ASSERT_TRUE(waitFor([&] { return relay.frame().has_value(); }, 30s)) << everything();
    const auto frame = nlohmann::json::parse(*relay.frame(), nullptr, false);
    EXPECT_EQ(frame, nlohmann::json({{"id", "StartSurveillance"},
                                     {"baseUrl", examOrigin},
                                     {"examUuid", "exam-7"},
                                     {"studentUuid", "student-42"},
                                     {"sessionSecret", secret},
                                     {"token", token}}));
    EXPECT_TRUE(waitFor([&] { return logged().find("OmbrixLoader: StartSurveillance received") != std::string::npos; },
                        15s))
        << everything();

    // Scene 4: the screenshot on the exam page loads, signed with the session secret.
    ASSERT_TRUE(examServer.waitFor([&] { return reported("screenshot").has_value() || reported("error"); }, 30s))
        << everything();
    EXPECT_EQ(reported("screenshot"), nlohmann::json("loaded 3x2"));
    EXPECT_EQ(requestsTo("GET", "/screenshot/current.png").size(), 1u);

    // Scene 5: the exam server collects the application's traces.
    ASSERT_TRUE(examServer.waitFor([&] { return !requestsTo("POST", "/telemetry/v1/traces").empty(); }, 30s))
        << everything();

    // Scene 6: SIGTERM ends the application with status 0, the helper with it.
    application.signal(SIGTERM);
    const auto status = application.waitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << everything();
    EXPECT_TRUE(isGone(*helper)) << "the helper outlived the application";
    EXPECT_NE(logged().find("OmbrixLoader: stopped"), std::string::npos) << everything();

    // What was traced, up to the last export at the end: the road's spans, and neither
    // the secret nor the token in any of them.
    std::set<std::string> spans;
    for (const auto& trace : requestsTo("POST", "/telemetry/v1/traces")) {
        const auto decoded = decodeExportRequest(trace.headers, trace.body);
        ASSERT_TRUE(decoded.has_value());
        for (const auto& name : spanNames(*decoded)) spans.insert(name);
        EXPECT_EQ(decoded->SerializeAsString().find(secret), std::string::npos);
        EXPECT_EQ(decoded->SerializeAsString().find(token), std::string::npos);
    }
    EXPECT_THAT(spans, testing::IsSupersetOf({"AssessmentManager.BeginAssessmentMode", "SessionChanged"}));
    EXPECT_EQ(everything().find(secret), std::string::npos) << "the secret in a log line";
    EXPECT_EQ(everything().find(token), std::string::npos) << "the token in a log line";
}

}  // namespace
