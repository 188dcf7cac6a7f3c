#include "bridge/KioskBridge.h"

#include "platform/core/EventLoop.h"
#include "telemetry/SpanHelpers.h"

void KioskBridge::notifyClient(const std::string& type, const JsonValue& payload) {
    auto span = startSpan("KioskBridge.NotifyClient", {{"kiosk.notify_client.type", type}});
    if (notifier_) {
        auto pretty = payload.encodePretty();
        span->setAttribute("kiosk.notify_client.payload", pretty ? pretty.value() : std::string("unknown"));
        // Not awaited: the span says nothing of whether the event arrived.
        platform::dispatchMain([notifier = notifier_, type, payload] { notifier(type, payload); });
    } else {
        // Events before the web view exists are dropped, not kept for later.
        span->setAttribute("kiosk.notify_client.notifier_missing", true);
    }
    endSpan(span);
}
