/*
 * Builds the report a failed server check sends about the machine's network. collectDiagnostics
 * does the blocking work on the shared pool: it reads the interfaces, the clock and the time zone,
 * then waits for a path monitor's first report, then resolves the server's host when there is one.
 * Each step adds keys to one shared object, which becomes the final value only in the last
 * callback. serverCheckFailureResponse wraps that object together with errorDetails, and the text
 * helpers above it render an error's domain, code and user info.
 */
#include "session/NetworkDiagnostics.h"

#include "platform/core/TextAndTime.h"
#include "platform/core/UrlError.h"
#include "platform/core/WorkerPool.h"

#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

namespace NetworkDiagnostics {

namespace {

// Any family other than AF_INET is named as IPv6, which holds because collectAdapters passes only
// AF_INET or AF_INET6.
const char* familyName(int family) { return family == AF_INET ? "InterNetwork" : "InterNetworkV6"; }

// UTC to the second, as "YYYY-MM-DDTHH:MM:SSZ": 20 characters and the terminator fit the 32-byte
// buffer.
std::string clientTime() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

JsonValue textList(const std::vector<std::string>& texts) {
    JsonValue::Array list;
    for (const auto& text : texts) list.emplace_back(text);
    return JsonValue(std::move(list));
}

// Only the double quote and the backslash are escaped, so a"b becomes "a\"b"; newlines and other
// control characters pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string truncateForReport(std::string_view text) {
    // Each character is at least one byte: a short text cannot be too long.
    if (text.size() <= reportCharacterLimit) return std::string(text);
    // ends holds the byte offset where each user-perceived character ends. A text that is long in
    // bytes but short in characters, such as 2000 two-byte characters, is therefore still returned
    // whole.
    const auto ends = platform::characterEnds(text);
    if (ends.size() <= reportCharacterLimit) return std::string(text);
    // ends[limit - 1] is the end of the 4096th character. For 5000 one-byte characters the result
    // is the first 4096 bytes followed by the mark, so the result is longer than the limit.
    return std::string(text.substr(0, ends[reportCharacterLimit - 1])) + truncationMark;
}

bool isSecureConnectionError(const platform::Error& error) {
    // URL error codes count down, so the secure-connection failure is the upper bound and the
    // not-yet-valid certificate the lower one. The same codes from another domain do not count.
    return error.domain == platform::NSURLErrorDomain && error.code <= platform::NSURLErrorSecureConnectionFailed &&
           error.code >= platform::NSURLErrorServerCertificateNotYetValid;
}

std::string userInfoDescription(const platform::Error& error) {
    // One line per entry, indented four spaces, with the value quoted, in the map's iteration
    // order; an empty user info gives "{\n}".
    std::string text = "{\n";
    for (const auto& [key, value] : error.userInfo) text += "    " + key + " = " + quoted(value) + ";\n";
    return text + "}";
}

std::string errorDescription(const platform::Error& error) {
    // Unlike userInfoDescription, the values here are unquoted and joined by ", ", and the
    // UserInfo part is left out entirely when the map is empty.
    std::string text = "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " " +
                       quoted(error.localizedDescription());
    if (!error.userInfo.empty()) {
        text += " UserInfo={";
        bool first = true;
        for (const auto& [key, value] : error.userInfo) {
            text += (first ? "" : ", ") + key + "=" + value;
            first = false;
        }
        text += "}";
    }
    return text;
}

JsonValue errorDetails(const platform::Error& error) {
    // The user info therefore appears twice in "detail", unquoted and then quoted. Only "detail"
    // is truncated; "message" and the other fields are copied as they are.
    JsonValue::Object details{
        {"type", error.typeName},
        {"message", error.localizedDescription()},
        {"detail", truncateForReport(errorDescription(error) + "\n" + userInfoDescription(error))},
        {"domain", error.domain},
        {"code", error.code},
    };
    if (isSecureConnectionError(error)) details["httpRequestError"] = "SecureConnectionError";
    return JsonValue(std::move(details));
}

DynamicStoreSnapshot readDynamicStore(platform::NetworkInformation& network) {
    DynamicStoreSnapshot snapshot;
    auto store = network.readNetworkStore();
    // Without a store, every field stays empty, and collectAdapters then adds no primary
    // interface.
    if (!store) return snapshot;
    snapshot.primaryInterface = store->primaryInterface;
    snapshot.router = store->router;
    snapshot.dnsServers = store->dnsServers;
    if (store->dhcpServerIdentifier) snapshot.dhcpServers.push_back(*store->dhcpServerIdentifier);
    return snapshot;
}

JsonValue collectAdapters(platform::NetworkInformation& network) {
    const DynamicStoreSnapshot snapshot = readDynamicStore(network);
    auto interfaces = network.interfaceAddresses();
    // A failed or empty interface listing yields an empty array at once, even when the store names
    // a primary interface.
    if (!interfaces.ok() || interfaces.value().empty()) return JsonValue(JsonValue::Array{});

    std::map<std::string, JsonValue::Object> table;
    for (const auto& entry : interfaces.value()) {
        // Skips interfaces that are down and any loopback interface, whether up or not, as well as
        // entries without an address.
        if ((entry.flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP || !entry.address) continue;
        const int family = entry.address->family();
        if (family != AF_INET && family != AF_INET6) continue;
        // The listing gives one entry per address, so the first address of an interface creates
        // its object and later ones only add to it.
        auto [found, added] = table.try_emplace(entry.name);
        JsonValue::Object& adapter = found->second;
        if (added) adapter = {{"name", entry.name}, {"status", "Up"}, {"addresses", JsonValue(JsonValue::Array{})}};
        if (auto text = platform::numericHost(*entry.address)) {
            // The array is copied out (auto is a value), appended to and stored back. An address
            // that cannot be rendered as text leaves the adapter in place without it.
            auto addresses = adapter["addresses"].asArray();
            addresses.emplace_back(JsonValue::object({{"address", *text}, {"family", familyName(family)}}));
            adapter["addresses"] = JsonValue(std::move(addresses));
        }
    }
    // A primary interface that is missing from the up list still gets an entry, with status
    // "Unknown" and no addresses. "gateways" appears only when a router is known, while
    // "dnsServers" and "dhcpServers" are always set, possibly empty.
    if (snapshot.primaryInterface) {
        auto [found, added] = table.try_emplace(*snapshot.primaryInterface);
        JsonValue::Object& adapter = found->second;
        if (added) {
            adapter = {{"name", *snapshot.primaryInterface}, {"status", "Unknown"}, {"addresses", JsonValue(JsonValue::Array{})}};
        }
        if (snapshot.router) adapter["gateways"] = textList({*snapshot.router});
        adapter["dnsServers"] = textList(snapshot.dnsServers);
        adapter["dhcpServers"] = textList(snapshot.dhcpServers);
    }
    // The table is ordered by name in byte order.
    JsonValue::Array adapters;
    for (auto& [name, adapter] : table) adapters.emplace_back(std::move(adapter));
    return JsonValue(std::move(adapters));
}

void resolveHost(Network network, std::string host, platform::Completion<JsonValue> done) {
    // Taken before the work is queued, so elapsedMs includes any wait for a pool thread as well as
    // the lookup.
    const auto start = std::chrono::steady_clock::now();
    platform::runOnPool([network = std::move(network), host = std::move(host), done = std::move(done), start] {
        const platform::AddressLookup lookup = network->lookUpHost(host);
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Success needs both code 0 and at least one address; code 0 with no addresses goes to the
        // error branch.
        if (lookup.code == 0 && !lookup.addresses.empty()) {
            // One address comes once per socket type.
            std::set<std::string> distinct;
            for (const auto& address : lookup.addresses) {
                if (auto text = platform::numericHost(address)) distinct.insert(*text);
            }
            done(JsonValue::object({{"host", host},
                                    {"addresses", textList({distinct.begin(), distinct.end()})},
                                    {"elapsedMs", static_cast<std::int64_t>(elapsedMs)}}));
            return;
        }
        done(JsonValue::object({{"host", host},
                                {"error", network->resolverErrorText(lookup.code)},
                                {"errorType", "getaddrinfo"},
                                {"elapsedMs", static_cast<std::int64_t>(elapsedMs)}}));
    });
}

void currentNetworkAvailable(Network network, platform::Completion<bool> done) {
    struct State {
        std::mutex mutex;
        bool resumed = false;
        platform::Completion<bool> done;
        std::shared_ptr<platform::PathMonitor> monitor;
    };
    // The state holds the monitor, so the monitor is not dropped when this function returns and
    // the local copy goes. The first report moves it out again.
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    state->monitor = network->makePathMonitor();
    auto monitor = state->monitor;
    monitor->start([state](bool satisfied) {
        platform::Completion<bool> resume;
        std::shared_ptr<platform::PathMonitor> monitor;
        {
            std::lock_guard lock(state->mutex);
            // Only the first report, even among reports arriving concurrently, takes done; every
            // later one returns here.
            if (state->resumed) return;
            state->resumed = true;
            resume = std::move(state->done);
            monitor = std::move(state->monitor);
        }
        // Cancel and completion run after the lock is released, so done never runs with the mutex
        // held.
        monitor->cancel();
        resume(satisfied);
    });
}

void collectDiagnostics(const std::optional<platform::Url>& url, platform::Completion<JsonValue> done, Network network) {
    std::optional<std::string> host = url ? url->host() : std::nullopt;
    platform::runOnPool([network = std::move(network), host = std::move(host), done = std::move(done)]() mutable {
        auto adapters = collectAdapters(*network);
        // Shared because the nested callbacks all add keys to it. In order: clientTime and
        // timeZone, then networkAvailable and adapters, then dnsLookup.
        auto diagnostics = std::make_shared<JsonValue::Object>(JsonValue::Object{
            {"clientTime", clientTime()},
            {"timeZone", platform::currentTimeZoneIdentifier()},
        });
        currentNetworkAvailable(network, [network, host = std::move(host), done = std::move(done), diagnostics,
                                          adapters = std::move(adapters)](bool available) mutable {
            (*diagnostics)["networkAvailable"] = available;
            (*diagnostics)["adapters"] = std::move(adapters);
            if (!host) {
                // With no host, done is posted to the pool rather than called on the monitor's
                // thread, so completion happens on the pool as it does after resolveHost.
                platform::runOnPool([done = std::move(done), diagnostics] { done(JsonValue(std::move(*diagnostics))); });
                return;
            }
            resolveHost(network, *host, [done = std::move(done), diagnostics](JsonValue lookup) {
                (*diagnostics)["dnsLookup"] = std::move(lookup);
                done(JsonValue(std::move(*diagnostics)));
            });
        });
    });
}

void serverCheckFailureResponse(std::string errorKind, platform::Error error, std::optional<platform::Url> url,
                                platform::Completion<JsonValue> done, Network network) {
    // The error is moved into the callback, and errorDetails is built only once the diagnostics
    // have arrived.
    collectDiagnostics(url,
                       [errorKind = std::move(errorKind), error = std::move(error), done = std::move(done)](JsonValue diagnostics) {
                           done(JsonValue::object(
                               {{"ok", false},
                                {"error", errorKind},
                                {"details", JsonValue::object({{"exception", errorDetails(error)},
                                                               {"diagnostics", std::move(diagnostics)}})}}));
                       },
                       std::move(network));
}

}  // namespace NetworkDiagnostics
