/*
 * Builds the source text of the two bridge user scripts by applying each embedded function to
 * JSON-quoted arguments. It also encodes the native handler's reply for the forwarder and decodes
 * the string the forwarder posts.
 */
#include "platform/webkit/WebKitBridgeScripts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace platform::webkit {

// scripts/PageMessageHandler.js and scripts/BridgeForwarder.js, embedded at build time.
namespace scripts {
extern const char* const pageMessageHandler;
extern const char* const bridgeForwarder;
}  // namespace scripts

namespace {

// Each script is a function of the handler name and the names of the two window events
// that introduce the two ends, then any further arguments, passed in as JSON string
// literals.
std::string applied(const char* function, const std::string& handlerName, std::initializer_list<std::string> more = {}) {
    // For handler name "h" this builds: (function)("h", "ombrix-bridge:h:hello",
    // "ombrix-bridge:h:ready"); with every argument quoted and escaped by the JSON dump.
    std::string call = std::string("(") + function + ")(" + nlohmann::json(handlerName).dump();
    call += ", " + nlohmann::json("ombrix-bridge:" + handlerName + ":hello").dump();
    call += ", " + nlohmann::json("ombrix-bridge:" + handlerName + ":ready").dump();
    for (const auto& argument : more) call += ", " + nlohmann::json(argument).dump();
    return call + ");";
}

}  // namespace

std::string pageMessageHandlerScript(const std::string& handlerName) { return applied(scripts::pageMessageHandler, handlerName); }

std::string isolatedForwarderScript(const std::string& handlerName) {
    // Each tag is passed as a one-character string, so the forwarder compares against the same
    // characters that nativeReply writes.
    return applied(scripts::bridgeForwarder, handlerName, {std::string(1, replyTag), std::string(1, emptyReplyTag)});
}

std::string nativeReply(const std::optional<std::string>& text) {
    // For example, nullopt becomes "\x02", and "ok" becomes "\x01ok".
    if (!text) return std::string(1, emptyReplyTag);
    std::string tagged;
    tagged.reserve(text->size() + 1);
    tagged.push_back(replyTag);
    tagged += *text;
    return tagged;
}

ForwardedMessage readForwardedMessage(std::string_view posted) {
    std::size_t length = 0;
    const auto [end, failed] = std::from_chars(posted.data(), posted.data() + posted.size(), length);
    const auto colon = static_cast<std::size_t>(end - posted.data());
    // Rejects a string with no leading digits, an overflowing number, digits not followed by a
    // colon, or nothing after the digits.
    if (failed != std::errc() || colon == 0 || colon >= posted.size() || posted[colon] != ':') return {};
    const std::string_view rest = posted.substr(colon + 1);
    // At least one character must follow the origin so that the kind letter exists.
    if (length >= rest.size()) return {};
    const std::string_view origin = rest.substr(0, length);
    // Only ASCII makes the UTF-16 length equal the byte count used for substr.
    if (!std::all_of(origin.begin(), origin.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return {};
    const char kind = rest[length];
    if (kind == 's') return {std::string(origin), std::string(rest.substr(length + 1))};
    // "j" must be the last character; anything after it makes the string invalid.
    if (kind == 'j' && rest.size() == length + 1) return {std::string(origin), std::nullopt};
    return {};
}

}  // namespace platform::webkit
