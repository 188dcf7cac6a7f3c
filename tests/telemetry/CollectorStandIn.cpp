#include "CollectorStandIn.h"

#include "ExportRequestDecoding.h"
#include "SelfSignedCertificate.h"
#include "support/TestEnvironment.h"

#include <libsoup/soup.h>

#include <future>
#include <stdexcept>

struct CollectorStandIn::Server {
    CollectorStandIn* owner = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    SoupServer* soup = nullptr;

    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto* server = static_cast<Server*>(data);
        Received received;
        received.method = soup_server_message_get_method(message);
        received.path = path;
        soup_message_headers_foreach(
            soup_server_message_get_request_headers(message),
            [](const char* name, const char* value, gpointer headers) {
                static_cast<platform::HttpHeaders*>(headers)->emplace_back(name, value);
            },
            &received.headers);
        GBytes* bytes = soup_message_body_flatten(soup_server_message_get_request_body(message));
        gsize size = 0;
        const auto* data_ = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        received.request = decodeExportRequest(received.headers, std::string(data_ ? data_ : "", size));
        g_bytes_unref(bytes);

        int status = 200;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(server->owner->mutex_);
            status = server->owner->status_;
            delay = server->owner->delay_;
        }
        server->owner->record(std::move(received));

        soup_server_message_set_status(message, static_cast<guint>(status), nullptr);
        if (delay.count() == 0) return;
        soup_server_message_pause(message);
        GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(
            timer,
            [](gpointer paused) -> gboolean {
                soup_server_message_unpause(static_cast<SoupServerMessage*>(paused));
                return G_SOURCE_REMOVE;
            },
            g_object_ref(message), g_object_unref);
        g_source_attach(timer, server->context);
        g_source_unref(timer);
    }
};

CollectorStandIn::CollectorStandIn()
    : directory_(makeTemporaryDirectory("collector")), certificateFile_(directory_ / "collector.pem"),
      server_(std::make_unique<Server>()) {
    const auto certificate = SelfSignedCertificate::make();
    certificate.writeCertificate(certificateFile_);
    server_->owner = this;

    std::promise<std::uint16_t> started;
    auto port = started.get_future();
    thread_ = std::thread([this, certificate, &started] {
        server_->context = g_main_context_new();
        g_main_context_push_thread_default(server_->context);
        server_->loop = g_main_loop_new(server_->context, FALSE);

        GError* error = nullptr;
        const std::string pem = certificate.certificatePem + certificate.privateKeyPem;
        GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
        std::uint16_t boundPort = 0;
        if (tls != nullptr) {
            server_->soup = soup_server_new("tls-certificate", tls, nullptr);
            g_object_unref(tls);
            soup_server_add_handler(server_->soup, nullptr, &Server::handle, server_.get(), nullptr);
            if (soup_server_listen_local(server_->soup, 0,
                                         static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS |
                                                                              SOUP_SERVER_LISTEN_IPV4_ONLY),
                                         &error)) {
                GSList* uris = soup_server_get_uris(server_->soup);
                if (uris != nullptr) boundPort = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
                g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            }
        }
        if (error != nullptr) g_error_free(error);
        started.set_value(boundPort);
        if (boundPort != 0) g_main_loop_run(server_->loop);

        if (server_->soup != nullptr) {
            soup_server_disconnect(server_->soup);
            g_object_unref(server_->soup);
        }
        // Let the disconnect's own clean-up run before the context goes.
        while (g_main_context_iteration(server_->context, FALSE)) {
        }
        g_main_loop_unref(server_->loop);
        g_main_context_pop_thread_default(server_->context);
        g_main_context_unref(server_->context);
    });
    port_ = port.get();
    if (port_ == 0) {
        thread_.join();
        throw std::runtime_error("the collector stand-in could not listen");
    }
}

CollectorStandIn::~CollectorStandIn() {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        server_->loop, nullptr);
    g_source_attach(quit, server_->context);
    g_source_unref(quit);
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void CollectorStandIn::setStatus(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void CollectorStandIn::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void CollectorStandIn::record(Received received) {
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(received));
    }
    changed_.notify_all();
}

std::vector<CollectorStandIn::Received> CollectorStandIn::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool CollectorStandIn::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

std::vector<std::vector<std::string>> CollectorStandIn::spanNamesPerRequest() const {
    std::vector<std::vector<std::string>> names;
    for (const auto& received : received()) {
        names.push_back(received.request ? spanNames(*received.request) : std::vector<std::string>{"<undecodable>"});
    }
    return names;
}
