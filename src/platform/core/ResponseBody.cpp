/*
 * Both ends share one State under a mutex. Write queues chunks, read copies them out across chunk
 * boundaries, and the callbacks are taken out of the state under the lock and run after it is
 * released. The writer gets room only when queued drops to zero, so it holds back one chunk at a
 * time. A cancel and the size limit both set stopped, which makes write refuse and wakes the
 * writer's waiters.
 */
#include "platform/core/ResponseBody.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace platform {

struct ResponseBody::State {
    std::mutex lock;
    std::deque<std::string> chunks;
    std::size_t offset = 0;  // into the first chunk
    std::size_t queued = 0;  // bytes not yet read
    std::size_t written = 0;  // bytes written in all
    std::optional<std::size_t> limit;
    std::optional<Error> limitError;
    bool ended = false;
    std::optional<Error> error;
    bool cancelled = false;  // by the reader
    bool stopped = false;    // the writer has been told to stop
    std::function<void()> readable;
    std::function<void()> room;
    std::function<void()> onCancel;

    // Under the lock.
    bool readableNow() const { return queued > 0 || ended || error || cancelled; }
    // Room also opens once stopped, so a writer waiting in whenRoom wakes and finds write refusing
    // instead of waiting forever.
    bool hasRoom() const { return queued == 0 || stopped; }
    bool closed() const { return ended || error || cancelled; }
    // written counts every byte offered, read or not, so a limit set late still catches bytes
    // already taken: with a limit of 10, writes of 6 and 6 give written 12 and break off.
    bool overLimit() const { return limit && written > *limit; }

    // Under the lock: breaks the body off with the limit's error; answers the callbacks
    // now due, to be called once the lock is released.
    std::vector<std::function<void()>> breakOffOverLimit() {
        error = limitError;
        chunks.clear();
        offset = 0;
        queued = 0;
        stopped = true;
        // Every pending callback is handed back: the writer learns to stop, a room waiter wakes,
        // and the reader, with queued now zero, reads Failed.
        return {std::exchange(onCancel, nullptr), std::exchange(room, nullptr), std::exchange(readable, nullptr)};
    }
};

namespace {

void call(std::function<void()>& callback) {
    if (callback) std::exchange(callback, nullptr)();
}

void callAll(std::vector<std::function<void()>>& callbacks) {
    for (auto& callback : callbacks) call(callback);
}

}  // namespace

std::pair<std::shared_ptr<ResponseBody>, std::shared_ptr<ResponseBody::Writer>> ResponseBody::make() {
    auto state = std::make_shared<State>();
    // Both ends hold the same State, so it lives until the last of them is gone; the body's
    // constructor is private, hence new instead of make_shared.
    return {std::shared_ptr<ResponseBody>(new ResponseBody(state)), std::make_shared<Writer>(state)};
}

std::shared_ptr<ResponseBody> ResponseBody::complete(std::string bytes) {
    auto [body, writer] = make();
    if (!bytes.empty()) writer->write(std::move(bytes));
    writer->finish();
    return body;
}

// cancel returns early for a body read to its end, so only an unfinished body tells the writer
// when dropped.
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
            // Takes what is left of the front chunk, capped by the room left in the buffer: with
            // capacity 10 and chunks of 6 and 8, it takes 6, then 4, leaving offset 4 in the
            // second.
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
            // Everything written has been taken: the writer may fetch the next chunk.
            if (state.room && state.queued == 0) room = std::exchange(state.room, nullptr);
        } else if (state.error) {
            // Failure and end show only once every queued byte is read, so the reader sees all
            // bytes that came before them.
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
        state.stopped = true;
        state.chunks.clear();
        state.offset = 0;
        state.queued = 0;
        readable = std::exchange(state.readable, nullptr);
        room = std::exchange(state.room, nullptr);
        onCancel = std::exchange(state.onCancel, nullptr);
    }
    // onCancel runs first, so the writer hears of the cancel before a room waiter wakes to write.
    call(onCancel);
    call(room);
    call(readable);
}

void ResponseBody::limitSize(std::size_t maximum, Error error) {
    std::vector<std::function<void()>> due;
    {
        std::lock_guard guard(state_->lock);
        State& state = *state_;
        state.limit = maximum;
        state.limitError = std::move(error);
        // A body that has all come but is not all read breaks off too.
        if (state.cancelled || state.error || !state.overLimit()) return;
        due = state.breakOffOverLimit();
    }
    callAll(due);
}

bool ResponseBody::Writer::write(std::string chunk) {
    std::vector<std::function<void()>> due;
    bool taken = false;
    {
        std::lock_guard guard(state_->lock);
        State& state = *state_;
        if (state.stopped) return false;
        // Only a body already ended or failed gets here closed, since a cancel also sets stopped;
        // its chunk is dropped yet true is returned, as for an empty chunk.
        if (state.closed() || chunk.empty()) return true;
        // written grows before the check, so the chunk that crosses the limit counts toward it and
        // is never queued.
        state.written += chunk.size();
        if (state.overLimit()) {
            due = state.breakOffOverLimit();
        } else {
            state.queued += chunk.size();
            state.chunks.push_back(std::move(chunk));
            due.push_back(std::exchange(state.readable, nullptr));
            taken = true;
        }
    }
    callAll(due);
    return taken;
}

void ResponseBody::Writer::finish() {
    std::function<void()> readable;
    {
        std::lock_guard guard(state_->lock);
        // The first close wins: once ended, failed or cancelled, finish changes nothing, and fail
        // behaves the same.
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
    // Reports stopped, so a break-off at the size limit also reads as cancelled here.
    return state_->stopped;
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
        if (!state_->stopped) {
            state_->onCancel = std::move(callback);
            return;
        }
    }
    callback();
}

}  // namespace platform
