#include "platform/core/ResponseBody.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace platform {

struct ResponseBody::State {
    explicit State(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

    const std::size_t capacity;
    std::mutex lock;
    std::deque<std::string> chunks;
    std::size_t offset = 0;  // into the first chunk
    std::size_t queued = 0;  // bytes not yet read
    bool ended = false;
    std::optional<Error> error;
    bool cancelled = false;
    std::function<void()> readable;
    std::function<void()> room;
    std::function<void()> onCancel;

    // Under the lock.
    bool readableNow() const { return queued > 0 || ended || error || cancelled; }
    bool hasRoom() const { return queued < capacity || cancelled; }
    bool closed() const { return ended || error || cancelled; }
};

namespace {

void call(std::function<void()>& callback) {
    if (callback) std::exchange(callback, nullptr)();
}

}  // namespace

std::pair<std::shared_ptr<ResponseBody>, std::shared_ptr<ResponseBody::Writer>> ResponseBody::make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {std::shared_ptr<ResponseBody>(new ResponseBody(state)), std::make_shared<Writer>(state)};
}

std::shared_ptr<ResponseBody> ResponseBody::complete(std::string bytes) {
    auto [body, writer] = make(std::max<std::size_t>(bytes.size(), 1));
    if (!bytes.empty()) writer->write(std::move(bytes));
    writer->finish();
    return body;
}

ResponseBody::~ResponseBody() { cancel(); }

ResponseBody::Read ResponseBody::read(char* into, std::size_t capacity) {
    Read result;
    std::function<void()> room;
    {
        std::lock_guard guard(state_->lock);
        State& state = *state_;
        if (state.cancelled) return {Read::Kind::Cancelled, 0, std::nullopt};
        while (result.size < capacity && !state.chunks.empty()) {
            const std::string& chunk = state.chunks.front();
            const std::size_t take = std::min(capacity - result.size, chunk.size() - state.offset);
            std::memcpy(into + result.size, chunk.data() + state.offset, take);
            result.size += take;
            state.offset += take;
            if (state.offset == chunk.size()) {
                state.chunks.pop_front();
                state.offset = 0;
            }
        }
        state.queued -= result.size;
        if (result.size > 0) {
            result.kind = Read::Kind::Bytes;
            // The writer goes on once half has been read: not once per read.
            if (state.room && state.queued <= state.capacity / 2) room = std::exchange(state.room, nullptr);
        } else if (state.error) {
            result = {Read::Kind::Failed, 0, state.error};
        } else if (state.ended) {
            result.kind = Read::Kind::End;
        }
    }
    if (room) room();
    return result;
}

void ResponseBody::whenReadable(std::function<void()> callback) {
    {
        std::lock_guard guard(state_->lock);
        if (!state_->readableNow()) {
            state_->readable = std::move(callback);
            return;
        }
    }
    callback();
}

void ResponseBody::cancel() {
    std::function<void()> readable, room, onCancel;
    {
        std::lock_guard guard(state_->lock);
        State& state = *state_;
        // A body read to its end, or broken off, has nothing left to cancel.
        if (state.closed() && (state.queued == 0 || state.cancelled)) return;
        state.cancelled = true;
        state.chunks.clear();
        state.offset = 0;
        state.queued = 0;
        readable = std::exchange(state.readable, nullptr);
        room = std::exchange(state.room, nullptr);
        onCancel = std::exchange(state.onCancel, nullptr);
    }
    call(onCancel);
    call(room);
    call(readable);
}

bool ResponseBody::Writer::write(std::string chunk) {
    std::function<void()> readable;
    {
        std::lock_guard guard(state_->lock);
        State& state = *state_;
        if (state.cancelled) return false;
        if (state.closed() || chunk.empty()) return true;
        state.queued += chunk.size();
        state.chunks.push_back(std::move(chunk));
        readable = std::exchange(state.readable, nullptr);
    }
    call(readable);
    return true;
}

void ResponseBody::Writer::finish() {
    std::function<void()> readable;
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed()) return;
        state_->ended = true;
        readable = std::exchange(state_->readable, nullptr);
    }
    call(readable);
}

void ResponseBody::Writer::fail(Error error) {
    std::function<void()> readable;
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed()) return;
        state_->error = std::move(error);
        readable = std::exchange(state_->readable, nullptr);
    }
    call(readable);
}

bool ResponseBody::Writer::full() const {
    std::lock_guard guard(state_->lock);
    return !state_->hasRoom();
}

bool ResponseBody::Writer::cancelled() const {
    std::lock_guard guard(state_->lock);
    return state_->cancelled;
}

void ResponseBody::Writer::whenRoom(std::function<void()> callback) {
    {
        std::lock_guard guard(state_->lock);
        if (!state_->hasRoom()) {
            state_->room = std::move(callback);
            return;
        }
    }
    callback();
}

void ResponseBody::Writer::whenCancelled(std::function<void()> callback) {
    {
        std::lock_guard guard(state_->lock);
        if (!state_->cancelled) {
            state_->onCancel = std::move(callback);
            return;
        }
    }
    callback();
}

}  // namespace platform
