/*
 * Starts a python-dbusmock NetworkManager on a private bus and reads the bus address from the
 * first line the script prints. It then checks readNetworkManagerConnection against that bus for
 * three interfaces: one with an active connection, one without, and one NetworkManager does not
 * know. It also checks that LinuxNetworkInformation, given that address and temporary route and
 * lease files, prefers NetworkManager's answer. A last test checks that a bus that cannot be
 * reached answers at once.
 */
#include "platform/dbus/NetworkManagerState.h"
#include "platform/linux/LinuxNetworkInformation.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

// NetworkManager from python3-dbusmock on a private system bus of its own, with an
// active wired connection on "eth7" whose DHCP server is 10.0.0.9.
class NetworkManagerMock {
public:
    NetworkManagerMock() {
        const std::string script = std::string(OMBRIX_TEST_FIXTURES) + "/network_manager_mock.py";
        // Debian's own python: another one on the PATH may lack dbusmock.
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "eth7", "10.0.0.9", nullptr};
        GError* error = nullptr;
        int in = -1;
        int out = -1;
        // G_SPAWN_DO_NOT_REAP_CHILD keeps the pid valid so the destructor can waitpid on it; the
        // stdin pipe is kept open because closing it is what ends the mock.
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                      nullptr, &pid_, &in, &out, nullptr, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        stdin_ = in;
        // The address line, within a bounded time.
        pollfd ready{out, POLLIN, 0};
        char buffer[512];
        std::string line;
        // Stops at the first newline, after 20 s with nothing to read, or at end of file. In the
        // last two cases address_ stays empty, which the test asserts on.
        while (line.find('\n') == std::string::npos && poll(&ready, 1, 20000) > 0) {
            const ssize_t count = read(out, buffer, sizeof buffer);
            if (count <= 0) break;
            line.append(buffer, static_cast<std::size_t>(count));
        }
        close(out);
        if (const auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
    }

    ~NetworkManagerMock() {
        // This has to come before waitpid, which otherwise blocks for as long as the mock keeps
        // running.
        if (stdin_ >= 0) close(stdin_);  // the mock ends its bus and itself
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            g_spawn_close_pid(pid_);
        }
    }

    const std::string& address() const { return address_; }

private:
    GPid pid_ = 0;
    int stdin_ = -1;
    std::string address_;
};

TEST(NetworkManagerStateTest, TheActiveConnectionOfTheInterfaceAndItsDhcpServer) {
    NetworkManagerMock manager;
    ASSERT_FALSE(manager.address().empty()) << "the NetworkManager mock did not start";

    auto answer = platform::dbus::readNetworkManagerConnection("eth7", manager.address());
    EXPECT_TRUE(answer.reachable);
    ASSERT_TRUE(answer.connection.has_value());
    EXPECT_EQ(answer.connection->uuid, "0b3c6c32-5b1f-4c1a-9d2e-7c1f00000001");
    EXPECT_EQ(answer.connection->dhcpServerIdentifier, "10.0.0.9");

    // A device without an active connection, and an interface NetworkManager does not know.
    EXPECT_EQ(platform::dbus::readNetworkManagerConnection("other0", manager.address()).connection, std::nullopt);
    auto unknown = platform::dbus::readNetworkManagerConnection("wlan9", manager.address());
    EXPECT_TRUE(unknown.reachable);
    EXPECT_EQ(unknown.connection, std::nullopt);

    // In the store: NetworkManager's DHCP server wins over a lease file.
    const auto root = makeTemporaryDirectory("nm-store");
    std::ofstream(root / "route") << "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                                     "eth7\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    std::filesystem::create_directories(root / "dhcp");
    std::ofstream(root / "dhcp" / "dhclient.leases") << "lease {\n interface \"eth7\";\n option dhcp-server-identifier 10.0.0.77;\n}\n";
    platform::LinuxNetworkInformation network(
        {root / "route", root / "resolv.conf", root / "resolved.conf", {root / "dhcp"}, root / "leases"}, manager.address());
    auto store = network.readNetworkStore();
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->primaryService, "0b3c6c32-5b1f-4c1a-9d2e-7c1f00000001");
    EXPECT_EQ(store->dhcpServerIdentifier, "10.0.0.9");
    EXPECT_EQ(store->router, "10.0.0.1");
    std::filesystem::remove_all(root);
}

TEST(NetworkManagerStateTest, NoBusMeansNoAnswerAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    // No socket can exist under a missing directory, so the connect fails immediately; the
    // one-second bound shows that no wait or retry follows.
    auto answer = platform::dbus::readNetworkManagerConnection("eth0", "unix:path=/nonexistent/ombrix-bus");
    EXPECT_FALSE(answer.reachable);
    EXPECT_EQ(answer.connection, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
