#include "devices/NetworkBridge.h"

#include "bridge/KioskBridge.h"
#include "platform/dbus/NetworkManagerWiFi.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/linux/LinuxNetworkSources.h"
#include "support/PrivateBus.h"
#include "support/SignalAction.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* networkManager = "org.freedesktop.NetworkManager";
constexpr const char* managerPath = "/org/freedesktop/NetworkManager";
constexpr const char* wirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";

// The object path in gdbus's printed answer, such as "('/org/x',)".
std::string pathIn(const std::string& output) {
    const auto begin = output.find('\'');
    const auto end = output.find('\'', begin + 1);
    return begin == std::string::npos || end == std::string::npos ? "" : output.substr(begin + 1, end - begin - 1);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The network bridge over NetworkManager from python-dbusmock's template on a bus of the
// test's own, with the real GLib main loop and the Linux path monitor. The template
// lacks a Wi-Fi device's ActiveAccessPoint and the manager's PrimaryConnection: the test
// adds them with the mock's own methods and changes them as NetworkManager would, by
// setting the property (a standard PropertiesChanged).
class NetworkManagerWiFiTest : public testing::Test {
protected:
    NetworkManagerWiFiTest() {
        platform::setMainEventLoop(&loop);
        bridge->setNotifier([this](const std::string& type, const JsonValue& payload) {
            events.push_back(type + " " + payload.encode().value());
        });
    }
    ~NetworkManagerWiFiTest() override {
        NetworkBridge::detach();
        platform::setNetworkSources({});
        platform::setMainEventLoop(nullptr);
    }

    std::string mock(const std::string& path, const std::string& method, const std::vector<std::string>& arguments) {
        return bus.call(networkManager, path, "org.freedesktop.DBus.Mock." + method, arguments);
    }
    void setProperty(const std::string& path, const std::string& interface, const std::string& name,
                     const std::string& value) {
        bus.call(networkManager, path, "org.freedesktop.DBus.Properties.Set", {interface, name, value});
    }
    static std::string objectPath(const std::string& path) { return "<objectpath '" + path + "'>"; }

    // A Wi-Fi device on the interface, associated with an access point of the SSID.
    std::string addWiFi(const std::string& device, const std::string& interface, const std::string& ssid) {
        const auto path = pathIn(mock(managerPath, "AddWiFiDevice", {device, interface, "100"}));
        mock(path, "AddProperty", {wirelessInterface, "ActiveAccessPoint", objectPath(addAccessPoint(path, device + "_ap", ssid))});
        return path;
    }
    std::string addAccessPoint(const std::string& device, const std::string& name, const std::string& ssid) {
        return pathIn(mock(managerPath, "AddAccessPoint",
                           {device, name, quoted(ssid), quoted("00:11:22:33:44:55"), "2", "2437", "54000", "80", "0"}));
    }
    // An active connection over the device, for the manager's PrimaryConnection.
    std::string addActiveConnection(const std::string& name, const std::string& device) {
        const std::string path = "/org/freedesktop/NetworkManager/ActiveConnection/" + name;
        mock(managerPath, "AddObject",
             {path, "org.freedesktop.NetworkManager.Connection.Active", "{'Devices': <[objectpath '" + device + "']>}",
              "@a(ssss) []"});
        return path;
    }

    std::string ask() {
        std::optional<std::string> reply;
        bool replied = false;
        bridge->didReceiveScriptMessage(true, R"(["getActiveNetworks"])", [&](std::optional<std::string> text) {
            reply = std::move(text);
            replied = true;
        });
        EXPECT_TRUE(loop.runUntil([&] { return replied; }, 5s));
        return reply.value_or("<empty>");
    }

    void install() {
        platform::setNetworkSources({&monitor, &wifi, &location, nullptr, nullptr});  // no wired interfaces
    }

    // NetworkManager (held in `service`) with one Wi-Fi device on "Campus", listed by the
    // attached bridge.
    void attachOnCampus(std::optional<DBusMockService>& service) {
        service.emplace(bus, networkManager, "networkmanager");
        addWiFi("mock_WiFi0", "wlan0", "Campus");
        install();
        NetworkBridge::attach(bridge);
        ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
        EXPECT_EQ(ask(), R"([{"name":"Campus","type":"wifi"}])");
    }

    // The device moves to a new access point, "Exam Hall": the page hears of it and the
    // list shows it.
    void expectMoveToExamHallListed(const std::string& device) {
        events.clear();
        setProperty(device, wirelessInterface, "ActiveAccessPoint",
                    objectPath(addAccessPoint(device, "hall", "Exam Hall")));
        ASSERT_TRUE(becomesOnlyOn("Exam Hall"));
        ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
        EXPECT_EQ(ask(), R"([{"name":"Exam Hall","type":"wifi"}])");
    }

    // Whether the one Wi-Fi interface comes to be on `ssid`.
    bool becomesOnlyOn(const std::string& ssid) {
        const std::vector<std::uint8_t> bytes(ssid.begin(), ssid.end());
        return loop.runUntil([&] {
            const auto interfaces = wifi.interfaces();
            return interfaces && interfaces->size() == 1 && interfaces->front().ssidData == bytes;
        }, 5s);
    }

    platform::GLibEventLoop loop;
    ScopedTracing tracing;
    PrivateSystemBus bus;
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();
    std::vector<std::string> events;
    platform::dbus::NetworkManagerWiFiClient wifi;
    platform::LinuxNetworkPathMonitor monitor{&wifi};
    platform::AlwaysAuthorizedLocation location;
};

TEST_F(NetworkManagerWiFiTest, SsidsOfTheWirelessDevicesWithThePrimaryFirstAndTheirChangesReachThePage) {
    DBusMockService service(bus, networkManager, "networkmanager");
    mock(managerPath, "AddEthernetDevice", {"mock_Ethernet", "enp0s31f6", "100"});
    const auto campus = addWiFi("mock_WiFi0", "wlan0", "Campus ");
    const auto library = addWiFi("mock_WiFi1", "wlan1", "Library");
    const auto onCampus = addActiveConnection("campus", campus);
    const auto inLibrary = addActiveConnection("library", library);
    mock(managerPath, "AddProperty", {networkManager, "PrimaryConnection", objectPath(inLibrary)});

    install();
    NetworkBridge::attach(bridge);
    // The first report fills the snapshot and tells the page.
    ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
    EXPECT_EQ(events, std::vector<std::string>{"ActiveNetworksChanged []"});
    EXPECT_EQ(ask(), R"([{"name":"Library","type":"wifi"},{"name":"Campus","type":"wifi"}])");
    ASSERT_TRUE(wifi.defaultInterface().has_value());
    EXPECT_EQ(wifi.defaultInterface()->interfaceName, "wlan1");

    // Another access point on wlan0: no route changes, NetworkManager's signal reports.
    events.clear();
    const auto hall = addAccessPoint(campus, "hall", "Exam Hall");
    setProperty(campus, wirelessInterface, "ActiveAccessPoint", objectPath(hall));
    ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
    EXPECT_EQ(events, std::vector<std::string>{"ActiveNetworksChanged []"});
    EXPECT_EQ(ask(), R"([{"name":"Library","type":"wifi"},{"name":"Exam Hall","type":"wifi"}])");

    // The primary connection moves to wlan0: the same networks in another order.
    events.clear();
    setProperty(managerPath, networkManager, "PrimaryConnection", objectPath(onCampus));
    ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
    EXPECT_EQ(ask(), R"([{"name":"Exam Hall","type":"wifi"},{"name":"Library","type":"wifi"}])");

    // Disassociated: no access point, no entry.
    events.clear();
    setProperty(library, wirelessInterface, "ActiveAccessPoint", objectPath("/"));
    ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
    EXPECT_EQ(ask(), R"([{"name":"Exam Hall","type":"wifi"}])");
}

TEST_F(NetworkManagerWiFiTest, NetworkManagerThatGoesAwayAndComesBackIsFollowed) {
    std::optional<DBusMockService> service;
    ASSERT_NO_FATAL_FAILURE(attachOnCampus(service));

    // Gone: its Wi-Fi is no longer listed.
    events.clear();
    service.reset();
    ASSERT_TRUE(loop.runUntil([&] { return !events.empty(); }, 5s));
    EXPECT_EQ(ask(), "[]");

    // Back, with its device again; then it moves to another access point.
    service.emplace(bus, networkManager, "networkmanager");
    const auto campus = addWiFi("mock_WiFi0", "wlan0", "Campus");
    ASSERT_NO_FATAL_FAILURE(expectMoveToExamHallListed(campus));
}

TEST_F(NetworkManagerWiFiTest, AfterTheSystemBusRestartedNetworkManagerIsFollowedOnTheNewBus) {
    TerminationSignalCount terminations;
    // NetworkManager runs before anything asks: GLib's network monitor takes GLib's shared
    // system-bus connection for it.
    std::optional<DBusMockService> service;
    ASSERT_NO_FATAL_FAILURE(attachOnCampus(service));

    // The bus daemon goes away and a new one takes its address; NetworkManager comes back
    // on it, its device now on another network.
    service.reset();
    bus.restart();
    service.emplace(bus, networkManager, "networkmanager");
    const auto campus = addWiFi("mock_WiFi0", "wlan0", "Library");
    ASSERT_TRUE(becomesOnlyOn("Library"));
    EXPECT_EQ(ask(), R"([{"name":"Library","type":"wifi"}])");
    EXPECT_EQ(terminations.count(), 0);

    // Its later changes reach the page as before.
    ASSERT_NO_FATAL_FAILURE(expectMoveToExamHallListed(campus));
}

TEST_F(NetworkManagerWiFiTest, ADestroyedHandleReportsNoMoreAndStopsAtOnce) {
    DBusMockService service(bus, networkManager, "networkmanager");
    const auto campus = addWiFi("mock_WiFi0", "wlan0", "Campus");
    std::atomic<int> reports = 0;
    auto running = monitor.start([&](platform::NetworkPath) { ++reports; });
    ASSERT_TRUE(loop.runUntil([&] { return reports.load() >= 1; }, 5s));
    ASSERT_TRUE(wifi.interfaces().has_value());
    ASSERT_EQ(wifi.interfaces()->size(), 1u);
    EXPECT_EQ(wifi.interfaces()->front().interfaceName, "wlan0");
    EXPECT_EQ(wifi.interfaces()->front().ssidData, (std::vector<std::uint8_t>{'C', 'a', 'm', 'p', 'u', 's'}));
    EXPECT_FALSE(wifi.defaultInterface().has_value());  // no primary connection

    // While it runs, a change is reported.
    const int before = reports.load();
    setProperty(campus, wirelessInterface, "ActiveAccessPoint", objectPath(addAccessPoint(campus, "hall", "Hall")));
    ASSERT_TRUE(loop.runUntil([&] { return reports.load() > before; }, 5s));

    const auto stopping = std::chrono::steady_clock::now();
    running.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
    const int stopped = reports.load();
    setProperty(campus, wirelessInterface, "ActiveAccessPoint", objectPath("/"));
    std::this_thread::sleep_for(500ms);  // a report would come within the 100 ms coalescing
    EXPECT_EQ(reports.load(), stopped);
}

TEST_F(NetworkManagerWiFiTest, WithoutNetworkManagerThereIsNoWiFiButThePathIsReported) {
    std::atomic<int> reports = 0;
    std::unique_ptr<platform::NetworkPathMonitor::Running> running;
    {
        platform::dbus::NetworkManagerWiFiClient client;
        client.store(platform::dbus::NetworkManagerWiFi{std::nullopt, {platform::WiFiInterface{"wlan9", "Old", {}}}});
        platform::LinuxNetworkPathMonitor ownMonitor{&client};
        running = ownMonitor.start([&](platform::NetworkPath) { ++reports; });
        ASSERT_TRUE(loop.runUntil([&] { return reports.load() >= 1; }, 5s));
        EXPECT_FALSE(client.interfaces().has_value());
        EXPECT_FALSE(client.defaultInterface().has_value());
        // The monitor ends first: it stops the thread of the handle that outlives it.
    }
    const int stopped = reports.load();
    running.reset();
    EXPECT_EQ(reports.load(), stopped);
}

}  // namespace
