/*
 * Gathers the Wi-Fi networks the machine is on (by SSID) and its up wired interfaces (by display
 * name) into one trimmed, deduplicated list, which the page reads through getActiveNetworks.
 * attach registers that query and starts the path monitor and the location manager. Each path
 * report or location callback hops to the main thread and calls refreshAndNotify, which rebuilds
 * the list and sends ActiveNetworksChanged, with no data, only when the list differs from
 * lastNetworks. The query also stores its answer in lastNetworks, so the event fires only for
 * changes the page has not yet been given.
 */
#include "devices/NetworkBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/core/EventLoop.h"
#include "platform/core/LocalizedCompare.h"
#include "platform/core/Utf8.h"

#include <algorithm>
#include <sys/socket.h>

namespace NetworkBridge {

namespace {

// Main-thread state.
std::shared_ptr<KioskBridge> bridge;
std::unique_ptr<platform::NetworkPathMonitor::Running> pathMonitor;
// The latest path report; it decides activeNetworks' fallback when no network has a name.
std::optional<platform::NetworkPath> currentPath;
// The list last answered or announced; refreshAndNotify compares against it to skip events for
// unchanged lists.
std::vector<NetworkState> lastNetworks;
std::unique_ptr<platform::LocationManager> locationManager;

// A single entry for a Wi-Fi path whose network has no readable name.
const std::vector<NetworkState> fallbackEntry{{"unknown", NetworkType::unknown}};

// Interface types that ethernetNetworks counts as wired; every other type is skipped.
const std::set<std::string>& ethernetInterfaceTypes() {
    static const std::set<std::string> types{platform::networkInterfaceTypeEthernet,
                                             platform::networkInterfaceTypeBond};
    return types;
}

// The code point at the front of UTF-8 text and its length; invalid bytes count as
// one byte that is not white space.
std::pair<char32_t, std::size_t> decodeOne(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // The lead byte gives the sequence length, for example 0xC3 has top bits 110, so length 2.
    // Continuation bytes or 0xF8 and above give 0, which is treated as invalid.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    // A truncated sequence at the end of the text also counts as one invalid byte.
    if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
    // Keeps the lead byte's payload bits, for example 0x7F >> 2 = 0x1F, so for "é" (C3 A9) this
    // gives 0x03, and the loop makes (0x03 << 6) | 0x29 = 0xE9.
    char32_t point = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        point = (point << 6) | (next & 0x3F);
    }
    return {point, length};
}

bool isWhiteSpaceOrLineBreak(char32_t point) {
    // ASCII tab through carriage return, space, NEL, no-break space and the Unicode space and line
    // and paragraph separators.
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 || point == 0x1680 ||
           (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 || point == 0x202F ||
           point == 0x205F || point == 0x3000;
}

// Each entry becomes an object {"name", "type"}, with the type as its raw string, for example
// "wifi".
JsonValue answerOf(const std::vector<NetworkState>& networks) {
    JsonValue::Array list;
    for (const auto& network : networks)
        list.push_back(JsonValue::object({{"name", network.name}, {"type", std::string(rawValue(network.type))}}));
    return JsonValue(std::move(list));
}

void handleGetActiveNetworks(platform::Completion<JsonValue> answer) {
    platform::runOnMain([answer = std::move(answer)] {
        // Recording the answer here means a later refresh announces only changes relative to what
        // the page last received.
        lastNetworks = activeNetworks();
        answer(answerOf(lastNetworks));
    });
}

// The manager's callback refreshes on the main thread, so the list is rebuilt when the manager
// reports.
void setUpLocationAuthorization() {
    if (auto* authorization = platform::networkSources().locationAuthorization)
        locationManager = authorization->makeManager([] { platform::dispatchMain([] { refreshAndNotify(); }); });
}

}  // namespace

std::string_view rawValue(NetworkType type) {
    switch (type) {
        case NetworkType::ethernet: return "ethernet";
        case NetworkType::wifi: return "wifi";
        case NetworkType::unknown: break;
    }
    // Reached for unknown and for any value outside the enum.
    return "unknown";
}

// The inverse of rawValue; a string matching no type gives nullopt.
std::optional<NetworkType> networkTypeFromRawValue(std::string_view raw) {
    for (auto type : {NetworkType::unknown, NetworkType::ethernet, NetworkType::wifi})
        if (rawValue(type) == raw) return type;
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [point, length] = decodeOne(text, begin);
        if (!isWhiteSpaceOrLineBreak(point)) break;
        begin += length;
    }
    std::size_t end = begin;
    // end moves only past non-space code points. For " a" followed by U+00A0, begin is 1 and end
    // stops at 2, giving "a".
    for (std::size_t at = begin; at < text.size();) {
        const auto [point, length] = decodeOne(text, at);
        at += length;
        if (!isWhiteSpaceOrLineBreak(point)) end = at;
    }
    return std::string(text.substr(begin, end - begin));
}

void attach(const std::shared_ptr<KioskBridge>& pageBridge) {
    // Re-attaching first drops the previous monitor, manager, cached state and bridge.
    detach();
    // The bridge is set before the location manager exists, because refreshAndNotify does nothing
    // without a bridge.
    bridge = pageBridge;
    setUpLocationAuthorization();
    pageBridge->registerQuery("getActiveNetworks", "", [](KioskBridge::Values, platform::Completion<JsonValue> answer) {
        handleGetActiveNetworks(std::move(answer));
    });
    if (auto* monitor = platform::networkSources().pathMonitor) pathMonitor = monitor->start(handlePathUpdate);
}

void detach() {
    pathMonitor.reset();
    currentPath.reset();
    locationManager.reset();
    lastNetworks.clear();
    bridge.reset();
}

void handlePathUpdate(platform::NetworkPath path) {
    platform::dispatchMain([path] {
        currentPath = path;
        // This runs after the path is stored, so activeNetworks sees the new path for its
        // fallback.
        refreshAndNotify();
    });
}

void refreshAndNotify() {
    if (!bridge) return;
    auto networks = activeNetworks();
    if (networks == lastNetworks) return;
    lastNetworks = std::move(networks);
    // The event carries no list; the page must call getActiveNetworks again to read it.
    bridge->notifyClient("ActiveNetworksChanged", JsonValue::array());
}

std::vector<NetworkState> activeNetworks() {
    auto networks = wifiNetworks();
    auto wired = ethernetNetworks();
    networks.insert(networks.end(), wired.begin(), wired.end());
    // Each source is already deduplicated, but a Wi-Fi and a wired entry with the same name both
    // survive, because the key includes the type.
    networks = deduplicated(networks);
    if (!networks.empty()) return networks;
    if (!currentPath) return {};
    // A Wi-Fi path with no named network, for example when location access is denied, still
    // reports one unknown network.
    return currentPath->usesWiFi ? fallbackEntry : std::vector<NetworkState>{};
}

std::vector<NetworkState> wifiNetworks() {
    if (!locationManager) return {};
    using Status = platform::LocationAuthorizationStatus;
    // The status is read again after the request, because the request may change it. When it is
    // not yet authorized, nothing is listed this time.
    if (locationManager->authorizationStatus() == Status::notDetermined) locationManager->requestWhenInUseAuthorization();
    const auto status = locationManager->authorizationStatus();
    if (status != Status::authorizedAlways && status != Status::authorizedWhenInUse) return {};

    std::vector<NetworkState> networks;
    for (const auto& interface : wifiInterfaces()) {
        // A readable SSID string wins. An SSID that trims to empty falls through to the raw bytes,
        // which are used only if they are valid UTF-8.
        if (interface.ssid) {
            if (auto name = trimmed(*interface.ssid); !name.empty()) {
                networks.push_back({std::move(name), NetworkType::wifi});
                continue;
            }
        }
        if (interface.ssidData) {
            const std::string text(interface.ssidData->begin(), interface.ssidData->end());
            if (!platform::isValidUtf8(text)) continue;
            if (auto name = trimmed(text); !name.empty()) networks.push_back({std::move(name), NetworkType::wifi});
        }
    }
    return deduplicated(networks);
}

std::vector<platform::WiFiInterface> wifiInterfaces() {
    auto* client = platform::networkSources().wifiClient;
    if (client == nullptr) return {};
    std::vector<platform::WiFiInterface> candidates;
    // The default interface goes first, so it keeps its place when interfaces() lists it again.
    if (auto first = client->defaultInterface()) candidates.push_back(std::move(*first));
    if (auto all = client->interfaces()) candidates.insert(candidates.end(), all->begin(), all->end());

    std::vector<platform::WiFiInterface> kept;
    std::set<std::string> seen;
    for (auto& candidate : candidates) {
        // An interface with no name is never treated as a duplicate.
        if (candidate.interfaceName && !seen.insert(*candidate.interfaceName).second) continue;
        kept.push_back(std::move(candidate));
    }
    return kept;
}

std::vector<NetworkState> ethernetNetworks() {
    const auto names = activeInterfaceNames();
    const auto facts = interfaceMetadataByName();
    std::vector<NetworkState> networks;
    for (const auto& name : names) {
        const auto found = facts.find(name);
        // An interface is listed only if it is up, has metadata, and has an Ethernet or Bond type.
        if (found == facts.end() || !found->second.type || !ethernetInterfaceTypes().contains(*found->second.type))
            continue;
        auto displayName = trimmed(found->second.displayName);
        // A display name that is blank after trimming falls back to the interface's own name.
        networks.push_back({displayName.empty() ? name : std::move(displayName), NetworkType::ethernet});
    }
    networks = deduplicated(networks);
    // The stable sort keeps entries that compare equal in their original order.
    std::stable_sort(networks.begin(), networks.end(), [](const NetworkState& left, const NetworkState& right) {
        return platform::localizedStandardCompare(left.name, right.name) < 0;
    });
    return networks;
}

std::set<std::string> activeInterfaceNames() {
    std::set<std::string> names;
    auto entries = platform::networkSources().interfaceAddresses->get();
    if (!entries) return names;
    constexpr unsigned upRunningNotLoopback = 0x49;  // IFF_UP | IFF_LOOPBACK | IFF_RUNNING
    constexpr unsigned upAndRunning = 0x41;          // IFF_UP | IFF_RUNNING
    for (const auto& entry : *entries) {
        // Loopback is excluded by masking in IFF_LOOPBACK: lo with 0x49 gives 0x49 ≠ 0x41 and is
        // skipped, while an up, running eth0 gives 0x41.
        if ((entry.flags & upRunningNotLoopback) != upAndRunning) continue;
        // An interface is named only if it has an IPv4 or IPv6 address; the set collapses its
        // several address entries into one name.
        if (entry.family == AF_INET || entry.family == AF_INET6) names.insert(entry.name);
    }
    return names;
}

std::map<std::string, InterfaceMetadata> interfaceMetadataByName() {
    std::map<std::string, InterfaceMetadata> facts;
    auto* list = platform::networkSources().interfaceList;
    if (list == nullptr) return facts;
    auto records = list->copyAll();
    if (!records) return facts;
    for (const auto& record : *records) {
        if (!record.bsdName) continue;
        // Records without a BSD name are skipped. A later record with the same BSD name replaces
        // the earlier one.
        facts[*record.bsdName] = InterfaceMetadata{record.localizedDisplayName.value_or(*record.bsdName), record.interfaceType};
    }
    return facts;
}

std::vector<NetworkState> deduplicated(const std::vector<NetworkState>& states) {
    std::vector<NetworkState> kept;
    std::set<std::string> seen;
    for (const auto& state : states) {
        auto name = trimmed(state.name);
        if (name.empty()) continue;
        // The key joins type and trimmed name, for example "wifi:Home", so names that differ only
        // in edge white space count as one. The first occurrence wins.
        if (!seen.insert(std::string(rawValue(state.type)) + ":" + name).second) continue;
        kept.push_back({std::move(name), state.type});
    }
    return kept;
}

}  // namespace NetworkBridge
