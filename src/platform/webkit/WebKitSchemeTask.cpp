#include "platform/webkit/WebKitSchemeTask.h"

#include "platform/core/EventLoop.h"
#include "platform/webkit/WebKitBodyInputStream.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace platform::webkit {

namespace {

bool equalsIgnoringCase(const std::string& a, const char* b) {
    const std::string other(b);
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const std::string* headerValue(const HttpHeaders& headers, const char* wanted) {
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, wanted)) return &value;
    }
    return nullptr;
}

// The MIME type of a Content-Type value, without its parameters.
std::optional<std::string> mimeType(const HttpHeaders& headers) {
    const std::string* value = headerValue(headers, "Content-Type");
    if (value == nullptr) return std::nullopt;
    std::string type = value->substr(0, value->find(';'));
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    if (type.empty()) return std::nullopt;
    return type;
}

// The length of the body as it will be read: Content-Length, unless the body was
// encoded on the wire (the client hands it over decoded); -1 when not known.
gint64 bodyLength(const HttpHeaders& headers) {
    const std::string* length = headerValue(headers, "Content-Length");
    const std::string* encoding = headerValue(headers, "Content-Encoding");
    if (length == nullptr || (encoding != nullptr && !equalsIgnoringCase(*encoding, "identity"))) return -1;
    gchar* end = nullptr;
    const gint64 value = g_ascii_strtoll(length->c_str(), &end, 10);
    return end != nullptr && *end == '\0' && !length->empty() && value >= 0 ? value : -1;
}

void finishWithError(WebKitURISchemeRequest* request, const Error& error) {
    GError* gerror = g_error_new_literal(g_quark_from_string(error.domain.c_str()), static_cast<gint>(error.code),
                                         error.localizedDescription().c_str());
    webkit_uri_scheme_request_finish_error(request, gerror);
    g_error_free(gerror);
}

struct SchemeRegistration {
    std::shared_ptr<UrlSchemeHandler> handler;
};

void startRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* registration = static_cast<SchemeRegistration*>(data);
    auto task = std::make_shared<WebKitSchemeTask>(request);
    task->setWhenStopped([handler = std::weak_ptr<UrlSchemeHandler>(registration->handler),
                          weakTask = std::weak_ptr<WebKitSchemeTask>(task)] {
        auto stopped = weakTask.lock();
        if (auto current = handler.lock(); current && stopped) current->stopURLSchemeTask(stopped);
    });
    registration->handler->startURLSchemeTask(task);
}

}  // namespace

// What the task and the request's weak reference share. Main thread only.
struct WebKitSchemeTask::Link {
    // Null once WebKit has let go of the request.
    WebKitURISchemeRequest* request = nullptr;
    bool finished = false;
    std::function<void()> whenStopped;

    static void requestGone(gpointer data, GObject*) {
        std::unique_ptr<std::shared_ptr<Link>> held(static_cast<std::shared_ptr<Link>*>(data));
        Link& link = **held;
        link.request = nullptr;
        if (link.finished || !link.whenStopped) return;
        // Not from inside WebKit's own clean-up: the stop may cancel work and call back.
        dispatchMain(std::exchange(link.whenStopped, nullptr));
    }
};

WebKitSchemeTask::WebKitSchemeTask(WebKitURISchemeRequest* request) : link_(std::make_shared<Link>()) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    uri_ = uri ? uri : "";
    link_->request = request;
    g_object_weak_ref(G_OBJECT(request), Link::requestGone, new std::shared_ptr<Link>(link_));
}

WebKitSchemeTask::~WebKitSchemeTask() {
    // The last holder may let go on a worker thread; WebKit is only called on the main one.
    runOnMain([link = link_] {
        link->whenStopped = nullptr;
        if (!link->request || link->finished) return;
        link->finished = true;
        finishWithError(link->request, Error("NSURLErrorDomain", -999, "cancelled"));
        // The weak reference goes with the request, which WebKit releases now.
    });
}

void WebKitSchemeTask::setWhenStopped(std::function<void()> whenStopped) { link_->whenStopped = std::move(whenStopped); }

std::optional<Url> WebKitSchemeTask::requestUrl() const {
    if (uri_.empty()) return std::nullopt;
    return Url::parse(uri_);
}

void WebKitSchemeTask::didReceiveResponse(const HttpResponse& response) {
    if (link_->finished || !link_->request) return;
    response_ = response;
}

void WebKitSchemeTask::didReceiveData(const std::string& data) {
    if (link_->finished || !link_->request) return;
    body_ += data;
}

void WebKitSchemeTask::didFinish() {
    if (link_->finished || !link_->request) return;
    if (!response_) return fail(Error("NSURLErrorDomain", -1011, "finished without a response"));
    const auto length = static_cast<gint64>(body_.size());
    respond(ResponseBody::complete(std::exchange(body_, {})), length);
}

void WebKitSchemeTask::didReceiveBody(std::shared_ptr<ResponseBody> body) {
    if (link_->finished || !link_->request) return;
    if (!response_) return fail(Error("NSURLErrorDomain", -1011, "finished without a response"));
    respond(std::move(body), bodyLength(response_->headers));
}

// WebKit takes the response at once and reads the body from it as it arrives.
void WebKitSchemeTask::respond(std::shared_ptr<ResponseBody> body, gint64 length) {
    link_->finished = true;
    GInputStream* stream = makeBodyInputStream(std::move(body));
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(response_->statusCode), nullptr);
    if (auto type = mimeType(response_->headers)) webkit_uri_scheme_response_set_content_type(response, type->c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response_->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(link_->request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void WebKitSchemeTask::didFailWithError(const Error& error) {
    if (link_->finished || !link_->request) return;
    fail(error);
}

void WebKitSchemeTask::fail(const Error& error) {
    link_->finished = true;
    finishWithError(link_->request, error);
}

void registerUrlScheme(WebKitWebContext* context, const std::string& scheme, std::shared_ptr<UrlSchemeHandler> handler) {
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), startRequest, new SchemeRegistration{std::move(handler)},
        [](gpointer data) { delete static_cast<SchemeRegistration*>(data); });
    // Pages served over https may use it without a mixed-content block.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
}

}  // namespace platform::webkit
