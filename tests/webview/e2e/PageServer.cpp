/*
 * Serves test pages from one route table shared by two listening ports. The server's callback
 * holds its own pointer to that table and looks up each request's exact path under the table's
 * mutex. It copies the handler and releases the lock before running it, so a slow handler never
 * blocks `handle()`. Unregistered paths get a plain-text 404.
 */
#include "PageServer.h"

PageServer::PageServer() {
    server_ = std::make_unique<TestHttpServer>(
        [routes = routes_](const TestHttpServer::Request& request) {
            Handler handler;
            {
                std::lock_guard lock(routes->mutex);
                auto found = routes->handlers.find(request.path);
                if (found != routes->handlers.end()) handler = found->second;
            }
            if (!handler) return TestHttpServer::Reply{404, {{"Content-Type", "text/plain"}}, "not found"};
            Response response = handler(request);
            // Content-Type is appended after any headers the handler set itself.
            response.headers.emplace_back("Content-Type", response.contentType);
            return TestHttpServer::Reply{response.status, std::move(response.headers), std::move(response.body)};
        },
        500);
    // Each call opens a separate port; index 0 and 1 become the two origins.
    for (int& port : ports_) port = server_->listenHttp();
}

std::string PageServer::origin(int which) const { return "http://127.0.0.1:" + std::to_string(ports_[which]); }

void PageServer::page(const std::string& path, std::string html) {
    handle(path, [html = std::move(html)](const Request&) { return Response{200, "text/html; charset=utf-8", html}; });
}

void PageServer::handle(const std::string& path, Handler handler) {
    std::lock_guard lock(routes_->mutex);
    routes_->handlers[path] = std::move(handler);
}

int PageServer::requestCount(const std::string& path) const {
    int count = 0;
    for (const auto& request : server_->requests()) count += request.path == path ? 1 : 0;
    return count;
}
