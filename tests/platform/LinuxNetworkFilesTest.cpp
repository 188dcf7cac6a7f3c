/*
 * Tests the parsers for Linux network text files: the kernel route table, resolv.conf, dhclient
 * leases and systemd-networkd leases. It then tests how LinuxNetworkInformation combines those
 * files, written under a temporary root, into a network store. Last, it tests the GLib path
 * monitor, including how it survives a restart of a private system bus.
 */
#include "platform/linux/LinuxNetworkFiles.h"
#include "platform/linux/LinuxNetworkInformation.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace platform::linuxnet;

// A /proc/net/route of a laptop on Wi-Fi and wired at once, plus a VPN route.
const char* routeTable =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "tun0\t00000000\t00000000\t0002\t0\t0\t10\t00000000\t0\t0\t0\n";

// tun0 has the lowest metric, but its flags lack the kernel's "up" bit (0x1), so it is not usable.
// The eth0 row with a non-zero destination is not a default route. That leaves eth0 at metric 100,
// which beats wlan0 at metric 600.
TEST(LinuxNetworkFilesTest, TheDefaultRouteIsTheUsableOneWithTheLowestMetric) {
    auto route = defaultRouteFromRouteTable(routeTable);
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->interfaceName, "eth0");
    EXPECT_EQ(route->gateway, "10.0.0.1");  // 0100000A in the kernel's byte order

    // A point-to-point default route has no router.
    auto direct = defaultRouteFromRouteTable(
        "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
        "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->interfaceName, "ppp0");
    // Flags 0001 have "up" set but no gateway bit (0x2), so no router is reported.
    EXPECT_EQ(direct->gateway, std::nullopt);

    // A header with no rows, and an empty text, both mean there is no default route.
    EXPECT_EQ(defaultRouteFromRouteTable("Iface\tDestination\n"), std::nullopt);
    EXPECT_EQ(defaultRouteFromRouteTable(""), std::nullopt);
}

TEST(LinuxNetworkFilesTest, NameserversAndTheResolvedStub) {
    // Comments, "search", "options" and a nameserver value that is not an address are all dropped.
    // Runs of spaces after the keyword are accepted.
    EXPECT_EQ(nameserversFromResolvConf("# generated\nsearch example.org\nnameserver 192.168.1.1\n"
                                        "nameserver   2001:db8::53\nnameserver not-an-address\noptions edns0\n"),
              (std::vector<std::string>{"192.168.1.1", "2001:db8::53"}));
    // True only when every listed server is the stub; an empty list counts as false.
    EXPECT_TRUE(namesOnlyResolvedStub({"127.0.0.53"}));
    EXPECT_FALSE(namesOnlyResolvedStub({"127.0.0.53", "9.9.9.9"}));
    EXPECT_FALSE(namesOnlyResolvedStub({}));
}

TEST(LinuxNetworkFilesTest, LeasesNameTheServerOfTheInterfacesLastLease) {
    const char* leases =
        "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.20;\n  option dhcp-server-identifier 10.0.0.1;\n}\n"
        "lease {\n  interface \"wlan0\";\n  option dhcp-server-identifier 192.168.1.254;\n}\n"
        "lease {\n  interface \"eth0\";\n  option routers 10.0.0.1;\n  option dhcp-server-identifier 10.0.0.2;\n  renew 4 2026/12/10 10:00:00;\n}\n";
    // The later eth0 lease overrides the earlier one. Its "routers" option is not taken as the
    // server identifier.
    EXPECT_EQ(serverIdentifierFromDhclientLeases(leases, "eth0"), "10.0.0.2");
    EXPECT_EQ(serverIdentifierFromDhclientLeases(leases, "wlan0"), "192.168.1.254");
    EXPECT_EQ(serverIdentifierFromDhclientLeases(leases, "eth1"), std::nullopt);
    EXPECT_EQ(serverAddressFromNetworkdLease("# This is private data. Do not parse.\nADDRESS=10.0.0.20\nSERVER_ADDRESS=10.0.0.1\n"),
              "10.0.0.1");
    // Without a SERVER_ADDRESS line, the result is nullopt.
    EXPECT_EQ(serverAddressFromNetworkdLease("ADDRESS=10.0.0.20\n"), std::nullopt);
}

// Each test gets its own temporary directory, removed in the destructor. The DHCP location is a
// list of directories.
struct FixtureFiles : testing::Test {
    std::filesystem::path root = makeTemporaryDirectory("network-files");
    NetworkFileLocations locations{root / "route", root / "resolv.conf", root / "resolved.conf", {root / "dhcp"}, root / "leases"};
    ~FixtureFiles() override { std::filesystem::remove_all(root); }
    void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the text is
        // on disk before anything reads it.
        std::ofstream(path) << text;
    }
};

TEST_F(FixtureFiles, TheStubIsReplacedByResolvedsUpstreamServersAndTheLeaseGivesTheDhcpServer) {
    write(locations.routeTable, routeTable);
    write(locations.resolvConf, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    write(locations.resolvedUpstream, "nameserver 10.0.0.1\nnameserver 9.9.9.9\n");
    write(root / "dhcp" / "dhclient.eth0.leases", "lease {\n  interface \"eth0\";\n  option dhcp-server-identifier 10.0.0.3;\n}\n");

    // No NetworkManager on this bus address: the lease decides.
    platform::LinuxNetworkInformation network(locations, "unix:path=" + (root / "no-bus").string());
    // The router comes from the route table. Because resolv.conf lists only the stub, the DNS
    // servers come from resolved's upstream file. primaryService stays unset because there is no
    // NetworkManager to ask.
    auto store = network.readNetworkStore();
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->primaryInterface, "eth0");
    EXPECT_EQ(store->router, "10.0.0.1");
    EXPECT_EQ(store->primaryService, std::nullopt);
    EXPECT_EQ(store->dnsServers, (std::vector<std::string>{"10.0.0.1", "9.9.9.9"}));
    EXPECT_EQ(store->dhcpServerIdentifier, "10.0.0.3");

    // Without resolved's own file the stub stays what is known.
    std::filesystem::remove(locations.resolvedUpstream);
    // A second read parses the files again instead of reusing the first store.
    EXPECT_EQ(network.readNetworkStore()->dnsServers, (std::vector<std::string>{"127.0.0.53"}));
}

TEST_F(FixtureFiles, NoReadableSourceMeansTheStoreCannotBeOpened) {
    platform::LinuxNetworkInformation network(locations, "unix:path=" + (root / "no-bus").string());
    // With no files at all, the store cannot be read. A single readable resolv.conf is enough;
    // fields whose file is missing stay unset.
    EXPECT_EQ(network.readNetworkStore(), std::nullopt);
    write(locations.resolvConf, "nameserver 10.0.0.1\n");
    auto store = network.readNetworkStore();
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->primaryInterface, std::nullopt);
    EXPECT_EQ(store->dnsServers, std::vector<std::string>{"10.0.0.1"});
}

}  // namespace

#include "platform/glib/GLibPathMonitor.h"
#include "support/PrivateBus.h"
#include "support/SignalAction.h"
#include "support/WaitFor.h"

#include <gio/gio.h>

#include <future>
#include <thread>

namespace {

// A second callback would call set_value again and throw, so the test also catches a repeated
// report.
TEST(GLibPathMonitorTest, ReportsOnceFromAThreadOfItsOwn) {
    auto monitor = platform::makeGLibPathMonitor();
    std::promise<std::thread::id> reported;
    auto future = reported.get_future();
    monitor->start([&reported](bool) { reported.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    monitor->cancel();
}

// With NetworkManager on the bus, GLib's monitor keeps GLib's shared system-bus connection
// for good; the bus daemon going away must not end the process.
TEST(GLibPathMonitorTest, GLibsMonitorOverNetworkManagerOutlivesARestartOfTheSystemBus) {
    // Counts termination signals, so that a process-ending reaction shows up as a count instead of
    // killing the test run.
    TerminationSignalCount terminations;
    PrivateSystemBus bus;
    DBusMockService networkManager(bus, "org.freedesktop.NetworkManager", "networkmanager");
    auto monitor = platform::makeGLibPathMonitor();
    std::promise<void> reported;
    monitor->start([&reported](bool) { reported.set_value(); });
    ASSERT_EQ(reported.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    bus.restart();
    // GLib tells of the closed connection in the main context, and there it would end the
    // process.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(waitFor([&] { return g_dbus_connection_is_closed(shared) != FALSE; }));
    // Drains pending main-context events, so that GLib's handling of the closed connection runs
    // here before the count is checked.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(terminations.count(), 0);
    g_object_unref(shared);
    monitor->cancel();
}

}  // namespace
