#include "platform/core/HttpClient.h"

#include "platform/core/Log.h"
#include "platform/core/UrlError.h"
#include "platform/glib/GLibPostedWork.h"
#include "platform/http/SoupUrlErrors.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <unordered_map>

// One SoupSession on a thread of its own, running its own GMainContext: everything of
// the session happens on that thread; other threads only queue work onto its context.
// The session has no cache and no authentication manager, and writes nothing to disk;
// a cookie jar (in memory only) and redirects only when the options ask for them.

namespace platform {

namespace {

const Logger& clientLog() {
    static const auto* log = new Logger(OMBRIX_BUNDLE_IDENTIFIER, "HttpClient");  // never destroyed: see Log.h
    return *log;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class SoupEngine;

// One request from start to completion: answered whole (send), or answered at its
// headers with the body streamed after them (open).
struct Exchange {
    Exchange(SoupEngine* engine, HttpRequest request, Completion<Result<HttpResponse>> completion)
        : engine(engine), request(std::move(request)), completion(std::move(completion)) {}
    Exchange(SoupEngine* engine, HttpRequest request, Completion<Result<HttpStreamedResponse>> opened)
        : engine(engine), request(std::move(request)), opened(std::move(opened)), streamed(true) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    SoupEngine* engine;
    HttpRequest request;
    Completion<Result<HttpResponse>> completion;
    Completion<Result<HttpStreamedResponse>> opened;
    const bool streamed = false;
    // While a streamed body is read: libsoup's stream, the body's writer, the chunk
    // being read into, and whether reading waits for the reader to make room.
    GInputStream* bodyStream = nullptr;
    std::shared_ptr<ResponseBody::Writer> writer;
    std::string chunk;
    bool waitingForRoom = false;
    GCancellable* cancellable = g_cancellable_new();
    SoupMessage* message = nullptr;
    GSource* deadline = nullptr;
    bool deadlineStarted = false;
    bool deadlinePassed = false;
    // The current message went out on its connection (any TLS handshake was over).
    bool sent = false;
    // The answer is taken at its headers, its body left unread (gotHeaders).
    bool cutAtHeaders = false;
    int redirects = 0;
    std::optional<soup::RefusedCertificate> refusedCertificate;
    std::string firstUri;  // as libsoup wrote the request's URI, before any redirect

    soup::FailedRequest failure() const { return {deadlinePassed, sent, refusedCertificate}; }

    ~Exchange() {
        if (deadline != nullptr) {
            g_source_destroy(deadline);
            g_source_unref(deadline);
        }
        if (bodyStream != nullptr) g_object_unref(bodyStream);
        if (message != nullptr) {
            g_signal_handlers_disconnect_by_data(message, this);
            g_object_unref(message);
        }
        g_object_unref(cancellable);
    }
};

class SoupEngine : public std::enable_shared_from_this<SoupEngine> {
public:
    explicit SoupEngine(const HttpClientOptions& options)
        : context_(g_main_context_new()), followRedirects_(options.followRedirects), keepCookies_(options.keepCookies) {
        if (options.additionalTrustAnchors) {
            GError* error = nullptr;
            extraAnchors_ = g_tls_file_database_new(options.additionalTrustAnchors->c_str(), &error);
            if (extraAnchors_ == nullptr) {
                clientLog().error(std::string("additional trust anchors not loaded: ") + error->message);
                g_error_free(error);
            }
        }
    }

    ~SoupEngine() {
        if (extraAnchors_ != nullptr) g_object_unref(extraAnchors_);
        g_main_context_unref(context_);
    }

    // The body of the client's thread.
    void run() {
        g_main_context_push_thread_default(context_);
        // As many connections to a host as browsers open: a few stalled requests must not
        // hold up every other request to that host.
        session_ = soup_session_new_with_options("timeout", 0u, "max-conns-per-host", maxConnectionsPerHost, nullptr);
        if (keepCookies_) {
            // A jar without storage: the cookies live as long as the client.
            SoupCookieJar* jar = soup_cookie_jar_new();
            soup_session_add_feature(session_, SOUP_SESSION_FEATURE(jar));
            g_object_unref(jar);
        }
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_loop_run(loop_);
        g_object_unref(session_);
        session_ = nullptr;
        // Let the session's own clean-up sources finish before the context goes.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
    }

    // Queues work on the client's thread; safe from any thread, never runs inline.
    void post(std::function<void()> work) { postToContext(context_, std::move(work)); }

    // A call of work for the exchange on this engine's thread, made when both are still
    // there by then. The exchange is known weakly, so that a late call can never reach
    // another exchange at the same address.
    std::function<void()> laterFor(const std::shared_ptr<Exchange>& exchange, void (SoupEngine::*work)(Exchange*)) {
        return [weakEngine = weak_from_this(), weakExchange = std::weak_ptr<Exchange>(exchange), work] {
            if (auto alive = weakEngine.lock()) alive->post([engine = alive.get(), weakExchange, work] {
                if (auto exchange = weakExchange.lock()) (engine->*work)(exchange.get());
            });
        };
    }

    void start(const std::shared_ptr<Exchange>& exchange) {
        if (stopping_ || g_cancellable_is_cancelled(exchange->cancellable)) {
            return finish(exchange, makeUrlError(NSURLErrorCancelled, exchange->request.url.absoluteString(), ""));
        }
        const Url& url = exchange->request.url;
        const std::string scheme = lowerCased(url.scheme());
        if (scheme == "data") return finish(exchange, dataResponse(url));
        // Nothing but the network: a "file:" URL would let a page probe local files.
        if (scheme != "http" && scheme != "https") {
            return finish(exchange, makeUrlError(NSURLErrorUnsupportedURL, url.absoluteString(), ""));
        }
        if (exchange->message != nullptr) {  // sent again after a redirect
            g_signal_handlers_disconnect_by_data(exchange->message, exchange.get());
            g_object_unref(exchange->message);
            exchange->message = nullptr;
        }
        if (exchange->bodyStream != nullptr) {
            g_object_unref(exchange->bodyStream);
            exchange->bodyStream = nullptr;
        }
        SoupMessage* message =
            url.host() ? soup_message_new(exchange->request.method.c_str(), url.absoluteString().c_str()) : nullptr;
        if (message == nullptr) return finish(exchange, makeUrlError(NSURLErrorBadURL, url.absoluteString(), ""));
        exchange->message = message;
        exchange->sent = false;
        exchange->cutAtHeaders = false;
        if (char* first = g_uri_to_string(soup_message_get_uri(message))) {
            exchange->firstUri = first;
            g_free(first);
        }
        // libsoup drops such a header with a critical warning; a request without it must not go out.
        for (const auto& [name, value] : exchange->request.headers) {
            if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
                return finish(exchange, makeUrlError(NSURLErrorUnknown, url.absoluteString(),
                                                     "the request header \"" + name + "\" cannot be sent"));
            }
        }

        // Redirects are followed here (followRedirect), never by libsoup.
        soup_message_set_flags(message, SOUP_MESSAGE_NO_REDIRECT);
        // No authentication: the session's manager stays, off for every message, since
        // without one libsoup would read a 401 answer's whole body before handing it over.
        soup_message_disable_feature(message, SOUP_TYPE_AUTH_MANAGER);
        SoupMessageHeaders* headers = soup_message_get_request_headers(message);
        for (const auto& [name, value] : exchange->request.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        const std::string& method = exchange->request.method;
        if (!exchange->request.body.empty() || (method != "GET" && method != "HEAD")) {
            GBytes* body = g_bytes_new(exchange->request.body.data(), exchange->request.body.size());
            soup_message_set_request_body_from_bytes(message, nullptr, body);
            g_bytes_unref(body);
        }
        g_signal_connect(message, "accept-certificate", G_CALLBACK(&SoupEngine::acceptCertificate), exchange.get());
        // libsoup's own time-out only measures idleness; the deadline covers the whole
        // request from when it leaves the queue: a connection being made for it, or the
        // request going out on one already open. Waiting for a free connection does not count.
        g_signal_connect(message, "network-event", G_CALLBACK(&SoupEngine::connectionEvent), exchange.get());
        g_signal_connect(message, "starting", G_CALLBACK(&SoupEngine::sending), exchange.get());
        g_signal_connect(message, "got-headers", G_CALLBACK(&SoupEngine::gotHeaders), exchange.get());
        inFlight_.emplace(exchange.get(), exchange);
        if (exchange->streamed) {
            soup_session_send_async(session_, message, G_PRIORITY_DEFAULT, exchange->cancellable, &SoupEngine::didOpen,
                                    exchange.get());
        } else {
            soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT, exchange->cancellable,
                                             &SoupEngine::didSend, exchange.get());
        }
    }

    // Cancels the request; a streamed body that waits for room learns of it at once.
    void cancel(Exchange* key) {
        auto found = inFlight_.find(key);
        if (found == inFlight_.end()) return;
        std::shared_ptr<Exchange> exchange = found->second;
        g_cancellable_cancel(exchange->cancellable);
        if (exchange->waitingForRoom) readBody(exchange);
    }

    // Once per exchange: a redirect's request goes on under the first one's deadline.
    void startDeadline(Exchange* exchange) {
        if (exchange->deadlineStarted) return;
        exchange->deadlineStarted = true;
        const auto milliseconds = std::max<std::int64_t>(0, exchange->request.timeout.count());
        exchange->deadline = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(milliseconds, G_MAXUINT)));
        g_source_set_callback(
            exchange->deadline,
            [](gpointer data) -> gboolean {
                auto* pending = static_cast<Exchange*>(data);
                pending->deadlinePassed = true;
                g_cancellable_cancel(pending->cancellable);
                pending->engine->cancel(pending);
                return G_SOURCE_REMOVE;
            },
            exchange, nullptr);
        g_source_attach(exchange->deadline, context_);
    }

    // Every redirect is followed here, not by libsoup: libsoup reads a redirect's whole
    // body before it follows it, keeps a POST's body only on 307 and 308, and sends a 307
    // or 308 on to a URL that is no network address. 301 and 302 turn a POST into a
    // GET, 303 anything but a HEAD, as browsers do; 307 and 308 keep method and body.
    // A redirect to anything but an http or https URL is a bad answer, whatever its code.
    bool followRedirect(const std::shared_ptr<Exchange>& exchange) {
        if (!followRedirects_) return false;
        SoupMessage* message = exchange->message;
        const unsigned status = soup_message_get_status(message);
        if (status != SOUP_STATUS_MOVED_PERMANENTLY && status != SOUP_STATUS_FOUND && status != SOUP_STATUS_SEE_OTHER &&
            status != SOUP_STATUS_TEMPORARY_REDIRECT && status != SOUP_STATUS_PERMANENT_REDIRECT) {
            return false;
        }
        const std::string failingUrl = exchange->request.url.absoluteString();
        if (++exchange->redirects > maxRedirects) {
            finish(exchange, makeUrlError(NSURLErrorHTTPTooManyRedirects, failingUrl, ""));
            return true;
        }
        const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
        GUri* target = location != nullptr ? g_uri_parse_relative(soup_message_get_uri(message), location,
                                                                  static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr)
                                           : nullptr;
        std::optional<Url> url;
        if (target != nullptr) {
            gchar* text = g_uri_to_string(target);
            g_uri_unref(target);
            url = Url::parse(text);
            g_free(text);
        }
        const std::string scheme = url ? lowerCased(url->scheme()) : "";
        if (!url || !url->host() || (scheme != "http" && scheme != "https")) {
            finish(exchange, makeUrlError(NSURLErrorBadServerResponse, failingUrl,
                                          location != nullptr ? "redirected to a URL that is not http or https"
                                                              : "a redirect without a location"));
            return true;
        }
        std::string& method = exchange->request.method;
        const bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
        if ((status == SOUP_STATUS_SEE_OTHER && method != "HEAD") || (status == SOUP_STATUS_FOUND && !safe) ||
            (status == SOUP_STATUS_MOVED_PERMANENTLY && method == "POST")) {
            method = "GET";
            exchange->request.body.clear();
            std::erase_if(exchange->request.headers, [](const auto& header) {
                const std::string name = lowerCased(header.first);
                return name == "content-type" || name == "content-encoding" || name == "content-length";
            });
        }
        // As libsoup does for its own redirects: credentials stay with their host.
        if (url->host() != exchange->request.url.host()) {
            std::erase_if(exchange->request.headers,
                          [](const auto& header) { return lowerCased(header.first) == "authorization"; });
        }
        exchange->request.url = std::move(*url);
        start(exchange);
        return true;
    }

    // Cancels what is under way and ends the loop once every completion has run.
    void stop() {
        stopping_ = true;
        std::vector<Exchange*> keys;
        for (const auto& [key, exchange] : inFlight_) keys.push_back(key);
        for (Exchange* key : keys) cancel(key);
        if (inFlight_.empty()) g_main_loop_quit(loop_);
    }

private:
    static gboolean acceptCertificate(SoupMessage*, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                                      gpointer data) {
        auto* exchange = static_cast<Exchange*>(data);
        if (GTlsDatabase* anchors = exchange->engine->extraAnchors_) {
            // The server now asked, which after a redirect is not the one first named.
            GUri* uri = soup_message_get_uri(exchange->message);
            const int port = g_uri_get_port(uri);
            GSocketConnectable* identity = g_network_address_new(
                g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "", static_cast<guint16>(port > 0 ? port : 443));
            const GTlsCertificateFlags ours =
                g_tls_database_verify_chain(anchors, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                                            nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
            g_object_unref(identity);
            if (ours == 0) return TRUE;
            // A chain to one of our anchors that is bad otherwise is judged by our anchors.
            if (!(ours & G_TLS_CERTIFICATE_UNKNOWN_CA)) errors = ours;
        }
        exchange->refusedCertificate = soup::RefusedCertificate{errors, isSelfSigned(certificate)};
        return FALSE;
    }

    static void connectionEvent(SoupMessage*, GSocketClientEvent, GIOStream*, gpointer data) {
        auto* exchange = static_cast<Exchange*>(data);
        exchange->engine->startDeadline(exchange);
    }

    static void sending(SoupMessage*, gpointer data) {
        auto* exchange = static_cast<Exchange*>(data);
        exchange->sent = true;
        exchange->engine->startDeadline(exchange);
    }

    // libsoup reads a 421 answer's whole body, of any size, before it hands the answer
    // over: such an answer is cut off at its headers and given with an empty body.
    static void gotHeaders(SoupMessage* message, gpointer data) {
        auto* exchange = static_cast<Exchange*>(data);
        if (soup_message_get_status(message) != SOUP_STATUS_MISDIRECTED_REQUEST) return;
        SoupEngine* engine = exchange->engine;
        auto found = engine->inFlight_.find(exchange);
        if (found == engine->inFlight_.end()) return;
        exchange->cutAtHeaders = true;
        // Not from inside libsoup's own reading: on the next turn of the loop.
        engine->laterFor(found->second, &SoupEngine::cancel)();
    }

    static bool isSelfSigned(GTlsCertificate* certificate) {
        if (g_tls_certificate_get_issuer(certificate) != nullptr) return false;
        gchar* subject = g_tls_certificate_get_subject_name(certificate);
        gchar* issuer = g_tls_certificate_get_issuer_name(certificate);
        const bool same = subject != nullptr && issuer != nullptr && g_strcmp0(subject, issuer) == 0;
        g_free(subject);
        g_free(issuer);
        return same;
    }

    static void didSend(GObject* source, GAsyncResult* result, gpointer data) {
        auto* key = static_cast<Exchange*>(data);
        SoupEngine* engine = key->engine;
        GError* error = nullptr;
        GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
        auto found = engine->inFlight_.find(key);
        std::shared_ptr<Exchange> exchange = std::move(found->second);
        engine->inFlight_.erase(found);

        if (body == nullptr && exchange->cutAtHeaders && !exchange->deadlinePassed) {
            engine->finish(exchange, makeResponse(exchange->message, exchange->request.url, exchange->firstUri, nullptr));
            g_error_free(error);
        } else if (body == nullptr) {
            engine->finish(exchange,
                           soup::urlErrorForFailure(error, exchange->failure(), exchange->request.url.absoluteString()));
            g_error_free(error);
        } else if (engine->followRedirect(exchange)) {
            g_bytes_unref(body);
        } else {
            engine->finish(exchange, makeResponse(exchange->message, exchange->request.url, exchange->firstUri, body));
            g_bytes_unref(body);
        }
        if (engine->stopping_ && engine->inFlight_.empty()) g_main_loop_quit(engine->loop_);
    }

    // The headers are in: the answer goes out now, and its body is read behind it.
    static void didOpen(GObject* source, GAsyncResult* result, gpointer data) {
        auto* key = static_cast<Exchange*>(data);
        SoupEngine* engine = key->engine;
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
        std::shared_ptr<Exchange> exchange = engine->inFlight_.at(key);

        if (stream == nullptr && exchange->cutAtHeaders && !exchange->deadlinePassed) {
            engine->inFlight_.erase(key);
            engine->finish(exchange, makeResponse(exchange->message, exchange->request.url, exchange->firstUri, nullptr));
            g_error_free(error);
        } else if (stream == nullptr) {
            engine->inFlight_.erase(key);
            engine->finish(exchange,
                           soup::urlErrorForFailure(error, exchange->failure(), exchange->request.url.absoluteString()));
            g_error_free(error);
        } else {
            exchange->bodyStream = stream;
            engine->inFlight_.erase(key);
            if (engine->followRedirect(exchange)) return engine->quitWhenStopped();
            engine->inFlight_.emplace(key, exchange);
            auto [body, writer] = ResponseBody::make();
            exchange->writer = writer;
            // A reader that lets go cancels the request on this thread.
            writer->whenCancelled(engine->laterFor(exchange, &SoupEngine::cancel));
            HttpResponse response = makeResponse(exchange->message, exchange->request.url, exchange->firstUri, nullptr);
            auto opened = std::exchange(exchange->opened, nullptr);
            opened(HttpStreamedResponse{std::move(response), std::move(body)});
            engine->readBody(exchange);
        }
        engine->quitWhenStopped();
    }

    // Reads the next chunk of a streamed body, unless the reader has no room for it yet.
    void readBody(const std::shared_ptr<Exchange>& exchange) {
        exchange->waitingForRoom = false;
        // A reader that let go (at the headers, say) has nothing more read for it.
        if (exchange->writer->cancelled()) g_cancellable_cancel(exchange->cancellable);
        if (g_cancellable_is_cancelled(exchange->cancellable)) return endBody(exchange, nullptr);
        if (exchange->writer->full()) {
            exchange->waitingForRoom = true;
            exchange->writer->whenRoom(laterFor(exchange, &SoupEngine::resumeBody));
            return;
        }
        // Read straight into the chunk the reader gets: no copy on this side.
        exchange->chunk.resize(bodyChunkSize);
        g_input_stream_read_async(exchange->bodyStream, exchange->chunk.data(), exchange->chunk.size(),
                                  G_PRIORITY_DEFAULT, exchange->cancellable, &SoupEngine::didReadBody, exchange.get());
    }

    void resumeBody(Exchange* key) {
        auto found = inFlight_.find(key);
        // A copy: the read may end the body, which erases the table's own pointer.
        if (found != inFlight_.end() && found->second->waitingForRoom) readBody(std::shared_ptr(found->second));
    }

    static void didReadBody(GObject* source, GAsyncResult* result, gpointer data) {
        auto* key = static_cast<Exchange*>(data);
        SoupEngine* engine = key->engine;
        GError* error = nullptr;
        const gssize size = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        std::shared_ptr<Exchange> exchange = engine->inFlight_.at(key);
        if (size < 0) {
            engine->endBody(exchange, error);
            g_error_free(error);
        } else if (size == 0) {
            exchange->writer->finish();
            engine->endBody(exchange, nullptr);
        } else {
            exchange->chunk.resize(static_cast<std::size_t>(size));
            exchange->writer->write(std::exchange(exchange->chunk, {}));
            engine->readBody(exchange);
        }
    }

    // The body ended, failed or was cancelled: the request is over. Taken by value, so the
    // exchange outlives its erasure from the table here.
    void endBody(std::shared_ptr<Exchange> exchange, const GError* error) {
        if (error != nullptr || g_cancellable_is_cancelled(exchange->cancellable)) {
            GError* cancelled = error == nullptr ? g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled") : nullptr;
            exchange->writer->fail(soup::urlErrorForFailure(error != nullptr ? error : cancelled, exchange->failure(),
                                                            exchange->request.url.absoluteString()));
            if (cancelled != nullptr) g_error_free(cancelled);
        }
        inFlight_.erase(exchange.get());
        stopDeadline(exchange);
        quitWhenStopped();
    }

    void quitWhenStopped() {
        if (stopping_ && inFlight_.empty()) g_main_loop_quit(loop_);
    }

    // The final answer; after a redirect its URL is the last one asked.
    static HttpResponse makeResponse(SoupMessage* message, const Url& requested, const std::string& firstUri, GBytes* body) {
        std::optional<Url> finalUrl;
        if (char* finalText = g_uri_to_string(soup_message_get_uri(message))) {
            if (firstUri != finalText) finalUrl = Url::parse(finalText);
            g_free(finalText);
        }
        HttpResponse response{.statusCode = static_cast<int>(soup_message_get_status(message)),
                              .headers = {},
                              .body = {},
                              .url = finalUrl.value_or(requested)};
        soup_message_headers_foreach(
            soup_message_get_response_headers(message),
            [](const char* name, const char* value, gpointer data) {
                static_cast<HttpHeaders*>(data)->emplace_back(name, value);
            },
            &response.headers);
        gsize size = 0;
        const auto* bytes = body != nullptr ? static_cast<const char*>(g_bytes_get_data(body, &size)) : nullptr;
        if (size > 0) response.body.assign(bytes, size);
        return response;
    }

    // A "data:" URL answers itself: its bytes, its media type, and no HTTP status.
    static Result<HttpResponse> dataResponse(const Url& url) {
        char* contentType = nullptr;
        GBytes* bytes = soup_uri_decode_data_uri(url.absoluteString().c_str(), &contentType);
        if (bytes == nullptr) return makeUrlError(NSURLErrorBadURL, url.absoluteString(), "not a data URL");
        HttpResponse response{.statusCode = 0, .headers = {}, .body = {}, .url = url};
        if (contentType != nullptr) response.headers.emplace_back("Content-Type", contentType);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size > 0) response.body.assign(data, size);
        g_bytes_unref(bytes);
        g_free(contentType);
        return response;
    }

    // The request's one answer: whole, or for a streamed one with its body complete
    // already; or its failure.
    void finish(const std::shared_ptr<Exchange>& exchange, Result<HttpResponse> result) {
        if (exchange->message != nullptr) g_signal_handlers_disconnect_by_data(exchange->message, exchange.get());
        stopDeadline(exchange);
        if (exchange->streamed) {
            auto opened = std::exchange(exchange->opened, nullptr);
            if (!result.ok()) return opened(result.error());
            HttpResponse response = std::move(result.value());
            auto body = ResponseBody::complete(std::exchange(response.body, {}));
            return opened(HttpStreamedResponse{std::move(response), std::move(body)});
        }
        auto completion = std::move(exchange->completion);
        exchange->completion = nullptr;
        completion(std::move(result));
    }

    void stopDeadline(const std::shared_ptr<Exchange>& exchange) {
        if (exchange->deadline == nullptr) return;
        g_source_destroy(exchange->deadline);
        g_source_unref(exchange->deadline);
        exchange->deadline = nullptr;
    }

    static constexpr int maxRedirects = 20;  // libsoup's own limit
    static constexpr int maxConnectionsPerHost = 6;
    // What one read of a streamed body asks for: libsoup hands over what it has, up to this.
    static constexpr std::size_t bodyChunkSize = 64 * 1024;

    GMainContext* context_;
    GMainLoop* loop_ = nullptr;
    SoupSession* session_ = nullptr;
    GTlsDatabase* extraAnchors_ = nullptr;
    const bool followRedirects_;
    const bool keepCookies_;
    // Keyed by address: the engine's callbacks get the raw pointer as user data.
    std::unordered_map<Exchange*, std::shared_ptr<Exchange>> inFlight_;
    bool stopping_ = false;
};

class SoupHttpClient final : public HttpClient {
public:
    explicit SoupHttpClient(const HttpClientOptions& options) : engine_(std::make_shared<SoupEngine>(options)) {
        thread_ = std::thread([engine = engine_] { engine->run(); });
    }

    ~SoupHttpClient() override {
        engine_->post([engine = engine_.get()] { engine->stop(); });
        // The last owner may let go inside a completion, on the client's own thread.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    void send(HttpRequest request, CancellationToken cancellation,
              Completion<Result<HttpResponse>> completion) override {
        begin(std::make_shared<Exchange>(engine_.get(), std::move(request), std::move(completion)), cancellation);
    }

    void open(HttpRequest request, CancellationToken cancellation,
              Completion<Result<HttpStreamedResponse>> completion) override {
        begin(std::make_shared<Exchange>(engine_.get(), std::move(request), std::move(completion)), cancellation);
    }

private:
    void begin(std::shared_ptr<Exchange> exchange, const CancellationToken& cancellation) {
        // The engine outlives every closure queued on its context: its thread runs them
        // all before it lets the engine go. The exchange goes there whole: it must end on
        // that thread, as libsoup wants its body stream closed where the session runs.
        // Nothing of this client is read once the exchange is queued: its completion may
        // let the client go on the client's thread before this returns.
        SoupEngine* engine = engine_.get();
        std::weak_ptr<SoupEngine> weakEngine = engine_;
        std::weak_ptr<Exchange> weakExchange = exchange;
        engine->post([engine, exchange = std::move(exchange)] { engine->start(exchange); });
        // The cancel goes through the client's thread too: libsoup reacts to it there.
        cancellation.onCancel([weakEngine = std::move(weakEngine), weakExchange] {
            if (auto engine = weakEngine.lock()) engine->post([engine = engine.get(), weakExchange] {
                if (auto exchange = weakExchange.lock()) {
                    g_cancellable_cancel(exchange->cancellable);
                    engine->cancel(exchange.get());
                }
            });
        });
    }

    std::shared_ptr<SoupEngine> engine_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options) {
    return std::make_shared<SoupHttpClient>(options);
}

}  // namespace platform
