// Stand-in for the monitoring helper that ships separately. It keeps the contract the
// application relies on and monitors nothing: it listens on the local socket, reads one
// framed start message per connection, checks it, logs its size and keys (never its
// values), answers nothing, and exits 0 on SIGTERM or SIGINT.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* socketPath = "/tmp/OmbrixMonitoring.sock";
// A client that stops sending is dropped after this long.
constexpr int readTimeoutMilliseconds = 5000;

void say(const std::string& line) { std::fprintf(stderr, "OmbrixLoader: %s\n", line.c_str()); }

std::string errorText() { return std::strerror(errno); }

// Reads exactly size bytes: false on end of stream, error or time-out.
bool readExactly(int descriptor, std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        pollfd ready{descriptor, POLLIN, 0};
        const int polled = ::poll(&ready, 1, readTimeoutMilliseconds);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t got = ::read(descriptor, data + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// True when the peer sent nothing after the frame and closed its end.
bool endsAfterFrame(int descriptor) {
    std::uint8_t extra;
    pollfd ready{descriptor, POLLIN, 0};
    if (::poll(&ready, 1, readTimeoutMilliseconds) <= 0) return false;
    return ::read(descriptor, &extra, 1) == 0;
}

void handleConnection(int connection) {
    std::uint8_t prefix[2];
    if (!readExactly(connection, prefix, sizeof prefix)) {
        say("rejected a connection: no length prefix");
        return;
    }
    const std::size_t length = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
    std::vector<std::uint8_t> payload(length);
    if (!readExactly(connection, payload.data(), length)) {
        say("rejected a message: fewer than " + std::to_string(length) + " payload bytes");
        return;
    }
    if (!endsAfterFrame(connection)) {
        say("rejected a message of " + std::to_string(length) + " bytes: more than one frame on the connection");
        return;
    }
    const auto message = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        say("rejected a message of " + std::to_string(length) + " bytes: not a JSON object");
        return;
    }
    std::string keys;
    bool allText = true;
    for (const auto& [key, value] : message.items()) {
        keys += (keys.empty() ? "" : ", ") + key;
        allText = allText && value.is_string();
    }
    static const char* required[] = {"baseUrl", "examUuid", "id", "sessionSecret", "studentUuid", "token"};
    bool complete = message.size() == 6 && allText;
    for (const char* key : required) complete = complete && message.contains(key);
    if (!complete || message["id"] != "StartSurveillance") {
        say("rejected a message of " + std::to_string(length) + " bytes with keys " + keys);
        return;
    }
    say("StartSurveillance received (" + std::to_string(length) + " bytes, keys " + keys + ")");
}

}  // namespace

int main() {
    // Termination requests arrive on a descriptor, so the wait for clients sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (signals < 0 || listener < 0) {
        say("cannot set up: " + errorText());
        return 1;
    }
    // A socket left by an earlier run is removed; any other kind of file is left alone.
    struct stat existing;
    if (::lstat(socketPath, &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(socketPath);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    const mode_t previousMask = ::umask(077);  // only this user may connect
    const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previousMask);
    if (bound != 0 || ::chmod(socketPath, 0600) != 0 || ::listen(listener, 16) != 0) {
        say(std::string("cannot listen on ") + socketPath + ": " + errorText());
        return 1;
    }
    struct stat own;
    ::stat(socketPath, &own);
    say(std::string("listening on ") + socketPath);

    while (true) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            say("poll failed: " + errorText());
            break;
        }
        if (waits[1].revents & POLLIN) break;
        if (waits[0].revents & POLLIN) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                handleConnection(connection);
                ::close(connection);
            }
        }
    }
    // The path is removed only while it is still this run's socket.
    struct stat current;
    if (::lstat(socketPath, &current) == 0 && current.st_ino == own.st_ino && current.st_dev == own.st_dev) {
        ::unlink(socketPath);
    }
    ::close(listener);
    say("stopped");
    return 0;
}
