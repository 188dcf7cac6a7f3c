#include "platform/webkit/WebKitBridgeScripts.h"

#include <nlohmann/json.hpp>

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

}  // namespace platform::webkit
