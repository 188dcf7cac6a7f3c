#pragma once

#include "platform/core/ResponseBody.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

// Reads a body to its end on the calling thread (never the main one: the writer must be
// free to go on), waiting at most `limit` for each next chunk. Answers the bytes, or the
// error that broke the body off (NSURLErrorTimedOut when nothing came in time).
struct WholeBody {
    std::string bytes;
    std::optional<platform::Error> error;
};

inline WholeBody readWholeBody(platform::ResponseBody& body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    WholeBody whole;
    for (;;) {
        char buffer[16 * 1024];
        const auto read = body.read(buffer, sizeof buffer);
        switch (read.kind) {
        case platform::ResponseBody::Read::Kind::Bytes:
            whole.bytes.append(buffer, read.size);
            continue;
        case platform::ResponseBody::Read::Kind::End:
            return whole;
        case platform::ResponseBody::Read::Kind::Failed:
            whole.error = read.error;
            return whole;
        case platform::ResponseBody::Read::Kind::Cancelled:
            whole.error = platform::Error("NSURLErrorDomain", -999, "cancelled by its reader");
            return whole;
        case platform::ResponseBody::Read::Kind::Pending: {
            auto ready = std::make_shared<std::promise<void>>();
            auto arrived = ready->get_future();
            body.whenReadable([ready] { ready->set_value(); });
            if (arrived.wait_for(limit) != std::future_status::ready) {
                whole.error = platform::Error("NSURLErrorDomain", -1001, "nothing more arrived in time");
                return whole;
            }
        }
        }
    }
}
