#include "platform/webkit/WebKitBridgeScripts.h"

#include <nlohmann/json.hpp>

namespace platform::webkit {

namespace {

// Each script is a function of the handler name and the names of its two DOM events,
// passed in as JSON string literals.
std::string applied(const char* function, const std::string& handlerName) {
    const std::string name = nlohmann::json(handlerName).dump();
    const std::string request = nlohmann::json("ombrix-bridge:" + handlerName + ":request").dump();
    const std::string reply = nlohmann::json("ombrix-bridge:" + handlerName + ":reply").dump();
    return std::string("(") + function + ")(" + name + ", " + request + ", " + reply + ");";
}

constexpr const char* pageScript = R"JS(function (name, requestEvent, replyEvent) {
  'use strict';
  // Taken before any page script runs, so that the page's own changes to these globals
  // cannot break the channel.
  const stringify = JSON.stringify, parse = JSON.parse;
  const Event = CustomEvent, dispatch = EventTarget.prototype.dispatchEvent.bind(window);
  let handler;
  if (window !== window.top) {
    handler = { postMessage() { return Promise.resolve(undefined); } };
  } else {
    const pending = new Map();
    let nextId = 1;
    window.addEventListener(replyEvent, (event) => {
      if (typeof event.detail !== 'string') return;
      let answer;
      try { answer = parse(event.detail); } catch (e) { return; }
      const entry = pending.get(answer[0]);
      if (!entry) return;
      pending.delete(answer[0]);
      if (answer[2] !== null) entry.reject(new Error(answer[2]));
      else entry.resolve(answer[1] === null ? undefined : answer[1]);
    });
    handler = {
      postMessage(body) {
        const id = nextId++;
        const detail = stringify([id, body === undefined ? null : body]);
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          dispatch(new Event(requestEvent, { detail }));
        });
      },
    };
  }
  Object.freeze(handler);
  if (!window.webkit) Object.defineProperty(window, 'webkit', { value: {}, enumerable: false });
  if (!window.webkit.messageHandlers) Object.defineProperty(window.webkit, 'messageHandlers', { value: {} });
  Object.defineProperty(window.webkit.messageHandlers, name, { value: handler, enumerable: true });
})JS";

constexpr const char* forwarderScript = R"JS(function (name, requestEvent, replyEvent) {
  'use strict';
  const native = window.webkit.messageHandlers[name];
  window.addEventListener(requestEvent, (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    const answer = (reply, error) => window.dispatchEvent(new CustomEvent(replyEvent, {
      detail: JSON.stringify([message[0], typeof reply === 'string' ? reply : null, error]),
    }));
    let sent;
    try { sent = native.postMessage(message[1]); } catch (e) { answer(null, String(e)); return; }
    Promise.resolve(sent).then((reply) => answer(reply, null),
                               (e) => answer(null, String(e && e.message || e)));
  });
})JS";

}  // namespace

std::string pageMessageHandlerScript(const std::string& handlerName) { return applied(pageScript, handlerName); }

std::string isolatedForwarderScript(const std::string& handlerName) { return applied(forwarderScript, handlerName); }

}  // namespace platform::webkit
