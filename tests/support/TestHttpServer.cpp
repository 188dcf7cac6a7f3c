#include "support/TestHttpServer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

// Sets the pace of the trickle in stall, and the cap on how long a stalled, streamed or chunked
// answer runs.
constexpr auto stallTick = std::chrono::milliseconds(20);
constexpr auto stallLimit = std::chrono::seconds(30);
// A request head that passes 64 KiB without a blank line ends the connection. Accepting refuses a
// connection while 64 are open.
constexpr std::size_t headLimit = 64 * 1024;
constexpr std::size_t connectionLimit = 64;

// Case-insensitive. The four-iterator std::equal also requires equal lengths, so "content-type"
// matches "Content-Type" but "Content-Type2" does not.
bool sameName(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Codes not listed here get the generic phrase "Status", so any status can still be sent.
std::string reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

struct SslContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextDeleter>;

// SSL_CTX_use_certificate takes its own reference, so the leaf is freed here. add_extra_chain_cert
// takes ownership of each issuer certificate, so those are not freed. Any unreadable PEM throws.
SslContext makeSslContext(const TestCertificate& certificate, const std::vector<TestCertificate>& issuers) {
    SslContext context(SSL_CTX_new(TLS_server_method()));
    auto load = [](const std::string& pem) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (x509 == nullptr) throw std::runtime_error("test server: bad certificate");
        return x509;
    };
    X509* leaf = load(certificate.certificatePem);
    SSL_CTX_use_certificate(context.get(), leaf);
    X509_free(leaf);
    for (const auto& issuer : issuers) SSL_CTX_add_extra_chain_cert(context.get(), load(issuer.certificatePem));
    BIO* bio = BIO_new_mem_buf(certificate.privateKeyPem.data(), static_cast<int>(certificate.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr || SSL_CTX_use_PrivateKey(context.get(), key) != 1) throw std::runtime_error("test server: bad key");
    EVP_PKEY_free(key);
    return context;
}

// One accepted connection: plain or TLS.
class Stream {
public:
    Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    // Frees only the TLS state; the socket is closed by the thread that accepted it, after serving
    // returns.
    ~Stream() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    // Reads some bytes; 0 at the end of the stream or on any failure.
    std::size_t read(char* buffer, std::size_t size) {
        if (ssl_ != nullptr) {
            const int count = SSL_read(ssl_, buffer, static_cast<int>(size));
            return count > 0 ? static_cast<std::size_t>(count) : 0;
        }
        const ssize_t count = ::recv(fd_, buffer, size, 0);
        return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    // Loops until every byte is out, because send and SSL_write may take only part. MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE on the plain path; the TLS path relies on the
    // constructor ignoring SIGPIPE.
    bool write(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t count = 0;
            if (ssl_ != nullptr) {
                count = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            } else {
                count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            }
            if (count <= 0) return false;
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }
    // TLS may already hold decrypted bytes that poll on the socket cannot see, so readers check
    // this before waiting for readability.
    bool hasBufferedInput() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
    int fd() const { return fd_; }

private:
    int fd_;
    SSL* ssl_;
};

}  // namespace

// Repeated headers are joined in order with ", ": "Accept: a" and "accept: b" give "a, b". An
// absent header gives nullopt.
std::optional<std::string> TestHttpServer::Request::header(const std::string& name) const {
    std::optional<std::string> joined;
    for (const auto& [key, value] : headers) {
        if (!sameName(key, name)) continue;
        joined = joined ? *joined + ", " + value : value;
    }
    return joined;
}

std::string TestHttpServer::Request::absoluteUrl() const {
    return scheme + "://" + header("Host").value_or("") + path + (query ? "?" + *query : "");
}

struct TestHttpServer::Impl {
    Handler handler;
    // Requests beyond this many are still recorded but are answered 503.
    std::size_t maxRequests = 0;
    std::atomic<bool> stopping{false};
    // Readable once the server stops: wakes every wait at once.
    const int stopSignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    ~Impl() { ::close(stopSignal); }

    // Guards recorded, abandoned, listeners, connections, threads and sslContexts. It is mutable
    // so const readers can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Request> recorded;
    // Counts answers the client left before they ended; stall and writeChunks add to it.
    std::size_t abandoned = 0;
    std::vector<int> listeners;
    std::list<int> connections;  // open sockets, shut down on stop
    std::vector<std::thread> threads;
    std::vector<SslContext> sslContexts;

    void noteChange() { changed.notify_all(); }

    // Waits until the socket is readable or the server stops.
    bool waitReadable(int fd) const {
        // poll waits without a timeout on both the socket and the stop eventfd. EINTR loops. The
        // stop entry is checked first, so a stop wins even when data is also readable.
        while (!stopping) {
            pollfd entries[2] = {{fd, POLLIN, 0}, {stopSignal, POLLIN, 0}};
            const int ready = ::poll(entries, 2, -1);
            if (ready < 0 && errno != EINTR) return false;
            if (entries[1].revents != 0) return false;
            if (entries[0].revents != 0) return true;
        }
        return false;
    }

    // Port 0 lets the kernel pick a free port, which getsockname then reads back for the caller.
    // The accept thread is registered under the mutex so stop joins it.
    std::uint16_t listenOn(std::function<void(int)> serve) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("test server: cannot listen on 127.0.0.1");
        }
        std::lock_guard lock(mutex);
        listeners.push_back(fd);
        threads.emplace_back([this, fd, serve = std::move(serve)] { acceptLoop(fd, serve); });
        return ntohs(address.sin_port);
    }

    void acceptLoop(int listener, const std::function<void(int)>& serve) {
        while (waitReadable(listener)) {
            // A failed accept is retried after the next wait for readability rather than ending
            // the loop.
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            std::lock_guard lock(mutex);
            // Checked under the same lock stop takes, so no connection is added after stop has
            // shut down the ones it saw.
            if (stopping || connections.size() >= connectionLimit) {
                ::close(connection);
                continue;
            }
            // Head and body go out as two writes: neither waits for the other's acknowledgement.
            const int noDelay = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            connections.push_back(connection);
            // The thread removes and closes its socket under the mutex, so stop never shuts down a
            // descriptor that was already closed and reused.
            threads.emplace_back([this, connection, serve] {
                serve(connection);
                std::lock_guard done(mutex);
                connections.remove(connection);
                ::close(connection);
            });
        }
    }

    // Keeps one connection alive across requests. buffered carries bytes read past one request
    // into the next, so pipelined requests are not lost. A failed read, a false answer, or
    // Connection: close ends the loop.
    void serveHttp(Stream& stream, const std::string& scheme) {
        std::string buffered;
        while (!stopping) {
            auto request = readRequest(stream, buffered, scheme);
            if (!request) return;
            bool overLimit = false;
            {
                std::lock_guard lock(mutex);
                // With maxRequests 2, the third request is still recorded, making three, and gets
                // 503 without reaching the handler. With maxRequests 0 even the first request gets
                // 503.
                overLimit = recorded.size() >= maxRequests;
                recorded.push_back(*request);
            }
            // Notified after the lock is released, waking any waitFor to test its condition again.
            noteChange();
            const Reply reply = overLimit ? Reply{503, {}, "request limit reached", false} : handler(*request);
            if (!answer(stream, *request, reply)) return;
            if (sameName(request->header("Connection").value_or(""), "close")) return;
        }
    }

    std::optional<Request> readRequest(Stream& stream, std::string& buffered, const std::string& scheme) {
        std::size_t headEnd;
        char chunk[4096];
        while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
            // Checked before each read, so the buffer may pass the limit by up to one 4096-byte
            // chunk before the connection is dropped.
            if (buffered.size() > headLimit) return std::nullopt;
            if (!stream.hasBufferedInput() && !waitReadable(stream.fd())) return std::nullopt;
            const std::size_t count = stream.read(chunk, sizeof chunk);
            if (count == 0) return std::nullopt;
            buffered.append(chunk, count);
        }
        const std::string head = buffered.substr(0, headEnd);
        buffered.erase(0, headEnd + 4);

        Request request;
        request.scheme = scheme;
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        // Splits on the first two spaces: "GET /a?b=1 HTTP/1.1" gives method "GET", path "/a" and
        // query "b=1". A request line without two spaces drops the connection.
        const auto firstSpace = requestLine.find(' ');
        const auto secondSpace = requestLine.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos) return std::nullopt;
        request.method = requestLine.substr(0, firstSpace);
        const std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        const auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.query = target.substr(question + 1);
        // Lines without a colon are skipped. Leading spaces and tabs are cut from each value;
        // trailing ones are kept.
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        // Only Content-Length bodies are read. Without the header the body is empty, and anything
        // after the head stays buffered as the start of the next request.
        const std::size_t bodyLength = std::stoul(request.header("Content-Length").value_or("0"));
        while (buffered.size() < bodyLength) {
            if (!stream.hasBufferedInput() && !waitReadable(stream.fd())) return std::nullopt;
            const std::size_t count = stream.read(chunk, sizeof chunk);
            if (count == 0) return std::nullopt;
            buffered.append(chunk, count);
        }
        request.body = buffered.substr(0, bodyLength);
        // Bytes past the body remain in buffered for the next readRequest call.
        buffered.erase(0, bodyLength);
        return request;
    }

    // Returns whether the connection may carry another request. Silent, stall and bodySource
    // answers always end it; they are tried in that order, before chunks and the plain body.
    bool answer(Stream& stream, const Request& request, const Reply& reply) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
        bool typed = false;
        for (const auto& [name, value] : reply.headers) {
            typed = typed || sameName(name, "Content-Type");
            head += name + ": " + value + "\r\n";
        }
        // A reply without Content-Type gets text/plain.
        if (!typed) head += "Content-Type: text/plain\r\n";
        // 204, 304 and HEAD answers send neither Content-Length nor a body.
        const bool bodiless = reply.status == 304 || reply.status == 204 || request.method == "HEAD";
        if (reply.silent) return stall(stream, "", false);
        // The announced length is far beyond what the trickle delivers, so the client sees a body
        // that does not end.
        if (reply.stall) return stall(stream, head + "Content-Length: 100000000\r\n\r\n");
        if (reply.bodySource) return streamBody(stream, head, reply);
        if (reply.chunks) return writeChunks(stream, head + "Transfer-Encoding: chunked\r\n\r\n", reply);
        if (!bodiless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        // Written apart: a large body is not copied once more behind its head.
        return stream.write(head + "\r\n") && (bodiless || stream.write(reply.body));
    }

    // A body that never ends: a byte every tick until the client goes away; or, without
    // the trickle, nothing at all. The client sends nothing while it waits, so anything
    // readable (its close) means it left.
    bool stall(Stream& stream, const std::string& head, bool trickle = true) {
        // A silent stall has an empty head and writes nothing before waiting.
        bool gone = !head.empty() && !stream.write(head);
        const auto giveUp = std::chrono::steady_clock::now() + stallLimit;
        while (!gone && !stopping && std::chrono::steady_clock::now() < giveUp) {
            pollfd entries[2] = {{stream.fd(), POLLIN, 0}, {stopSignal, POLLIN, 0}};
            // A positive poll result comes from either the client's socket or the stop signal, and
            // only the first counts as the client leaving. After a 20 ms timeout, one more byte is
            // written when trickling.
            if (::poll(entries, 2, static_cast<int>(stallTick.count())) > 0) {
                gone = entries[0].revents != 0;
                break;
            }
            gone = trickle && !stream.write(".");
        }
        // Counted only when the client left, not when the server stopped or the 30 s cap ran out.
        if (gone) {
            {
                std::lock_guard lock(mutex);
                ++abandoned;
            }
            noteChange();
        }
        return false;  // the connection ends with the stall
    }

    // A body made piece by piece; chunked unless its length was given. The connection ends with it.
    bool streamBody(Stream& stream, const std::string& head, const Reply& reply) {
        // A Content-Length among the reply headers turns chunk framing off, and the pieces are
        // written as they are.
        const bool chunked = std::none_of(reply.headers.begin(), reply.headers.end(),
                                          [](const auto& header) { return sameName(header.first, "Content-Length"); });
        if (!stream.write(head + (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n"))) return false;
        const auto giveUp = std::chrono::steady_clock::now() + stallLimit;
        while (!stopping && std::chrono::steady_clock::now() < giveUp) {
            const std::string piece = reply.bodySource();
            // An empty piece ends the body.
            if (piece.empty()) break;
            char size[32];
            // Chunk sizes are hexadecimal: a 26-byte piece goes out as "1a\r\n", then the piece,
            // then "\r\n".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!(chunked ? stream.write(size + piece + "\r\n") : stream.write(piece))) return false;
        }
        // The terminating chunk is sent whether the source ran dry, the cap ran out or the server
        // stopped.
        if (chunked) stream.write("0\r\n\r\n");
        return false;
    }

    bool writeChunks(Stream& stream, const std::string& head, const Reply& reply) {
        // A positive sendBuffer shrinks this socket's kernel send buffer, which limits how many
        // unread bytes it holds for the client before writes block.
        if (reply.sendBuffer > 0) ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDBUF, &reply.sendBuffer, sizeof reply.sendBuffer);
        bool gone = !stream.write(head);
        const auto giveUp = std::chrono::steady_clock::now() + stallLimit;
        while (!gone && !stopping && std::chrono::steady_clock::now() < giveUp) {
            const std::optional<std::string> piece = reply.chunks();
            // nullopt ends the body. The result of writing the last chunk is returned, so a
            // completed chunked answer leaves the connection open for the next request.
            if (!piece) return stream.write("0\r\n\r\n");
            // An empty chunk would be written as "0\r\n\r\n", which ends a chunked body, so it is
            // skipped.
            if (piece->empty()) continue;
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
            gone = !stream.write(size) || !stream.write(*piece) || !stream.write("\r\n");
        }
        if (gone) {
            {
                std::lock_guard lock(mutex);
                ++abandoned;
            }
            noteChange();
        }
        return false;  // an answer cut short ends its connection
    }

    // Reads and discards until the request head ends, the client closes or the server stops. It
    // then sends the fixed bytes and half-closes so the client sees the end of the stream; the
    // calling thread closes the socket.
    static void answerRaw(int connection, const std::string& reply, const Impl& self) {
        std::string received;
        char buffer[4096];
        while (received.find("\r\n\r\n") == std::string::npos && self.waitReadable(connection)) {
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
        if (!reply.empty()) ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
    }

    void stop() {
        std::vector<std::thread> toJoin;
        {
            std::lock_guard lock(mutex);
            // The flag, the eventfd write and the shutdowns all happen under the mutex, so no
            // accept thread can register a connection that misses the shutdown.
            stopping = true;
            const std::uint64_t one = 1;
            // The eventfd is never read back, so it stays readable and every later poll returns at
            // once.
            [[maybe_unused]] const auto written = ::write(stopSignal, &one, sizeof one);
            // shutdown makes blocked recv and SSL_read calls return, which ends each serve loop.
            for (int connection : connections) ::shutdown(connection, SHUT_RDWR);
        }
        // Threads may still add threads until they see the flag; join until none is left.
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (threads.empty()) break;
                // Joined outside the lock, because ending threads take the mutex to remove their
                // socket; joining under it would deadlock.
                toJoin.swap(threads);
            }
            for (auto& thread : toJoin) thread.join();
            toJoin.clear();
        }
        // Listeners close only after every accept thread has ended, so no accept uses a closed
        // descriptor.
        for (int listener : listeners) ::close(listener);
    }
};

TestHttpServer::TestHttpServer(Handler handler, std::size_t maxRequests) : impl_(std::make_shared<Impl>()) {
    // Ignored process-wide, because SSL_write reaches the socket without MSG_NOSIGNAL, and writing
    // to a peer that closed would otherwise raise SIGPIPE and end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    impl_->handler = std::move(handler);
    impl_->maxRequests = maxRequests;
}

// Every thread is joined here, before impl_ is released, which keeps the raw Impl pointers
// captured by the serve lambdas valid.
TestHttpServer::~TestHttpServer() { impl_->stop(); }

std::uint16_t TestHttpServer::listenHttp() {
    return impl_->listenOn([impl = impl_.get()](int connection) {
        Stream stream(connection, nullptr);
        impl->serveHttp(stream, "http");
    });
}

std::uint16_t TestHttpServer::listenHttps(const TestCertificate& certificate, const std::vector<TestCertificate>& issuers) {
    SSL_CTX* context = nullptr;
    {
        // The context stays in sslContexts for the server's life; the lambda keeps only the raw
        // pointer.
        auto made = makeSslContext(certificate, issuers);
        context = made.get();
        std::lock_guard lock(impl_->mutex);
        impl_->sslContexts.push_back(std::move(made));
    }
    return impl_->listenOn([impl = impl_.get(), context](int connection) {
        // A five-second receive timeout bounds blocking reads, so a client that connects and never
        // completes the handshake does not hold the thread for long.
        timeval limit{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        // The Stream is made before the handshake, so SSL_free runs on every return path.
        Stream stream(connection, ssl);
        // A client that refuses the certificate ends the handshake here.
        if (SSL_accept(ssl) != 1) {
            // Clears the failure from this thread's OpenSSL error queue.
            ERR_clear_error();
            return;
        }
        impl->serveHttp(stream, "https");
        // Sends a TLS close_notify before the thread closes the socket.
        SSL_shutdown(ssl);
    });
}

// Answers each connection with replyBytes once the request head has arrived, whatever was asked;
// nothing is recorded.
std::uint16_t TestHttpServer::listenRaw(std::string replyBytes) {
    return impl_->listenOn([impl = impl_.get(), reply = std::move(replyBytes)](int connection) {
        Impl::answerRaw(connection, reply, *impl);
    });
}

// Sends the bytes as soon as a client connects, without reading anything, then half-closes.
std::uint16_t TestHttpServer::listenGreeting(std::string bytes) {
    return impl_->listenOn([bytes = std::move(bytes)](int connection) {
        ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(connection, SHUT_WR);
    });
}

// The TLS counterpart of listenRaw; the certificate is served without issuers.
std::uint16_t TestHttpServer::listenRawHttps(const TestCertificate& certificate, std::string replyBytes, bool closeNotify) {
    SSL_CTX* context = nullptr;
    {
        auto made = makeSslContext(certificate, {});
        context = made.get();
        std::lock_guard lock(impl_->mutex);
        impl_->sslContexts.push_back(std::move(made));
    }
    return impl_->listenOn([impl = impl_.get(), context, reply = std::move(replyBytes), closeNotify](int connection) {
        timeval limit{5, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        Stream stream(connection, ssl);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            return;
        }
        std::string received;
        char buffer[4096];
        while (received.find("\r\n\r\n") == std::string::npos) {
            if (!stream.hasBufferedInput() && !impl->waitReadable(connection)) return;
            const std::size_t count = stream.read(buffer, sizeof buffer);
            if (count == 0) return;
            received.append(buffer, count);
        }
        if (!reply.empty()) stream.write(reply);
        // closeNotify chooses whether the TLS close_notify alert comes before the TCP half-close.
        // Without it the client sees the stream end with no alert.
        if (closeNotify) SSL_shutdown(ssl);
        ::shutdown(connection, SHUT_WR);
    });
}

// Returns a copy taken under the lock, so it does not change as more requests arrive.
std::vector<TestHttpServer::Request> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t TestHttpServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

std::size_t TestHttpServer::abandonedCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->abandoned;
}

// The condition runs without the server's mutex, so it may call requestCount or requests, which
// lock it themselves.
bool TestHttpServer::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by every recorded change; the slice covers a change between test and wait.
        std::unique_lock lock(impl_->mutex);
        // When nothing changes, a 1000 ms limit gives about fifty checks.
        impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}
