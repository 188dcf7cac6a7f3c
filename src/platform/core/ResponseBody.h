#pragma once

#include "platform/core/Error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// The body of an answer on its way from whoever receives it (the writer, on its own
// thread) to one reader: the chunks as they came, in order, never joined into one. The
// reader pulls: the writer holds back while anything it wrote is unread and fetches
// its next chunk only once the reader has taken the last one, so a slow reader holds
// the sender back instead of the body growing. A reader that lets go of the body
// before its end cancels it, and so does cancel(): the writer is told and stops.
// Every call is safe from any thread; callbacks run on the thread whose call made them
// due, never under the body's lock.
class ResponseBody {
public:
    class Writer;

    // A body and its writer.
    static std::pair<std::shared_ptr<ResponseBody>, std::shared_ptr<Writer>> make();
    // A body whose bytes are all known: one chunk, already ended.
    static std::shared_ptr<ResponseBody> complete(std::string bytes);

    ~ResponseBody();
    ResponseBody(const ResponseBody&) = delete;
    ResponseBody& operator=(const ResponseBody&) = delete;

    struct Read {
        // Cancelled: the reader's own cancel (the body's end and failure no longer count).
        enum class Kind { Bytes, End, Failed, Cancelled, Pending };
        Kind kind = Kind::Pending;
        std::size_t size = 0;         // Bytes: how many were copied, at least one
        std::optional<Error> error;  // Failed: why the body broke off
    };
    // Copies up to `capacity` bytes into `into` without waiting; Pending when nothing
    // has arrived yet.
    Read read(char* into, std::size_t capacity);
    // Calls back once, when a read would no longer be Pending (at once, when it already
    // would not be).
    void whenReadable(std::function<void()> callback);
    // The reader wants no more: what waits is dropped, the writer is told.
    void cancel();
    // The most the body may bring in all. A write beyond it (or bytes already beyond it)
    // breaks the body off with `error` instead, dropping what waits, and the writer is
    // told to stop as for a cancel.
    void limitSize(std::size_t maximum, Error error);

    struct State;

private:
    explicit ResponseBody(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The writing end of a body.
class ResponseBody::Writer {
public:
    explicit Writer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Queues a chunk (at once, whatever the fill). False once the writer has been told
    // to stop (the reader cancelled, or the body went past its size limit).
    bool write(std::string chunk);
    void finish();
    void fail(Error error);
    // Whether the writer should hold back until whenRoom calls back: something it wrote
    // is still unread.
    bool full() const;
    bool cancelled() const;
    // Calls back once, when the reader has taken everything written or the writer is
    // told to stop (at once, when that is so already).
    void whenRoom(std::function<void()> callback);
    // Calls back once, when the writer is told to stop: the reader cancels or lets go
    // before the end, or the body goes past its limit (at once, when it already has).
    void whenCancelled(std::function<void()> callback);

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
