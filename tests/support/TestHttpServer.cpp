#include "support/TestHttpServer.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr guint stallTickMilliseconds = 20;
// A stalled answer gives up by itself after this long, so no test can hang on it.
constexpr guint stallLimitTicks = 30000 / stallTickMilliseconds;

bool sameName(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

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

struct TestHttpServer::Impl : std::enable_shared_from_this<Impl> {
    Handler handler;
    std::size_t maxRequests;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    std::vector<SoupServer*> servers;
    std::vector<GSocketService*> rawServices;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Request> recorded;
    std::size_t abandoned = 0;

    struct Stall {
        Impl* server;
        SoupServerMessage* message;
        guint ticks = 0;
        bool done = false;
    };
    std::vector<std::shared_ptr<Stall>> stalls;

    ~Impl() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Runs the work on the server's thread and waits for it.
    template <class F>
    auto onServerThread(F work) -> decltype(work()) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                (*static_cast<decltype(task)*>(data))();
                return G_SOURCE_REMOVE;
            },
            &task);
        return result.get();
    }

    void noteChange() { changed.notify_all(); }

    static void handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Request request;
        request.method = soup_server_message_get_method(message);
        GUri* uri = soup_server_message_get_uri(message);
        request.scheme = g_uri_get_scheme(uri);
        request.path = g_uri_get_path(uri);
        if (const char* query = g_uri_get_query(uri)) request.query = query;
        soup_message_headers_foreach(
            soup_server_message_get_request_headers(message),
            [](const char* name, const char* value, gpointer headers) {
                static_cast<Headers*>(headers)->emplace_back(name, value);
            },
            &request.headers);
        SoupMessageBody* body = soup_server_message_get_request_body(message);
        GBytes* bytes = soup_message_body_flatten(body);
        gsize size = 0;
        const auto* data_ = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        if (size > 0) request.body.assign(data_, size);
        g_bytes_unref(bytes);

        bool overLimit = false;
        {
            std::lock_guard lock(self->mutex);
            overLimit = self->recorded.size() >= self->maxRequests;
            self->recorded.push_back(request);
        }
        self->noteChange();

        Reply reply = overLimit ? Reply{503, {}, "request limit reached", false} : self->handler(request);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        std::string contentType = "text/plain";
        for (const auto& [name, value] : reply.headers) {
            if (sameName(name, "Content-Type")) {
                contentType = value;
            } else {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
        }
        soup_server_message_set_status(message, static_cast<guint>(reply.status), nullptr);
        if (reply.stall) {
            self->startStall(message);
        } else {
            soup_server_message_set_response(message, contentType.c_str(), SOUP_MEMORY_COPY, reply.body.data(),
                                             reply.body.size());
        }
    }

    void startStall(SoupServerMessage* message) {
        soup_message_headers_set_encoding(soup_server_message_get_response_headers(message), SOUP_ENCODING_CHUNKED);
        auto stall = std::make_shared<Stall>(Stall{this, message});
        stalls.push_back(stall);
        g_object_ref(message);
        // The client going away ends the message before its body was complete.
        g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                             auto* stall = static_cast<Stall*>(data);
                             if (stall->done) return;
                             stall->done = true;
                             {
                                 std::lock_guard lock(stall->server->mutex);
                                 ++stall->server->abandoned;
                             }
                             stall->server->noteChange();
                         }),
                         stall.get());
        GSource* tick = g_timeout_source_new(stallTickMilliseconds);
        g_source_set_callback(
            tick,
            [](gpointer data) -> gboolean {
                auto* stall = static_cast<Stall*>(data);
                if (stall->done) return G_SOURCE_REMOVE;
                if (++stall->ticks > stallLimitTicks) {
                    stall->done = true;
                    soup_message_body_complete(soup_server_message_get_response_body(stall->message));
                    soup_server_message_unpause(stall->message);
                    return G_SOURCE_REMOVE;
                }
                soup_message_body_append(soup_server_message_get_response_body(stall->message), SOUP_MEMORY_COPY, ".", 1);
                soup_server_message_unpause(stall->message);
                return G_SOURCE_CONTINUE;
            },
            stall.get(), nullptr);
        g_source_attach(tick, context);
        g_source_unref(tick);
    }

    std::uint16_t listen(SoupServer* server, SoupServerListenOptions options) {
        GError* error = nullptr;
        soup_server_add_handler(server, nullptr, &Impl::handle, this, nullptr);
        if (!soup_server_listen_local(server, 0, static_cast<SoupServerListenOptions>(options | SOUP_SERVER_LISTEN_IPV4_ONLY),
                                      &error)) {
            std::string message = error->message;
            g_error_free(error);
            g_object_unref(server);
            throw std::runtime_error("test server: " + message);
        }
        servers.push_back(server);
        GSList* uris = soup_server_get_uris(server);
        const auto port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        return port;
    }

    static gboolean answerRaw(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
        const auto* reply = static_cast<const std::string*>(data);
        GSocket* socket = g_socket_connection_get_socket(connection);
        g_socket_set_timeout(socket, 5);
        std::string received;
        char buffer[4096];
        while (received.find("\r\n\r\n") == std::string::npos) {
            const gssize count = g_socket_receive(socket, buffer, sizeof buffer, nullptr, nullptr);
            if (count <= 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
        if (!reply->empty()) g_socket_send(socket, reply->data(), reply->size(), nullptr, nullptr);
        g_socket_shutdown(socket, FALSE, TRUE, nullptr);
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return TRUE;
    }

    std::uint16_t listenRaw(std::string replyBytes) {
        GSocketService* service = g_socket_service_new();
        GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", 0);
        GSocketAddress* effective = nullptr;
        GError* error = nullptr;
        const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                      G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error);
        g_object_unref(address);
        if (!ok) {
            std::string message = error->message;
            g_error_free(error);
            g_object_unref(service);
            throw std::runtime_error("test server: " + message);
        }
        const auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
        g_object_unref(effective);
        g_signal_connect_data(service, "incoming", G_CALLBACK(&Impl::answerRaw), new std::string(std::move(replyBytes)),
                              [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                              GConnectFlags{});
        g_socket_service_start(service);
        rawServices.push_back(service);
        return port;
    }

    void shutDown() {
        for (auto& stall : stalls) {
            if (!stall->done) {
                stall->done = true;
                soup_message_body_complete(soup_server_message_get_response_body(stall->message));
                soup_server_message_unpause(stall->message);
            }
            g_signal_handlers_disconnect_by_data(stall->message, stall.get());
            g_object_unref(stall->message);
        }
        for (SoupServer* server : servers) {
            soup_server_disconnect(server);
            g_object_unref(server);
        }
        for (GSocketService* service : rawServices) {
            g_socket_service_stop(service);
            g_socket_listener_close(G_SOCKET_LISTENER(service));
            g_object_unref(service);
        }
        servers.clear();
        rawServices.clear();
        g_main_loop_quit(loop);
    }
};

TestHttpServer::TestHttpServer(Handler handler, std::size_t maxRequests) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->maxRequests = maxRequests;
    impl_->thread = std::thread([impl = impl_] {
        g_main_context_push_thread_default(impl->context);
        g_main_loop_run(impl->loop);
        while (g_main_context_iteration(impl->context, FALSE)) {
        }
        impl->stalls.clear();
        g_main_context_pop_thread_default(impl->context);
    });
}

TestHttpServer::~TestHttpServer() {
    impl_->onServerThread([impl = impl_.get()] { impl->shutDown(); });
    impl_->thread.join();
}

std::uint16_t TestHttpServer::listenHttp() {
    return impl_->onServerThread([impl = impl_.get()] {
        return impl->listen(soup_server_new(nullptr, nullptr), SoupServerListenOptions{});
    });
}

std::uint16_t TestHttpServer::listenHttps(const TestCertificate& certificate, const std::vector<TestCertificate>& issuers) {
    std::string pem = certificate.certificatePem;
    for (const auto& issuer : issuers) pem += issuer.certificatePem;
    pem += certificate.privateKeyPem;
    return impl_->onServerThread([impl = impl_.get(), pem] {
        GError* error = nullptr;
        GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
        if (tls == nullptr) {
            std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("test server certificate: " + message);
        }
        SoupServer* server = soup_server_new("tls-certificate", tls, nullptr);
        g_object_unref(tls);
        return impl->listen(server, SOUP_SERVER_LISTEN_HTTPS);
    });
}

std::uint16_t TestHttpServer::listenRaw(std::string replyBytes) {
    return impl_->onServerThread([impl = impl_.get(), bytes = std::move(replyBytes)]() mutable {
        return impl->listenRaw(std::move(bytes));
    });
}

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

bool TestHttpServer::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Woken by every recorded change; the slice covers a change between test and wait.
        std::unique_lock lock(impl_->mutex);
        impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}
