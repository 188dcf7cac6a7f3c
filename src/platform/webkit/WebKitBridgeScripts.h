#pragma once

#include <optional>
#include <string>
#include <string_view>

// The two user scripts that carry page messages to a native handler registered in an
// isolated script world. WebKitGTK tells a handler nothing of the frame a message came
// from, so the native handler lives in a world of its own that page scripts cannot
// reach, and only the top frame has a script in that world that forwards to it:
//  - the page script (page world, every frame) provides
//    window.webkit.messageHandlers.<name>.postMessage(body), a promise of the reply. In
//    the top frame it hands the body to the forwarder through DOM events on an element
//    of its own outside the document, which it introduces to the forwarder at document
//    start; in a sub-frame it resolves at once without a value, the empty reply.
//  - the forwarder (isolated world, top frame only) posts the body to the native handler
//    and hands the reply back the same way (see nativeReply below).
// The scripts themselves are scripts/*.js, embedded at build time.
// Every message the native handler receives thus comes from the top frame.
namespace platform::webkit {

inline constexpr const char* bridgeWorldName = "ombrix-bridge";

std::string pageMessageHandlerScript(const std::string& handlerName);
std::string isolatedForwarderScript(const std::string& handlerName);

// What the forwarder posts, one string: the length of the sender's origin in UTF-16
// code units, a colon, the origin, then "s" and the page's text body, or "j" alone for a
// body that is not text. Serialized origins are ASCII, so the length counts bytes too; a
// string of any other form carries neither.
struct ForwardedMessage {
    std::optional<std::string> senderOrigin;
    std::optional<std::string> body;
};
ForwardedMessage readForwardedMessage(std::string_view posted);

// How the native handler's answer travels back to the forwarder without a JavaScript
// value in this process: as the text of a rejection of the forwarder's postMessage
// (webkit_script_message_reply_return_error_message), which WebKit carries as plain
// text and the forwarder turns back into the reply. The text is the reply behind
// replyTag, or emptyReplyTag alone for the empty reply. No message of WebKit's own
// starts with either control character, so a rejection of WebKit's stays a rejection.
// The text goes through a C string: it must be UTF-8 without NUL, as JsonValue writes it.
inline constexpr char replyTag = '\x01';
inline constexpr char emptyReplyTag = '\x02';
std::string nativeReply(const std::optional<std::string>& text);

}  // namespace platform::webkit
