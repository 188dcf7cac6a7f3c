/*
 * Reads a named JavaScript resource from the main bundle and wraps it as a user script injected at
 * document start into every frame, not only the main one. When the file is absent, unreadable or
 * not UTF-8, the loader calls fatalStop. appAuthUserScript keeps the "AppAuth" script in a
 * function-local static, so the file is read on the first call and that same object is returned
 * afterwards.
 */
#include "webview/KioskWebView.h"

#include "platform/core/Bundle.h"
#include "webview/FatalStop.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace {

// Builds and serializes a JSON string only to see whether the writer throws; the serialized result
// is discarded.
bool isUtf8(const std::string& text) {
    // The JSON writer refuses any byte sequence that is not UTF-8.
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

std::optional<std::string> readUtf8File(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !isUtf8(text)) return std::nullopt;
    return text;
}

}  // namespace

platform::UserScript KioskWebView::loadUserScript(const std::string& resourceName) {
    const auto path = platform::Bundle::main()->urlForResource(resourceName, "js");
    auto source = path ? readUtf8File(*path) : std::nullopt;
    if (!source) fatalStop(resourceName + ".js missing from bundle");
    // Every frame of every page, before the page's own scripts.
    return platform::UserScript{std::move(*source), platform::UserScriptInjectionTime::AtDocumentStart,
                                /*forMainFrameOnly=*/false};
}

const platform::UserScript& KioskWebView::appAuthUserScript() {
    static const platform::UserScript script = loadUserScript("AppAuth");
    return script;
}
