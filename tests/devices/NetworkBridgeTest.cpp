/*
 * Tests of the network bridge against in-memory network sources: how network states are trimmed
 * and deduplicated, how Wi-Fi names depend on location authorization and SSID content, how wired
 * networks are filtered and ordered, and when change events reach the page. The fixture pairs a
 * manual main loop with a page recorder; path reports are pushed through the sources and the loop
 * is drained, so monitor updates reach the page within the test. The destructor detaches so the
 * bridge's static state does not carry into the next test.
 */
#include "devices/NetworkBridge.h"

#include "devices/DeviceBridgeTestSupport.h"
#include "platform/core/InMemoryNetworkSources.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

namespace {

using NetworkBridge::NetworkState;
using NetworkBridge::NetworkType;
using platform::LocationAuthorizationStatus;
using platform::NetworkPath;
using platform::WiFiInterface;

// A Wi-Fi interface whose SSID is given only as text.
WiFiInterface wifi(const std::string& name, const std::string& ssid) { return {name, ssid, std::nullopt}; }

// A Wi-Fi interface whose SSID is given only as raw bytes.
WiFiInterface wifiBytes(const std::string& name, std::vector<std::uint8_t> ssid) { return {name, std::nullopt, ssid}; }

class NetworkBridgeTest : public testing::Test {
protected:
    // The destructor body runs before members are destroyed, so detach still finds the page and
    // sources alive.
    ~NetworkBridgeTest() override { NetworkBridge::detach(); }

    // A query that gets no answer parses as JSON null, which matches none of the expected arrays.
    JsonValue networks() { return JsonValue::parse(page.ask(R"(["getActiveNetworks"])").value_or("null")); }
    void report(bool usesWiFi) {
        sources.reportPath(NetworkPath{usesWiFi});
        mainLoop.loop().runUntilIdle();
    }
    // Only events with exactly this type and an empty array payload count; other events are
    // ignored.
    std::size_t changeEvents() const {
        return static_cast<std::size_t>(std::count(page.events.begin(), page.events.end(),
                                                   PageBridgeRecorder::Event{"ActiveNetworksChanged", JsonValue::array()}));
    }

    ScopedManualLoop mainLoop;
    ScopedTracing tracing;
    platform::InMemoryNetworkSources sources;
    // Declared after mainLoop, which it is constructed with.
    PageBridgeRecorder page{mainLoop};
};

TEST(NetworkStateTest, DeduplicationTrimsDropsEmptiesAndKeepsTheFirstOfEachTypeAndName) {
    // Traced: " Campus\n" trims to Campus and is kept, the second wifi Campus is dropped, Campus
    // as ethernet stays because the type differs, the no-break and em spaces trim to empty and are
    // dropped, and lowercase campus stays because names compare case-sensitively.
    const std::vector<NetworkState> states{{" Campus\n", NetworkType::wifi},   {"Campus", NetworkType::wifi},
                                           {"Campus", NetworkType::ethernet}, {"\u00a0\u2003", NetworkType::wifi},
                                           {"campus", NetworkType::wifi},     {"Dock", NetworkType::ethernet}};
    EXPECT_EQ(NetworkBridge::deduplicated(states),
              (std::vector<NetworkState>{{"Campus", NetworkType::wifi},
                                         {"Campus", NetworkType::ethernet},
                                         {"campus", NetworkType::wifi},
                                         {"Dock", NetworkType::ethernet}}));
    EXPECT_EQ(NetworkBridge::networkTypeFromRawValue("wifi"), NetworkType::wifi);
    // Raw values match only in their exact case.
    EXPECT_EQ(NetworkBridge::networkTypeFromRawValue("WiFi"), std::nullopt);
}

TEST_F(NetworkBridgeTest, WiFiNamesFollowTheAuthorizationAndTheSsidRules) {
    struct Case {
        const char* what;
        LocationAuthorizationStatus status;
        std::vector<WiFiInterface> interfaces;
        JsonValue expected;
    };
    const auto campus = JsonValue::array({JsonValue::object({{"name", "Campus"}, {"type", "wifi"}})});
    // A blank text SSID falls back to the bytes, bytes that are not UTF-8 give no network, denied
    // and restricted give none, and two interfaces on one SSID give a single entry.
    const Case cases[] = {
        {"trailing blank", LocationAuthorizationStatus::authorizedAlways, {wifi("wlan0", "Campus ")}, campus},
        {"when in use", LocationAuthorizationStatus::authorizedWhenInUse, {wifi("wlan0", "Campus")}, campus},
        {"bytes when the text is empty", LocationAuthorizationStatus::authorizedAlways,
         {WiFiInterface{"wlan0", " ", std::vector<std::uint8_t>{'C', 'a', 'm', 'p', 'u', 's'}}}, campus},
        {"bytes that are not UTF-8", LocationAuthorizationStatus::authorizedAlways,
         {wifiBytes("wlan0", {0xC3, 0x28})}, JsonValue::array()},
        {"denied", LocationAuthorizationStatus::denied, {wifi("wlan0", "Campus")}, JsonValue::array()},
        {"restricted", LocationAuthorizationStatus::restricted, {wifi("wlan0", "Campus")}, JsonValue::array()},
        {"two interfaces on one network", LocationAuthorizationStatus::authorizedAlways,
         {wifi("wlan0", "Campus"), wifi("wlan1", "Campus")}, campus},
    };
    for (const auto& c : cases) {
        sources.authorization = c.status;
        sources.wifiInterfaces = c.interfaces;
        // Each case attaches a new recorder after setting the sources, so the query reflects that
        // case's authorization and interfaces.
        PageBridgeRecorder fresh{mainLoop};
        NetworkBridge::attach(fresh.bridge);
        EXPECT_EQ(JsonValue::parse(fresh.ask(R"(["getActiveNetworks"])").value_or("null")), c.expected) << c.what;
    }
}

TEST_F(NetworkBridgeTest, TheDefaultInterfaceComesFirstAndIsNotRepeated) {
    sources.defaultWiFi = wifi("wlan1", "Second");
    sources.wifiInterfaces = {wifi("wlan0", "First"), wifi("wlan1", "Second"), WiFiInterface{std::nullopt, "Third", {}},
                              WiFiInterface{std::nullopt, "Third", {}}};
    NetworkBridge::attach(page.bridge);
    const auto interfaces = NetworkBridge::wifiInterfaces();
    // Four interfaces: wlan1 is not repeated after being moved to the front, while the two
    // nameless interfaces are both kept; only the network list collapses the two Third entries.
    ASSERT_EQ(interfaces.size(), 4u);
    EXPECT_EQ(interfaces[0].interfaceName, "wlan1");
    EXPECT_EQ(interfaces[1].interfaceName, "wlan0");
    EXPECT_EQ(NetworkBridge::wifiNetworks(),
              (std::vector<NetworkState>{{"Second", NetworkType::wifi}, {"First", NetworkType::wifi},
                                         {"Third", NetworkType::wifi}}));
}

TEST_F(NetworkBridgeTest, OnWiFiWithoutReadableNameTheFallbackStandsUnlessAWiredNetworkIsActive) {
    sources.authorization = LocationAuthorizationStatus::denied;
    sources.wifiInterfaces = {wifi("wlan0", "Campus")};
    NetworkBridge::attach(page.bridge);
    // With authorization denied, the Wi-Fi path yields the unknown fallback, a non-Wi-Fi path
    // yields nothing, and once a wired network is active the fallback is dropped even on Wi-Fi.
    EXPECT_EQ(networks(), JsonValue::array());  // before the monitor's first report
    report(true);
    EXPECT_EQ(networks(), JsonValue::array({JsonValue::object({{"name", "unknown"}, {"type", "unknown"}})}));
    report(false);
    EXPECT_EQ(networks(), JsonValue::array());

    sources.addWiredInterface("enp0s31f6", "Ethernet");
    report(true);
    EXPECT_EQ(networks(), JsonValue::array({JsonValue::object({{"name", "Ethernet"}, {"type", "ethernet"}})}));
}

TEST_F(NetworkBridgeTest, AnUndeterminedAuthorizationIsRequestedAndItsGrantReachesThePage) {
    sources.authorization = LocationAuthorizationStatus::notDetermined;
    sources.wifiInterfaces = {wifi("wlan0", "Campus")};
    NetworkBridge::attach(page.bridge);
    // Authorization is requested only while undetermined, once per computation: once for the
    // report, once for the query; granting it sends exactly one change event and makes the SSID
    // readable.
    EXPECT_EQ(sources.authorizationRequests, 0);  // attach asks nothing
    report(false);
    EXPECT_EQ(sources.authorizationRequests, 1);
    EXPECT_EQ(changeEvents(), 0u);
    EXPECT_EQ(networks(), JsonValue::array());
    EXPECT_EQ(sources.authorizationRequests, 2);  // every computation asks while undetermined

    sources.decideAuthorization(LocationAuthorizationStatus::authorizedWhenInUse);
    mainLoop.loop().runUntilIdle();
    EXPECT_EQ(changeEvents(), 1u);
    EXPECT_EQ(page.events.size(), 1u);
    EXPECT_EQ(networks(), JsonValue::array({JsonValue::object({{"name", "Campus"}, {"type", "wifi"}})}));
}

TEST_F(NetworkBridgeTest, WiredNetworksAreEthernetAndBondInterfacesInTheOrderFileBrowsersUse) {
    // Expected order ignores case and compares digit runs as numbers, so Ethernet 9 precedes
    // Ethernet 10; a blank display name reports the BSD name, the duplicate model name appears
    // once, and the Bridge and untyped interfaces are left out.
    sources.addWiredInterface("enx1", "Ethernet 10");
    sources.addWiredInterface("enx2", "Ethernet 9");
    sources.addWiredInterface("enx3", "USB 10/100/1000 LAN");
    sources.addWiredInterface("enx4", "USB 10/100/1000 LAN");  // a second adapter of the same model
    sources.addWiredInterface("enx5", "  ");                   // reported under its BSD name
    sources.addWiredInterface("bond0", "Bond 0", platform::networkInterfaceTypeBond);
    sources.addWiredInterface("br0", "Bridge", "Bridge");
    sources.addWiredInterface("veth0", std::nullopt, nullptr);
    // Up and running with an address but absent from the interface list, so it yields no wired
    // network.
    sources.addresses->push_back({"enx6", IFF_UP | IFF_RUNNING, AF_INET});  // not in the interface list
    NetworkBridge::attach(page.bridge);

    std::vector<std::string> names;
    for (const auto& state : NetworkBridge::ethernetNetworks()) names.push_back(state.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Bond 0", "enx5", "Ethernet 9", "Ethernet 10", "USB 10/100/1000 LAN"}));
}

TEST_F(NetworkBridgeTest, OnlyInterfacesUpAndRunningWithAnInternetAddressAreActive) {
    // Traced: lo is loopback; eth0 counts through its IPv6 entry despite the link-layer one; eth1
    // has only a link-layer address; eth2 is not running; eth3 is not up; extra flags do not
    // exclude eth4; eth5 has no address family. No address list at all gives an empty set.
    sources.addresses = std::vector<platform::InterfaceAddress>{
        {"lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, AF_INET},
        {"eth0", IFF_UP | IFF_RUNNING, AF_PACKET},
        {"eth0", IFF_UP | IFF_RUNNING, AF_INET6},
        {"eth1", IFF_UP | IFF_RUNNING, AF_PACKET},  // a link-layer address only
        {"eth2", IFF_UP, AF_INET},                   // up, not running
        {"eth3", IFF_RUNNING | IFF_BROADCAST, AF_INET},
        {"eth4", IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST, AF_INET},
        {"eth5", IFF_UP | IFF_RUNNING, std::nullopt},
    };
    EXPECT_EQ(NetworkBridge::activeInterfaceNames(), (std::set<std::string>{"eth0", "eth4"}));
    sources.addresses.reset();
    EXPECT_TRUE(NetworkBridge::activeInterfaceNames().empty());
}

TEST_F(NetworkBridgeTest, EventsGoOutOnlyWhenTheListDiffersFromWhatThePageLastSaw) {
    sources.wifiInterfaces = {wifi("wlan0", "Campus"), wifi("wlan1", "Lab")};
    NetworkBridge::attach(page.bridge);
    // The answer to the query becomes what the page last saw, so a report with the same list sends
    // no event; a change in order alone sends one, and repeating it sends none.
    EXPECT_EQ(networks().asArray().size(), 2u);
    report(true);  // the same list as answered
    EXPECT_EQ(changeEvents(), 0u);

    sources.wifiInterfaces = {wifi("wlan1", "Lab"), wifi("wlan0", "Campus")};  // the order alone changed
    report(true);
    EXPECT_EQ(changeEvents(), 1u);
    report(true);
    EXPECT_EQ(changeEvents(), 1u);
}

TEST_F(NetworkBridgeTest, AfterDetachNothingIsSentAndTheQueryGivesWiredNetworksOnly) {
    sources.wifiInterfaces = {wifi("wlan0", "Campus")};
    sources.addWiredInterface("eth0", "Ethernet");
    NetworkBridge::attach(page.bridge);
    report(true);
    page.events.clear();
    // The report is queued before detach; detach stops every monitor and manager, so draining
    // afterwards sends nothing even though the Wi-Fi name changed, and the detached query answers
    // wired networks only.
    sources.reportPath(NetworkPath{true});  // a report in flight when the bridge detaches
    NetworkBridge::detach();
    EXPECT_EQ(sources.runningMonitors(), 0u);
    EXPECT_EQ(sources.liveManagers(), 0u);
    sources.wifiInterfaces = {wifi("wlan0", "Elsewhere")};
    mainLoop.loop().runUntilIdle();
    EXPECT_TRUE(page.events.empty());
    EXPECT_EQ(networks(), JsonValue::array({JsonValue::object({{"name", "Ethernet"}, {"type", "ethernet"}})}));
}

}  // namespace
