/*
 * Adapts a ResponseBody into a GInputStream subclass whose C++ state lives in a heap Reader made
 * at instance init and deleted at finalize. An asynchronous read stores its task, buffer and
 * cancellable as the Reader's pending read, hooks cancellation to the body, then calls attempt.
 * attempt either completes the task from what the body returns or, when nothing is ready yet, asks
 * the body to call back. That callback posts attempt again to the task's context through a weak
 * reference to the stream. The blocking read instead loops on the body and waits on a promise
 * while the body is still pending.
 */
#include "platform/webkit/WebKitBodyInputStream.h"

#include "platform/glib/GLibPostedWork.h"

#include <future>

namespace platform::webkit {

namespace {

// Interns the error's domain string as the GError quark and keeps its code and localized
// description; the caller owns the returned GError.
GError* gerrorOf(const Error& error) {
    return g_error_new_literal(g_quark_from_string(error.domain.c_str()), static_cast<gint>(error.code),
                               error.localizedDescription().c_str());
}

// The one read under way.
struct PendingRead {
    // Reference taken by g_task_new; complete returns the task's result and drops it.
    GTask* task = nullptr;
    void* buffer = nullptr;
    gsize count = 0;
    GCancellable* cancellable = nullptr;
    // Id from g_cancellable_connect, or 0 when the read has no cancellable, which tells complete
    // whether to disconnect.
    gulong cancelHandler = 0;
};

// Kept out of the GObject instance struct so that its C++ members are properly constructed and
// destroyed by new and delete.
struct Reader {
    std::shared_ptr<ResponseBody> body;
    PendingRead pending;
};

}  // namespace

}  // namespace platform::webkit

// GInputStream must come first so that GObject casts between the two types work.
struct OmbrixBodyInputStream {
    GInputStream parent;
    platform::webkit::Reader* reader;
};

struct OmbrixBodyInputStreamClass {
    GInputStreamClass parent_class;
};

// Defines ombrix_body_input_stream_get_type and ombrix_body_input_stream_parent_class, and expects
// the _init and _class_init functions at the end of this file.
G_DEFINE_TYPE(OmbrixBodyInputStream, ombrix_body_input_stream, G_TYPE_INPUT_STREAM)

namespace platform::webkit {

namespace {

// An unchecked cast: only valid for objects of this type.
OmbrixBodyInputStream* self(gpointer stream) { return reinterpret_cast<OmbrixBodyInputStream*>(stream); }

// The pending read is moved out and reset before the task returns, so reader.pending.task is null
// afterwards and a late retry finds nothing to do. The GError's ownership passes to the task.
void complete(OmbrixBodyInputStream* stream, gssize size, GError* error) {
    PendingRead pending = std::exchange(stream->reader->pending, {});
    if (pending.cancelHandler != 0) g_cancellable_disconnect(pending.cancellable, pending.cancelHandler);
    if (error != nullptr) {
        g_task_return_error(pending.task, error);
    } else {
        g_task_return_int(pending.task, size);
    }
    g_object_unref(pending.task);
}

// Declared ahead because the callback built by retryIn calls attempt, and attempt calls retryIn.
void attempt(OmbrixBodyInputStream* stream);

// Brings the stream back to the context of its read once the body has more for it. It
// holds the stream weakly: a read under way keeps it alive through its task.
std::function<void()> retryIn(OmbrixBodyInputStream* stream, GMainContext* context) {
    // Copies of the callback share this GWeakRef; it is cleared and freed only when the last copy
    // goes.
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
        g_weak_ref_clear(ref);
        delete ref;
    });
    g_weak_ref_init(weak.get(), stream);
    // Holds a reference so the context stays valid for posting, however late the body calls back.
    auto held = std::shared_ptr<GMainContext>(g_main_context_ref(context), g_main_context_unref);
    return [weak, held] {
        postToContext(
            held.get(),
            [weak] {
                // Null once the stream has been finalized; otherwise a strong reference, released
                // right after attempt runs.
                if (auto* alive = static_cast<GObject*>(g_weak_ref_get(weak.get()))) {
                    attempt(self(alive));
                    g_object_unref(alive);
                }
            },
            G_PRIORITY_DEFAULT_IDLE);
    };
}

// Runs in the read's own context: completes the read with what the body has, or waits.
void attempt(OmbrixBodyInputStream* stream) {
    Reader& reader = *stream->reader;
    PendingRead& pending = reader.pending;
    // No read under way: a retry that arrives after the read has completed does nothing.
    if (pending.task == nullptr) return;
    GError* cancelled = nullptr;
    // Checked before reading, so a cancelled read fails with G_IO_ERROR_CANCELLED even when data
    // has arrived, and the body is cancelled as well.
    if (g_cancellable_set_error_if_cancelled(pending.cancellable, &cancelled)) {
        reader.body->cancel();
        return complete(stream, -1, cancelled);
    }
    const ResponseBody::Read read = reader.body->read(static_cast<char*>(pending.buffer), pending.count);
    switch (read.kind) {
    case ResponseBody::Read::Kind::Bytes:
        return complete(stream, static_cast<gssize>(read.size), nullptr);
    case ResponseBody::Read::Kind::End:
        // A size of 0 is how GInputStream reports the end of the stream.
        return complete(stream, 0, nullptr);
    case ResponseBody::Read::Kind::Failed:
        return complete(stream, -1, gerrorOf(*read.error));
    case ResponseBody::Read::Kind::Cancelled:
        return complete(stream, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled"));
    case ResponseBody::Read::Kind::Pending:
        // The task's context is the thread-default context of the caller of readAsync, so the
        // retry runs where the read started.
        reader.body->whenReadable(retryIn(stream, g_task_get_context(pending.task)));
        return;
    }
}

void readAsync(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
               GAsyncReadyCallback callback, gpointer data) {
    auto* body = self(stream);
    // The task takes a reference on the stream as its source object, which keeps the stream alive
    // until complete unrefs the task.
    GTask* task = g_task_new(stream, cancellable, callback, data);
    g_task_set_priority(task, priority);
    // Replaces any earlier pending read record.
    body->reader->pending = {task, buffer, count, cancellable, 0};
    if (cancellable != nullptr) {
        // The cancel may come from any thread: it only cancels the body, whose reader is
        // then called back in the read's own context.
        body->reader->pending.cancelHandler = g_cancellable_connect(
            cancellable, G_CALLBACK(+[](GCancellable*, gpointer held) {
                (*static_cast<std::shared_ptr<ResponseBody>*>(held))->cancel();
            }),
            new std::shared_ptr<ResponseBody>(body->reader->body),
            [](gpointer held) { delete static_cast<std::shared_ptr<ResponseBody>*>(held); });
    }
    // May complete the read at once when the body already has bytes, an end or an error.
    attempt(body);
}

// Returns the byte count, or -1 with the task's error moved into error.
gssize readFinish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

// A blocking read, for completeness: WebKit reads asynchronously.
gssize readBlocking(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    // A local reference keeps the body alive for the whole loop, even if the stream lets go of it.
    auto body = self(stream)->reader->body;
    // Passes the raw body pointer without a destroy notify; it remains valid because the handler
    // is disconnected at the end, while the local reference is still held.
    const gulong handler =
        cancellable != nullptr ? g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer held) {
                                                           static_cast<ResponseBody*>(held)->cancel();
                                                       }),
                                                       body.get(), nullptr)
                               : 0;
    gssize result = -1;
    // Only a Pending result goes round again; every other kind ends the loop.
    for (bool done = false; !done;) {
        const ResponseBody::Read read = body->read(static_cast<char*>(buffer), count);
        done = true;
        if (read.kind == ResponseBody::Read::Kind::Bytes) {
            result = static_cast<gssize>(read.size);
        } else if (read.kind == ResponseBody::Read::Kind::End) {
            result = 0;
        } else if (read.kind == ResponseBody::Read::Kind::Failed) {
            g_propagate_error(error, gerrorOf(*read.error));
        } else if (read.kind == ResponseBody::Read::Kind::Cancelled) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
        } else {
            // A fresh promise for each wait blocks the calling thread until the body reports that
            // it is readable.
            auto ready = std::make_shared<std::promise<void>>();
            body->whenReadable([ready] { ready->set_value(); });
            ready->get_future().wait();
            done = false;
        }
    }
    // Disconnected before the local body reference is released.
    if (handler != 0) g_cancellable_disconnect(cancellable, handler);
    return result;
}

gboolean closeStream(GInputStream* stream, GCancellable*, GError**) {
    // Closed before the end: nobody wants the rest.
    self(stream)->reader->body->cancel();
    // Closing always succeeds.
    return TRUE;
}

}  // namespace

// Instance init has already made the Reader, so only the body needs setting.
GInputStream* makeBodyInputStream(std::shared_ptr<ResponseBody> body) {
    auto* stream = self(g_object_new(ombrix_body_input_stream_get_type(), nullptr));
    stream->reader->body = std::move(body);
    return G_INPUT_STREAM(stream);
}

}  // namespace platform::webkit

static void ombrix_body_input_stream_init(OmbrixBodyInputStream* stream) {
    // Paired with the delete in finalize.
    stream->reader = new platform::webkit::Reader();
}

static void ombrix_body_input_stream_finalize(GObject* object) {
    // Letting go of the body before its end cancels it.
    delete platform::webkit::self(object)->reader;
    // Chains up so that GInputStream and GObject finish their own teardown.
    G_OBJECT_CLASS(ombrix_body_input_stream_parent_class)->finalize(object);
}

static void ombrix_body_input_stream_class_init(OmbrixBodyInputStreamClass* type) {
    // Only finalize is overridden; the GInputStream methods are set below.
    G_OBJECT_CLASS(type)->finalize = ombrix_body_input_stream_finalize;
    GInputStreamClass* stream = G_INPUT_STREAM_CLASS(type);
    stream->read_fn = platform::webkit::readBlocking;
    stream->read_async = platform::webkit::readAsync;
    stream->read_finish = platform::webkit::readFinish;
    stream->close_fn = platform::webkit::closeStream;
}
