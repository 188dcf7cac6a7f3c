/*
 * The default open waits for send's whole answer and wraps it as a stream that is already
 * finished.
 */
#include "platform/core/HttpClient.h"

namespace platform {

void HttpClient::open(HttpRequest request, CancellationToken cancellation,
                      Completion<Result<HttpStreamedResponse>> completion) {
    send(std::move(request), std::move(cancellation),
         [completion = std::move(completion)](Result<HttpResponse> sent) {
             if (!sent.ok()) return completion(sent.error());
             HttpResponse response = std::move(sent.value());
             // Moves the text into a body that is already complete and leaves the response's own
             // body field empty; failures pass through unchanged.
             auto body = ResponseBody::complete(std::exchange(response.body, {}));
             completion(HttpStreamedResponse{std::move(response), std::move(body)});
         });
}

}  // namespace platform
