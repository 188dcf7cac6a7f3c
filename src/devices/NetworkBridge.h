#pragma once

#include "platform/core/NetworkSources.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class KioskBridge;

// The network bridge: the Wi-Fi networks (by SSID) and wired networks (by the display
// name of their interface) that the machine is connected to, for the page's query
// "getActiveNetworks", and the event "ActiveNetworksChanged" when that list changes.
// Everything but the path monitor's reports runs on the main thread.
namespace NetworkBridge {

enum class NetworkType { unknown, ethernet, wifi };
std::string_view rawValue(NetworkType type);
std::optional<NetworkType> networkTypeFromRawValue(std::string_view raw);

struct NetworkState {
    std::string name;  // trimmed of white space and line breaks at both ends
    NetworkType type = NetworkType::unknown;
    bool operator==(const NetworkState&) const = default;
};

struct InterfaceMetadata {
    std::string displayName;  // the interface's display name, or its BSD name
    std::optional<std::string> type;
};

void attach(const std::shared_ptr<KioskBridge>& bridge);
void detach();

// The path monitor's report, on the monitor's own thread: only hops to the main thread.
void handlePathUpdate(platform::NetworkPath path);
void refreshAndNotify();

std::vector<NetworkState> activeNetworks();
std::vector<NetworkState> wifiNetworks();
std::vector<platform::WiFiInterface> wifiInterfaces();
std::vector<NetworkState> ethernetNetworks();
std::set<std::string> activeInterfaceNames();
std::map<std::string, InterfaceMetadata> interfaceMetadataByName();
std::vector<NetworkState> deduplicated(const std::vector<NetworkState>& states);

// White space and line breaks (Unicode's) trimmed from both ends of UTF-8 text.
std::string trimmed(std::string_view text);

}  // namespace NetworkBridge
