#pragma once

#include "bridge/JsonValue.h"
#include "platform/core/Async.h"
#include "platform/core/Error.h"
#include "platform/core/NetworkInformation.h"
#include "platform/core/Url.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a failed server check tells the page about the machine's network at that
// moment: the failure's error and a snapshot of clock, time zone, network path,
// interfaces with their addresses, the primary interface's servers and the server
// name's resolution. Free functions without state between calls; the asynchronous
// ones run on the shared pool and complete there.
namespace NetworkDiagnostics {

using Network = std::shared_ptr<platform::NetworkInformation>;

inline constexpr std::size_t reportCharacterLimit = 4096;
inline constexpr const char* truncationMark = "...[truncated]";

// The first 4096 user-perceived characters and "...[truncated]" when the text is longer.
std::string truncateForReport(std::string_view text);

// A URL error of a failed secure connection or a bad server certificate (-1200 to -1204).
bool isSecureConnectionError(const platform::Error& error);

// "type", "message", "detail", "domain", "code" and, for a secure-connection error,
// "httpRequestError".
JsonValue errorDetails(const platform::Error& error);

// The error's full description ("Error Domain=... Code=... ...") and its user info's.
std::string errorDescription(const platform::Error& error);
std::string userInfoDescription(const platform::Error& error);

struct DynamicStoreSnapshot {
    std::optional<std::string> primaryInterface;
    std::optional<std::string> router;
    std::vector<std::string> dnsServers;
    std::vector<std::string> dhcpServers;  // at most one
};

// Blocking: off the main thread.
DynamicStoreSnapshot readDynamicStore(platform::NetworkInformation& network);
// The active interfaces (up, not loopback) with their IPv4 and IPv6 addresses, sorted
// by name; the primary one also with its router, DNS and DHCP servers. Blocking.
JsonValue collectAdapters(platform::NetworkInformation& network);

// The lookup object of the host's resolution, done on the shared pool.
void resolveHost(Network network, std::string host, platform::Completion<JsonValue> done);
// The first report of a new path monitor; later reports are ignored.
void currentNetworkAvailable(Network network, platform::Completion<bool> done);

// The diagnostics object; "dnsLookup" only for a URL with a host.
void collectDiagnostics(const std::optional<platform::Url>& url, platform::Completion<JsonValue> done,
                        Network network = platform::systemNetworkInformation());

// {"ok": false, "error": kind, "details": {"exception": ..., "diagnostics": ...}}.
void serverCheckFailureResponse(std::string errorKind, platform::Error error, std::optional<platform::Url> url,
                                platform::Completion<JsonValue> done,
                                Network network = platform::systemNetworkInformation());

}  // namespace NetworkDiagnostics
