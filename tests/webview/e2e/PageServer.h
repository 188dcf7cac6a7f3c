#pragma once

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// A small web server for test pages: libsoup on 127.0.0.1 only, on two ports (two
// origins: 0 and 1), serving what the test registered by path and a 404 for anything
// else. It runs on the thread's default main context and answers at most a bounded
// number of requests.
class PageServer {
public:
    struct Response {
        int status = 200;
        std::string contentType = "text/html; charset=utf-8";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers = {};
    };
    struct Request {
        std::string path;
        std::map<std::string, std::string> headers;
    };
    using Handler = std::function<Response(const Request&)>;

    PageServer();
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // "http://127.0.0.1:<port>" of origin 0 or 1.
    std::string origin(int which = 0) const;
    std::string url(const std::string& path, int which = 0) const { return origin(which) + path; }

    void page(const std::string& path, std::string html);
    void handle(const std::string& path, Handler handler);
    // Requests received so far, in order.
    const std::vector<Request>& requests() const { return requests_; }
    int requestCount(const std::string& path) const;

private:
    static void serve(SoupServer*, SoupServerMessage*, const char* path, GHashTable*, gpointer self);

    SoupServer* server_;
    int ports_[2] = {0, 0};
    std::map<std::string, Handler> handlers_;
    std::vector<Request> requests_;
};
