#include "platform/webkit/WebKitBridgeScripts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace platform::webkit {

// scripts/PageMessageHandler.js and scripts/BridgeForwarder.js, embedded at build time.
namespace scripts {
extern const char* const pageMessageHandler;
extern const char* const bridgeForwarder;
}  // namespace scripts

namespace {

// Each script is a function of the handler name and the names of the two window events
// that introduce the two ends, passed in as JSON string literals.
std::string applied(const char* function, const std::string& handlerName) {
    const std::string name = nlohmann::json(handlerName).dump();
    const std::string hello = nlohmann::json("ombrix-bridge:" + handlerName + ":hello").dump();
    const std::string ready = nlohmann::json("ombrix-bridge:" + handlerName + ":ready").dump();
    return std::string("(") + function + ")(" + name + ", " + hello + ", " + ready + ");";
}

}  // namespace

std::string pageMessageHandlerScript(const std::string& handlerName) { return applied(scripts::pageMessageHandler, handlerName); }

std::string isolatedForwarderScript(const std::string& handlerName) { return applied(scripts::bridgeForwarder, handlerName); }

ForwardedMessage readForwardedMessage(std::string_view posted) {
    std::size_t length = 0;
    const auto [end, failed] = std::from_chars(posted.data(), posted.data() + posted.size(), length);
    const auto colon = static_cast<std::size_t>(end - posted.data());
    if (failed != std::errc() || colon == 0 || colon >= posted.size() || posted[colon] != ':') return {};
    const std::string_view rest = posted.substr(colon + 1);
    if (length >= rest.size()) return {};
    const std::string_view origin = rest.substr(0, length);
    if (!std::all_of(origin.begin(), origin.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return {};
    const char kind = rest[length];
    if (kind == 's') return {std::string(origin), std::string(rest.substr(length + 1))};
    if (kind == 'j' && rest.size() == length + 1) return {std::string(origin), std::nullopt};
    return {};
}

}  // namespace platform::webkit
