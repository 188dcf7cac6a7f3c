/*
 * Records each request and answers it on a single worker thread. send either queues a reply with
 * the current status, or parks the completion in held_, slot for slot with requests_, until answer
 * or releaseReplies posts it. Every completion runs through post and run, outside the mutex, and
 * waitUntilAnswered waits until that queue is empty and idle.
 */
#include "RecordingHttpClient.h"

// thread_ is declared last in the class, so every other member is constructed before run starts.
RecordingHttpClient::RecordingHttpClient(int status) : status_(status), thread_([this] { run(); }) {}

RecordingHttpClient::~RecordingHttpClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // run returns only once work_ is empty, so completions that were already posted still run
    // before join returns.
    thread_.join();
}

void RecordingHttpClient::send(platform::HttpRequest request, platform::CancellationToken,
                               platform::Completion<platform::Result<platform::HttpResponse>> completion) {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    if (holding_) {
        held_.push_back(std::move(completion));
        lock.unlock();
        changed_.notify_all();
        return;
    }
    // An empty slot keeps held_ indexed like requests_; answer later finds it null and posts
    // nothing.
    held_.emplace_back();
    platform::HttpResponse response{.statusCode = status_, .headers = {}, .body = {}, .url = request.url};
    lock.unlock();
    post([completion = std::move(completion), response] { completion(response); });
}

void RecordingHttpClient::setStatus(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void RecordingHttpClient::holdReplies() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void RecordingHttpClient::answer(std::size_t index, platform::Result<platform::HttpResponse> result) {
    platform::Completion<platform::Result<platform::HttpResponse>> completion;
    {
        std::lock_guard lock(mutex_);
        // at throws std::out_of_range for an index not yet sent. Nulling the slot makes a second
        // answer for the same index a no-op.
        completion = std::move(held_.at(index));
        held_.at(index) = nullptr;
    }
    // The lock is released before post, because post locks the same non-recursive mutex.
    if (completion) post([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

void RecordingHttpClient::answer(std::size_t index, int status) {
    // requests() takes the lock itself, so the url is read before the other overload locks.
    answer(index, platform::HttpResponse{.statusCode = status, .headers = {}, .body = {}, .url = requests().at(index).url});
}

void RecordingHttpClient::releaseReplies(int status) {
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        status_ = status;
        count = held_.size();
    }
    // Slots already answered or never held are null and skipped. Requests sent after the unlock
    // are answered at once with the new status_.
    for (std::size_t index = 0; index < count; ++index) answer(index, status);
}

std::vector<platform::HttpRequest> RecordingHttpClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t RecordingHttpClient::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

bool RecordingHttpClient::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void RecordingHttpClient::waitUntilAnswered() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return work_.empty() && busy_ == 0; });
}

void RecordingHttpClient::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    changed_.notify_all();
}

void RecordingHttpClient::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !work_.empty(); });
        if (work_.empty()) return;
        auto work = std::move(work_.front());
        work_.pop_front();
        // busy_ counts the popped item, so waitUntilAnswered does not return while it runs.
        // Running it unlocked lets a completion call send without deadlock.
        ++busy_;
        lock.unlock();
        work();
        lock.lock();
        --busy_;
        changed_.notify_all();
    }
}
