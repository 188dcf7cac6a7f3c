#include "PageServer.h"

#include <stdexcept>

namespace {
constexpr std::size_t maximumRequests = 500;
}

PageServer::PageServer() : server_(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(server_, nullptr, serve, this, nullptr);
    for (int& port : ports_) {
        GError* error = nullptr;
        GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", 0);
        const gboolean listening = soup_server_listen(server_, address, SoupServerListenOptions(0), &error);
        g_object_unref(address);
        if (!listening) {
            std::string message = error ? error->message : "listen failed";
            g_clear_error(&error);
            throw std::runtime_error(message);
        }
        // The port the system chose is the last URI's.
        GSList* uris = soup_server_get_uris(server_);
        port = g_uri_get_port(static_cast<GUri*>(g_slist_last(uris)->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
}

PageServer::~PageServer() {
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

std::string PageServer::origin(int which) const { return "http://127.0.0.1:" + std::to_string(ports_[which]); }

void PageServer::page(const std::string& path, std::string html) {
    handle(path, [html = std::move(html)](const Request&) { return Response{200, "text/html; charset=utf-8", html}; });
}

void PageServer::handle(const std::string& path, Handler handler) { handlers_[path] = std::move(handler); }

int PageServer::requestCount(const std::string& path) const {
    int count = 0;
    for (const auto& request : requests_) count += request.path == path ? 1 : 0;
    return count;
}

void PageServer::serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<PageServer*>(data);
    if (self->requests_.size() >= maximumRequests) {
        soup_server_message_set_status(message, 503, nullptr);
        return;
    }
    Request request{path, {}};
    SoupMessageHeadersIter iter;
    const char* name;
    const char* value;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
    while (soup_message_headers_iter_next(&iter, &name, &value)) request.headers[name] = value;
    self->requests_.push_back(request);

    auto found = self->handlers_.find(path);
    if (found == self->handlers_.end()) {
        soup_server_message_set_status(message, 404, nullptr);
        return;
    }
    const Response response = found->second(request);
    soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(soup_server_message_get_response_headers(message), name.c_str(), value.c_str());
    }
    soup_server_message_set_response(message, response.contentType.c_str(), SOUP_MEMORY_COPY, response.body.data(),
                                     response.body.size());
}
