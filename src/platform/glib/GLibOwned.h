#pragma once

// Owning pointers for the GLib values the URL code takes from GLib's functions.

#include <glib.h>

#include <memory>

namespace platform {

struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFree {
    void operator()(char* text) const { g_free(text); }
};

using OwnedUri = std::unique_ptr<GUri, GUriUnref>;
using OwnedChars = std::unique_ptr<char, GFree>;

}  // namespace platform
