#include "platform/core/HttpClient.h"

#include "platform/core/Log.h"
#include "platform/core/UrlError.h"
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
    static const Logger log(OMBRIX_BUNDLE_IDENTIFIER, "HttpClient");
    return log;
}

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class SoupEngine;

// One request from start to completion.
struct Exchange {
    Exchange(SoupEngine* engine, HttpRequest request, Completion<Result<HttpResponse>> completion)
        : engine(engine), request(std::move(request)), completion(std::move(completion)) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    SoupEngine* engine;
    HttpRequest request;
    Completion<Result<HttpResponse>> completion;
    GCancellable* cancellable = g_cancellable_new();
    SoupMessage* message = nullptr;
    GSource* deadline = nullptr;
    bool deadlinePassed = false;
    std::optional<soup::RefusedCertificate> refusedCertificate;
    std::string firstUri;  // as libsoup wrote the request's URI, before any redirect

    ~Exchange() {
        if (deadline != nullptr) {
            g_source_destroy(deadline);
            g_source_unref(deadline);
        }
        if (message != nullptr) g_object_unref(message);
        g_object_unref(cancellable);
    }
};

class SoupEngine {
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
        session_ = soup_session_new_with_options("timeout", 0u, nullptr);
        soup_session_remove_feature_by_type(session_, SOUP_TYPE_AUTH_MANAGER);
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
    void post(std::function<void()> work) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, context_);
        g_source_unref(source);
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
        SoupMessage* message =
            url.host() ? soup_message_new(exchange->request.method.c_str(), url.absoluteString().c_str()) : nullptr;
        if (message == nullptr) return finish(exchange, makeUrlError(NSURLErrorBadURL, url.absoluteString(), ""));
        exchange->message = message;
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

        if (!followRedirects_) soup_message_set_flags(message, SOUP_MESSAGE_NO_REDIRECT);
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

        // libsoup's own time-out only measures idleness; the deadline covers the whole request.
        const auto milliseconds = std::max<std::int64_t>(0, exchange->request.timeout.count());
        exchange->deadline = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(milliseconds, G_MAXUINT)));
        g_source_set_callback(
            exchange->deadline,
            [](gpointer data) -> gboolean {
                auto* pending = static_cast<Exchange*>(data);
                pending->deadlinePassed = true;
                g_cancellable_cancel(pending->cancellable);
                return G_SOURCE_REMOVE;
            },
            exchange.get(), nullptr);
        g_source_attach(exchange->deadline, context_);

        inFlight_.emplace(exchange.get(), exchange);
        soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT, exchange->cancellable,
                                         &SoupEngine::didSend, exchange.get());
    }

    // Cancels what is under way and ends the loop once every completion has run.
    void stop() {
        stopping_ = true;
        for (const auto& [key, exchange] : inFlight_) g_cancellable_cancel(exchange->cancellable);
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

        if (body == nullptr) {
            engine->finish(exchange, soup::urlErrorForFailure(error, exchange->deadlinePassed,
                                                              exchange->refusedCertificate,
                                                              exchange->request.url.absoluteString()));
            g_error_free(error);
        } else {
            engine->finish(exchange, makeResponse(exchange->message, exchange->request.url, exchange->firstUri, body));
            g_bytes_unref(body);
        }
        if (engine->stopping_ && engine->inFlight_.empty()) g_main_loop_quit(engine->loop_);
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
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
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

    void finish(const std::shared_ptr<Exchange>& exchange, Result<HttpResponse> result) {
        if (exchange->message != nullptr) g_signal_handlers_disconnect_by_data(exchange->message, exchange.get());
        if (exchange->deadline != nullptr) {
            g_source_destroy(exchange->deadline);
            g_source_unref(exchange->deadline);
            exchange->deadline = nullptr;
        }
        auto completion = std::move(exchange->completion);
        exchange->completion = nullptr;
        completion(std::move(result));
    }

    GMainContext* context_;
    GMainLoop* loop_ = nullptr;
    SoupSession* session_ = nullptr;
    GTlsDatabase* extraAnchors_ = nullptr;
    bool followRedirects_;
    bool keepCookies_;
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
        auto exchange = std::make_shared<Exchange>(engine_.get(), std::move(request), std::move(completion));
        // The engine outlives every closure queued on its context: its thread runs them
        // all before it lets the engine go.
        SoupEngine* engine = engine_.get();
        engine->post([engine, exchange] { engine->start(exchange); });
        // The cancel goes through the client's thread too: libsoup reacts to it there.
        cancellation.onCancel([weakEngine = std::weak_ptr<SoupEngine>(engine_),
                               weakExchange = std::weak_ptr<Exchange>(exchange)] {
            if (auto engine = weakEngine.lock()) engine->post([weakExchange] {
                if (auto exchange = weakExchange.lock()) g_cancellable_cancel(exchange->cancellable);
            });
        });
    }

private:
    std::shared_ptr<SoupEngine> engine_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(const HttpClientOptions& options) {
    return std::make_shared<SoupHttpClient>(options);
}

}  // namespace platform
