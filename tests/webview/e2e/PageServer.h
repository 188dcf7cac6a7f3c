#pragma once

#include "support/TestHttpServer.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Test pages over HTTP on 127.0.0.1, on two ports (two origins: 0 and 1), serving what
// the test registered by path and a 404 for anything else.
class PageServer {
public:
    struct Response {
        int status = 200;
        std::string contentType = "text/html; charset=utf-8";
        std::string body;
        TestHttpServer::Headers headers = {};
    };
    using Request = TestHttpServer::Request;
    using Handler = std::function<Response(const Request&)>;

    PageServer();

    // "http://127.0.0.1:<port>" of origin 0 or 1.
    std::string origin(int which = 0) const;
    std::string url(const std::string& path, int which = 0) const { return origin(which) + path; }

    void page(const std::string& path, std::string html);
    // The handler runs on one of the server's threads.
    void handle(const std::string& path, Handler handler);
    int requestCount(const std::string& path) const;

private:
    struct Routes {
        std::mutex mutex;
        std::map<std::string, Handler> handlers;
    };
    std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
    std::unique_ptr<TestHttpServer> server_;
    int ports_[2] = {0, 0};
};
