#include "devices/NetworkBridge.h"

#include "platform/linux/LinuxNetworkPathMonitor.h"
#include "platform/linux/UdevNetworkInterfaces.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using platform::KernelInterfaceFacts;

TEST(LinuxNetworkSourcesTest, InterfaceTypesFromTheKernelsFacts) {
    struct Case {
        const char* what;
        KernelInterfaceFacts facts;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"physical Ethernet", {1, true, false, false}, "Ethernet"},
        {"Wi-Fi", {1, true, true, false}, std::nullopt},
        {"bonding master", {1, false, false, true}, "Bond"},
        {"veth, bridge, tap: no device", {1, false, false, false}, std::nullopt},
        {"tun", {65534, false, false, false}, std::nullopt},
        {"loopback", {772, false, false, false}, std::nullopt},
        {"hardware that is not Ethernet", {280, true, false, false}, std::nullopt},
        {"no type at all", {std::nullopt, true, false, false}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::interfaceTypeOf(c.facts), c.type) << c.what;
}

TEST(LinuxNetworkSourcesTest, DisplayNamesAreTheAdaptersModelsFromTheHardwareDatabase) {
    if (!std::filesystem::exists("/usr/lib/udev/hwdb.bin") && !std::filesystem::exists("/etc/udev/hwdb.bin"))
        GTEST_SKIP() << "no udev hardware database here";
    EXPECT_EQ(platform::hardwareDatabaseModel("usb:v0BDAp8153d3000dc00dsc00dp00icFFisc00ip00in00"),
              "RTL8153 Gigabit Ethernet Adapter");
    EXPECT_EQ(platform::hardwareDatabaseModel("pci:v00008086d000015BCsv000017AAsd0000225Dbc02sc00i00"),
              "Ethernet Connection (7) I219-V");
    EXPECT_EQ(platform::hardwareDatabaseModel("usb:vFFF0pFFF0d0000dc00dsc00dp00icFFisc00ip00in00"), std::nullopt);
}

TEST(LinuxNetworkSourcesTest, ThePathUsesWiFiWhenTheDefaultRoutesInterfaceIsWireless) {
    const auto root = makeTemporaryDirectory("network-path");
    const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
    const std::string noDefault = header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    const auto defaultVia = [&](const std::string& interface, const std::string& metric) {
        return interface + "\t00000000\t0100A8C0\t0003\t0\t0\t" + metric + "\t00000000\t0\t0\t0\n";
    };
    const std::string zero(32, '0');
    const auto ipv6DefaultVia = [&](const std::string& interface, const std::string& flags) {
        return zero + " 00 " + zero + " 00 " + zero + " 00000400 00000001 00000000 " + flags + " " + interface + "\n";
    };
    std::filesystem::create_directories(root / "net" / "wlan0" / "wireless");
    std::filesystem::create_directories(root / "net" / "wlp2s0" / "phy80211");
    std::filesystem::create_directories(root / "net" / "eth0");
    struct Case {
        const char* what;
        std::string ipv4;
        std::string ipv6;
        bool usesWiFi;
    };
    const Case cases[] = {
        {"default over Wi-Fi", header + defaultVia("wlan0", "600"), "", true},
        {"default over Ethernet", header + defaultVia("eth0", "100"), "", false},
        {"the lower metric wins", header + defaultVia("wlan0", "600") + defaultVia("eth0", "100"), "", false},
        {"IPv6 only, over Wi-Fi", noDefault, ipv6DefaultVia("wlp2s0", "00000003"), true},
        {"IPv6's rejecting route is none", noDefault, ipv6DefaultVia("lo", "00200201"), false},
        {"no default route", noDefault, "", false},
        {"an interface that is gone", header + defaultVia("wlan7", "600"), "", false},
    };
    for (const auto& c : cases) {
        std::ofstream(root / "route") << c.ipv4;
        std::ofstream(root / "ipv6_route") << c.ipv6;
        EXPECT_EQ(platform::defaultRouteIsWireless({root / "route", root / "ipv6_route", root / "net"}), c.usesWiFi)
            << c.what;
    }
    std::filesystem::remove_all(root);
}

// Runs a command of the namespace's set-up; false when it fails.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool write(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

constexpr int skipped = 77;

// Writes the text for the parent and ends the child with the code.
[[noreturn]] void answer(int out, const std::string& text, int code) {
    (void)!::write(out, text.data(), text.size());
    ::_exit(code);
}

// In a network namespace of its own (and a mount namespace, so that sysfs shows that
// network namespace): veth pairs up and running with and without addresses, one with a
// link-layer address only, one up without a running peer, and the loopback interface.
// Writes what it found to the descriptor: the active names, then one line per veth
// interface of the interface list, then the wired networks.
[[noreturn]] void inNamespace(int out) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) answer(out, "unshare failed", skipped);
    bool ownSysfs = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::umount2("/sys", MNT_DETACH) == 0 && ::mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0;
    // udev's records are by interface index, which starts again in the namespace.
    if (std::filesystem::exists("/run/udev")) ownSysfs = ownSysfs && ::mount("tmpfs", "/run/udev", "tmpfs", 0, nullptr) == 0;

    if (!run("ip link set lo up") || !run("ip link add a1 type veth peer name b1"))
        answer(out, "no veth interfaces here", skipped);
    const bool ipv6 = std::filesystem::exists("/proc/sys/net/ipv6/conf/all");
    bool ok = true;
    // a1: IPv4; b1: up and running with a link-layer address only.
    if (ipv6) ok = ok && write("/proc/sys/net/ipv6/conf/b1/disable_ipv6", "1");
    ok = ok && run("ip addr add 10.1.0.1/24 dev a1") && run("ip link set a1 up") && run("ip link set b1 up");
    // a2: IPv6 only; b2 again link-layer only.
    if (ipv6) {
        ok = ok && run("ip link add a2 type veth peer name b2") && write("/proc/sys/net/ipv6/conf/b2/disable_ipv6", "1") &&
             run("ip -6 addr add fd00::2/64 dev a2 nodad") && run("ip link set a2 up") && run("ip link set b2 up");
    }
    // a3: up with an address but not running (its peer is down); b3: down with an address.
    ok = ok && run("ip link add a3 type veth peer name b3") && run("ip addr add 10.3.0.1/24 dev a3") &&
         run("ip addr add 10.3.0.2/24 dev b3") && run("ip link set a3 up");
    if (!ok) answer(out, "the namespace could not be set up", 1);

    std::set<std::string> expected{"a1"};
    if (ipv6) expected.insert("a2");
    // Links come up with a short delay of the kernel's.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (NetworkBridge::activeInterfaceNames() != expected && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::ostringstream found;
    for (const auto& name : NetworkBridge::activeInterfaceNames()) found << name << ' ';
    found << '\n';
    if (ownSysfs) {
        platform::UdevNetworkInterfaces list;
        const auto records = list.copyAll();
        for (const auto& record : records.value_or(std::vector<platform::NetworkInterfaceRecord>{})) {
            if (record.bsdName != "lo" && record.bsdName != "a1" && record.bsdName != "b1") continue;
            found << record.bsdName.value_or("?") << ' ' << record.interfaceType.value_or("-") << ' '
                  << record.localizedDisplayName.value_or("-") << '\n';
        }
        platform::setNetworkSources({nullptr, nullptr, nullptr, &list, nullptr});
        found << "wired " << NetworkBridge::ethernetNetworks().size() << '\n';
    } else {
        found << "no sysfs of the namespace\n";
    }
    answer(out, found.str(), 0);
}

TEST(LinuxNetworkSourcesTest, ActiveInterfacesAndTheInterfaceListInANetworkNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        inNamespace(fds[1]);
    }
    ::close(fds[1]);
    std::string output;
    pollfd ready{fds[0], POLLIN, 0};
    char buffer[1024];
    while (::poll(&ready, 1, 20000) > 0) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == skipped) GTEST_SKIP() << output;
    ASSERT_EQ(WEXITSTATUS(status), 0) << output;

    std::istringstream lines(output);
    std::string active;
    std::getline(lines, active);
    const bool ipv6 = std::filesystem::exists("/proc/sys/net/ipv6/conf/all");
    // Neither the loopback, nor the link-layer-only b1 and b2, nor a3 (not running) or b3 (down).
    EXPECT_EQ(active, ipv6 ? "a1 a2 " : "a1 ");

    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    if (rest.find("no sysfs") != std::string::npos) GTEST_SKIP() << "sysfs of the namespace could not be mounted";
    // In the order of the indexes (a veth's peer is made first). veth and the loopback
    // are virtual: no type, no model name, no wired network.
    EXPECT_EQ(rest, "lo - -\nb1 - -\na1 - -\nwired 0\n");
}

}  // namespace
