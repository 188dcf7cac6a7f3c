#pragma once

#include "platform/core/HttpClient.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// A stand-in HTTP client that keeps every request. It answers on a thread of its own,
// like the real client: at once with the current status, or, while replies are held,
// only when the test answers a request by its number.
class RecordingHttpClient final : public platform::HttpClient {
public:
    explicit RecordingHttpClient(int status = 200);
    ~RecordingHttpClient() override;

    void send(platform::HttpRequest request, platform::CancellationToken cancellation,
              platform::Completion<platform::Result<platform::HttpResponse>> completion) override;

    void setStatus(int status);
    void holdReplies();
    // Answers a held request (numbered from 0 in the order they were sent).
    void answer(std::size_t index, platform::Result<platform::HttpResponse> result);
    void answer(std::size_t index, int status);
    // Answers every held request with the status, and later ones at once.
    void releaseReplies(int status);

    std::vector<platform::HttpRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least count requests were sent; false when the time ran out first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until every answer handed to the client has reached its completion.
    void waitUntilAnswered() const;

private:
    void post(std::function<void()> work);
    void run();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int status_;
    bool holding_ = false;
    std::vector<platform::HttpRequest> requests_;
    std::vector<platform::Completion<platform::Result<platform::HttpResponse>>> held_;
    std::deque<std::function<void()>> work_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
