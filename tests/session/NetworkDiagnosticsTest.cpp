/*
 * Exercises the static helpers of NetworkDiagnostics: cutting report text by user-perceived
 * characters, turning errors into JSON details, listing adapters, resolving a host, reading path
 * availability and assembling the combined diagnostics object. Most tests use a fixture holding an
 * InMemoryNetworkInformation fake. Each test sets the fake's store state, interface list, lookups
 * or path reports before the call, then compares the JSON that comes back. The asynchronous
 * helpers answer through a platform::Completion, which the await helper turns into a blocking wait
 * with a time limit. The last two tests use the real system network information and time zone, so
 * their results depend on the host machine.
 */
#include "session/NetworkDiagnostics.h"

#include "platform/core/InMemoryNetworkInformation.h"
#include "platform/core/TextAndTime.h"
#include "platform/core/UrlError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <latch>
#include <regex>
#include <thread>

namespace {

using platform::InterfaceAddressEntry;
using platform::SocketAddress;
using namespace std::chrono_literals;

// Short name for the flag that marks an interface as active, so entries read as up or not at a
// glance.
constexpr std::uint32_t up = IFF_UP;

// Builds an interface entry whose address is parsed from numeric text, so IPv4 and IPv6 entries
// can be written inline.
InterfaceAddressEntry entry(const std::string& name, std::uint32_t flags, const std::string& address) {
    return {name, flags, SocketAddress::fromNumericHost(address)};
}

// An active interface whose only address has the link-layer family; such entries must not
// contribute an address or make an interface appear.
InterfaceAddressEntry linkLayer(const std::string& name) { return {name, up, SocketAddress::ofFamily(AF_PACKET)}; }

template <class T>
T await(const std::function<void(platform::Completion<T>)>& start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    // On timeout the test records a failure and returns a default T rather than blocking forever,
    // and the remaining assertions then see an empty value.
    if (future.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return T{};
    }
    return future.get();
}

// Adapter names in the order the report lists them, used to check both membership and order.
std::vector<std::string> names(const JsonValue& adapters) {
    std::vector<std::string> found;
    for (const auto& adapter : adapters.asArray()) found.push_back(adapter.asObject().at("name").asString());
    return found;
}

// The first adapter with the given name; when none matches it records a failure and returns a
// static empty object, so the returned reference stays valid.
const JsonValue::Object& adapterNamed(const JsonValue& adapters, const std::string& name) {
    for (const auto& adapter : adapters.asArray()) {
        if (adapter.asObject().at("name").asString() == name) return adapter.asObject();
    }
    static const JsonValue::Object none;
    ADD_FAILURE() << "no adapter " << name;
    return none;
}

// --- truncateForReport -------------------------------------------------------------

TEST(NetworkDiagnosticsTruncation, KeepsAtMost4096CharactersCountingClustersOnce) {
    // A family emoji: five code points, eighteen bytes, one character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string accented = "e\xCC\x81";  // e and a combining acute accent
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The limit is 4096 characters, and the mark "...[truncated]" adds 14. An 18-byte emoji counts
    // as one character, so 4095 letters plus the emoji fit exactly. "e" plus its combining accent
    // is also one character, so after 4095 letters the first accented e is character 4096 and the
    // second is cut.
    const Case cases[] = {
        {"empty", "", ""},
        {"4096 letters", std::string(4096, 'a'), std::string(4096, 'a')},
        {"4097 letters", std::string(4097, 'a'), std::string(4096, 'a') + "...[truncated]"},
        {"a cluster as character 4096", std::string(4095, 'a') + family, std::string(4095, 'a') + family},
        {"a cluster as character 4096 of 4097", std::string(4095, 'a') + family + "b",
         std::string(4095, 'a') + family + "...[truncated]"},
        {"combining marks", std::string(4095, 'a') + accented + accented,
         std::string(4095, 'a') + accented + "...[truncated]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkDiagnostics::truncateForReport(c.text), c.expected) << c.what;
    }
    std::string clusters;
    for (int i = 0; i < 1000; ++i) clusters += family;  // 18000 bytes, 1000 characters
    // 18000 bytes but only 1000 characters, well under the limit, so the text comes back
    // unchanged; the limit counts characters, not bytes.
    EXPECT_EQ(NetworkDiagnostics::truncateForReport(clusters), clusters);
    // 4110 characters: 4096 kept and the 14 of the mark.
    EXPECT_EQ(NetworkDiagnostics::truncateForReport(std::string(5000, 'x')).size(), 4110u);
}

// --- errors -------------------------------------------------------------------------

TEST(NetworkDiagnosticsErrors, OnlyServerTrustFailuresAreSecureConnectionErrors) {
    struct Case {
        std::string domain;
        std::int64_t code;
        bool secure;
    };
    // Only codes -1200 through -1204 in NSURLErrorDomain count as secure-connection errors. The
    // neighbours -1199 and -1205, the unrelated -1001, and -1202 in any other domain do not.
    const Case cases[] = {
        {"NSURLErrorDomain", -1200, true},  {"NSURLErrorDomain", -1201, true},  {"NSURLErrorDomain", -1202, true},
        {"NSURLErrorDomain", -1203, true},  {"NSURLErrorDomain", -1204, true},  {"NSURLErrorDomain", -1205, false},
        {"NSURLErrorDomain", -1206, false}, {"NSURLErrorDomain", -1001, false}, {"NSURLErrorDomain", -1199, false},
        {"OmbrixCandidate", -1202, false},
    };
    for (const auto& c : cases) {
        const platform::Error error(c.domain, c.code, "failed");
        EXPECT_EQ(NetworkDiagnostics::isSecureConnectionError(error), c.secure) << c.domain << " " << c.code;
        // Domain and code appear in every case; httpRequestError appears only when the error
        // counts as secure.
        const auto details = NetworkDiagnostics::errorDetails(error).asObject();
        EXPECT_EQ(details.contains("httpRequestError"), c.secure) << c.code;
        if (c.secure) {
            EXPECT_EQ(details.at("httpRequestError").asString(), "SecureConnectionError");
        }
        EXPECT_EQ(details.at("domain").asString(), c.domain);
        EXPECT_EQ(details.at("code").asNumber(), static_cast<double>(c.code));
    }
}

TEST(NetworkDiagnosticsErrors, DetailsNameTheTypeAndCutOnlyTheDetail) {
    // A URL error carrying the code for a refused connection, a failing URL and a debug
    // description, which end up in the user info.
    auto error = platform::makeUrlError(platform::NSURLErrorCannotConnectToHost, "https://exams.example.org/", "refused");
    auto details = NetworkDiagnostics::errorDetails(error).asObject();
    EXPECT_EQ(details.at("type").asString(), "PlatformError");
    EXPECT_EQ(details.at("message").asString(), "Could not connect to the server.");
    // The detail is the error's full description followed by a dump of its user info, one key per
    // line.
    EXPECT_EQ(details.at("detail").asString(),
              "Error Domain=NSURLErrorDomain Code=-1004 \"Could not connect to the server.\" "
              "UserInfo={NSDebugDescription=refused, NSErrorFailingURLStringKey=https://exams.example.org/}\n"
              "{\n    NSDebugDescription = \"refused\";\n    NSErrorFailingURLStringKey = \"https://exams.example.org/\";\n}");
    // type, message, detail, domain and code; there is no httpRequestError because -1004 is
    // outside the secure range.
    EXPECT_EQ(details.size(), 5u);

    // Description and user info together far beyond the limit: the detail is cut, the message is not.
    platform::Error big("OmbrixCandidate.AssessmentModeError", 2, std::string(3000, 'm'), "AssessmentModeError");
    big.userInfo["reason"] = std::string(3000, 'r');
    details = NetworkDiagnostics::errorDetails(big).asObject();
    EXPECT_EQ(details.at("type").asString(), "AssessmentModeError");
    EXPECT_EQ(details.at("message").asString(), std::string(3000, 'm'));
    EXPECT_EQ(details.at("detail").asString().size(), 4110u);
    EXPECT_TRUE(details.at("detail").asString().ends_with("...[truncated]"));
}

// --- adapters -----------------------------------------------------------------------

struct AdapterFixture : testing::Test {
    // gtest builds a new fixture for each test, so every test starts with an empty fake.
    std::shared_ptr<platform::InMemoryNetworkInformation> network = std::make_shared<platform::InMemoryNetworkInformation>();
};

TEST_F(AdapterFixture, OnlyActiveAddressedInterfacesAppearWithBothFamiliesInListOrder) {
    network->setStore(platform::NetworkStoreState{"eth0", "uuid-1", "192.168.1.1", {"192.168.1.1", "9.9.9.9"}, "192.168.1.254"});
    network->setInterfaces(std::vector<InterfaceAddressEntry>{
        entry("lo", up | IFF_LOOPBACK, "127.0.0.1"),
        linkLayer("eth0"),
        entry("wlan0", up, "fe80::1"),
        entry("eth0", up, "192.168.1.20"),
        entry("docker0", 0, "172.17.0.1"),  // down
        linkLayer("veth1"),                 // link layer only
        entry("eth0", up, "2001:db8::20"),
        entry("wlan0", up, "10.0.0.7"),
        {"tun0", up, std::nullopt},  // no address
    });
    // lo is loopback, docker0 is down, veth1 has only a link-layer address, and tun0 has none, so
    // only eth0 and wlan0 remain. Each keeps its addresses in list order, whatever their family.
    const JsonValue adapters = NetworkDiagnostics::collectAdapters(*network);
    EXPECT_THAT(names(adapters), testing::ElementsAre("eth0", "wlan0"));

    const auto& eth0 = adapterNamed(adapters, "eth0");
    EXPECT_EQ(eth0.at("status").asString(), "Up");
    EXPECT_EQ(eth0.at("addresses"),
              JsonValue::array({JsonValue::object({{"address", "192.168.1.20"}, {"family", "InterNetwork"}}),
                                JsonValue::object({{"address", "2001:db8::20"}, {"family", "InterNetworkV6"}})}));
    EXPECT_EQ(eth0.at("gateways"), JsonValue::array({"192.168.1.1"}));
    EXPECT_EQ(eth0.at("dnsServers"), JsonValue::array({"192.168.1.1", "9.9.9.9"}));
    EXPECT_EQ(eth0.at("dhcpServers"), JsonValue::array({"192.168.1.254"}));

    const auto& wlan0 = adapterNamed(adapters, "wlan0");
    EXPECT_EQ(wlan0.at("addresses"),
              JsonValue::array({JsonValue::object({{"address", "fe80::1"}, {"family", "InterNetworkV6"}}),
                                JsonValue::object({{"address", "10.0.0.7"}, {"family", "InterNetwork"}})}));
    // The server keys belong to the primary interface alone.
    EXPECT_EQ(wlan0.size(), 3u);
}

TEST_F(AdapterFixture, ThePrimaryInterfaceAndTheStoreEdgeCases) {
    struct Case {
        const char* what;
        std::optional<platform::NetworkStoreState> store;
        platform::Result<std::vector<InterfaceAddressEntry>> interfaces;
        JsonValue expected;
    };
    const std::vector<InterfaceAddressEntry> onlyWlan{entry("wlan0", up, "10.0.0.7")};
    const JsonValue wlan = JsonValue::object(
        {{"name", "wlan0"},
         {"status", "Up"},
         {"addresses", JsonValue::array({JsonValue::object({{"address", "10.0.0.7"}, {"family", "InterNetwork"}})})}});
    // Cases: an inactive primary is still listed, as "Unknown" with no addresses, ahead of wlan0.
    // With no router the gateways key is left out, while an absent DHCP server still gives an
    // empty list. An unreadable store removes the server keys everywhere. A failed interface read
    // gives an empty array even when the store names a primary.
    const Case cases[] = {
        {"primary interface not active: listed as unknown, without addresses",
         platform::NetworkStoreState{"eth1", std::nullopt, "10.0.0.1", {}, std::nullopt}, onlyWlan,
         JsonValue::array({JsonValue::object({{"name", "eth1"},
                                              {"status", "Unknown"},
                                              {"addresses", JsonValue::array()},
                                              {"gateways", JsonValue::array({"10.0.0.1"})},
                                              {"dnsServers", JsonValue::array()},
                                              {"dhcpServers", JsonValue::array()}}),
                           wlan})},
        {"no router: no gateways, the server lists still there",
         platform::NetworkStoreState{"wlan0", std::nullopt, std::nullopt, {"10.0.0.1"}, std::nullopt}, onlyWlan,
         JsonValue::array({JsonValue::object({{"name", "wlan0"},
                                              {"status", "Up"},
                                              {"addresses", wlan.asObject().at("addresses")},
                                              {"dnsServers", JsonValue::array({"10.0.0.1"})},
                                              {"dhcpServers", JsonValue::array()}})})},
        {"store not readable: no server keys anywhere", std::nullopt, onlyWlan, JsonValue::array({wlan})},
        {"getifaddrs fails: nothing, not even the primary interface",
         platform::NetworkStoreState{"eth0", "uuid", "10.0.0.1", {"10.0.0.1"}, "10.0.0.1"},
         platform::Error("NSPOSIXErrorDomain", 12, "Cannot allocate memory"), JsonValue::array()},
        {"empty interface list: nothing", platform::NetworkStoreState{"eth0", std::nullopt, std::nullopt, {}, std::nullopt},
         std::vector<InterfaceAddressEntry>{}, JsonValue::array()},
    };
    // Every case sets both the store and the interfaces on the shared fake, so nothing carries
    // over from the case before.
    for (const auto& c : cases) {
        network->setStore(c.store);
        network->setInterfaces(c.interfaces);
        EXPECT_EQ(NetworkDiagnostics::collectAdapters(*network), c.expected) << c.what;
    }
}

// --- name resolution and path ---------------------------------------------------------

TEST_F(AdapterFixture, LookupsGiveDistinctSortedAddressesOrTheResolversMessage) {
    platform::AddressLookup numeric;
    // The same address three times, one per socket type, must be reported once.
    for (int socketType = 0; socketType < 3; ++socketType) numeric.addresses.push_back(*SocketAddress::fromNumericHost("10.1.2.3"));
    network->setLookup("10.1.2.3", numeric);
    platform::AddressLookup mixed;
    for (const char* address : {"192.0.2.9", "2001:db8::1", "192.0.2.10", "192.0.2.9"}) {
        mixed.addresses.push_back(*SocketAddress::fromNumericHost(address));
    }
    network->setLookup("exams.example.org", mixed);
    // A lookup whose status is 0 but whose address list is empty.
    network->setLookup("empty.example.org", platform::AddressLookup{0, {}});

    auto lookup = [&](const std::string& host) {
        return await<JsonValue>([&](platform::Completion<JsonValue> done) { NetworkDiagnostics::resolveHost(network, host, done); })
            .asObject();
    };
    auto once = lookup("10.1.2.3");
    EXPECT_EQ(once.at("host").asString(), "10.1.2.3");
    EXPECT_EQ(once.at("addresses"), JsonValue::array({"10.1.2.3"}));
    EXPECT_GE(once.at("elapsedMs").asNumber(), 0);
    EXPECT_EQ(once.size(), 3u);

    EXPECT_EQ(lookup("exams.example.org").at("addresses"), JsonValue::array({"192.0.2.10", "192.0.2.9", "2001:db8::1"}));

    // A host with no registered lookup fails with the resolver's no-name error.
    auto missing = lookup("nowhere.example.org");
    EXPECT_EQ(missing.at("error").asString(), gai_strerror(EAI_NONAME));
    EXPECT_EQ(missing.at("errorType").asString(), "getaddrinfo");
    EXPECT_FALSE(missing.contains("addresses"));
    // Success with an empty list: the text for code 0.
    EXPECT_EQ(lookup("empty.example.org").at("error").asString(), gai_strerror(0));
}

TEST_F(AdapterFixture, TheFirstPathReportDecidesAndTheMonitorIsCancelled) {
    // Each sequence starts with a different first report; only that first report decides the
    // answer, whatever follows.
    const std::vector<std::vector<bool>> reports{{true}, {false}, {false, true, true}, {true, false}};
    for (const auto& sequence : reports) {
        network->pathReports = sequence;
        const bool available =
            await<bool>([&](platform::Completion<bool> done) { NetworkDiagnostics::currentNetworkAvailable(network, done); });
        EXPECT_EQ(available, sequence.front());
    }
    // One monitor started and one cancelled per call, four calls in all.
    EXPECT_EQ(network->monitorsStarted(), 4);
    EXPECT_EQ(network->monitorsCancelled(), 4);
}

TEST_F(AdapterFixture, TheDiagnosticsObjectLooksUpOnlyAUrlsHost) {
    network->setInterfaces(std::vector<InterfaceAddressEntry>{entry("eth0", up, "10.0.0.7")});
    // The path reports unavailable, so networkAvailable must be false even though an adapter is
    // present.
    network->pathReports = {false};
    network->setLookup("10.9.9.9", platform::AddressLookup{0, {*SocketAddress::fromNumericHost("10.9.9.9")}});
    auto collect = [&](const std::optional<std::string>& text) {
        std::optional<platform::Url> url;
        if (text) url = platform::Url::parse(*text);
        return await<JsonValue>([&](platform::Completion<JsonValue> done) {
                   NetworkDiagnostics::collectDiagnostics(url, done, network);
               })
            .asObject();
    };
    // Only the host of the URL is looked up; the port and path play no part.
    auto withHost = collect("https://10.9.9.9:8443/exam");
    EXPECT_TRUE(std::regex_match(withHost.at("clientTime").asString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_FALSE(withHost.at("timeZone").asString().empty());
    EXPECT_EQ(withHost.at("networkAvailable"), JsonValue(false));
    EXPECT_EQ(names(withHost.at("adapters")), std::vector<std::string>{"eth0"});
    EXPECT_EQ(withHost.at("dnsLookup").asObject().at("addresses"), JsonValue::array({"10.9.9.9"}));
    // clientTime, timeZone, networkAvailable, adapters and dnsLookup.
    EXPECT_EQ(withHost.size(), 5u);

    EXPECT_FALSE(collect(std::nullopt).contains("dnsLookup"));
    EXPECT_FALSE(collect("mailto:someone@example.org").contains("dnsLookup"));
    // Neither a missing URL nor a URL without a host triggers a lookup, so the count stays at the
    // single lookup from the first call.
    EXPECT_EQ(network->lookupCount(), 1);

    auto answer = await<JsonValue>([&](platform::Completion<JsonValue> done) {
        // -1202 lies in the secure range, so the exception details must carry the
        // secure-connection marker.
        NetworkDiagnostics::serverCheckFailureResponse("certificate", platform::makeUrlError(-1202), std::nullopt, done, network);
    });
    EXPECT_EQ(answer.asObject().at("ok"), JsonValue(false));
    EXPECT_EQ(answer.asObject().at("error").asString(), "certificate");
    const auto& details = answer.asObject().at("details").asObject();
    EXPECT_EQ(details.at("exception").asObject().at("httpRequestError").asString(), "SecureConnectionError");
    // No URL was given, so the diagnostics object lacks dnsLookup and has four keys.
    EXPECT_EQ(details.at("diagnostics").asObject().size(), 4u);
}

// --- this machine ---------------------------------------------------------------------

TEST(NetworkDiagnosticsOnThisMachine, RealInterfacesAndNameResolution) {
    auto network = platform::systemNetworkInformation();
    // On the real machine the loopback interface must never appear, and the names must come out
    // sorted.
    const JsonValue adapters = NetworkDiagnostics::collectAdapters(*network);
    for (const auto& name : names(adapters)) EXPECT_NE(name, "lo");
    // The local vector shadows the helper function, so the helper is reached through the global
    // scope.
    auto names = ::names(adapters);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    auto local = await<JsonValue>([&](platform::Completion<JsonValue> done) {
                     NetworkDiagnostics::resolveHost(network, "127.0.0.1", done);
                 }).asObject();
    EXPECT_EQ(local.at("addresses"), JsonValue::array({"127.0.0.1"}));

    auto missing = await<JsonValue>([&](platform::Completion<JsonValue> done) {
                       NetworkDiagnostics::resolveHost(network, "no-such-host.invalid", done);
                   }).asObject();
    // Only the error type and a non-empty message are checked, since the resolver's exact text
    // depends on the system.
    EXPECT_EQ(missing.at("errorType").asString(), "getaddrinfo");
    EXPECT_FALSE(missing.at("error").asString().empty());
}


// Concurrent server checks read the time zone from several pool threads at once. ICU's
// host detection writes a buffer of its own as it goes; the race detector sees it.
TEST(NetworkDiagnosticsOnThisMachine, ManyChecksAtOnceReadTheSameTimeZone) {
    const std::string expected = platform::currentTimeZoneIdentifier();
    ASSERT_FALSE(expected.empty());
    constexpr int threads = 16;
    constexpr int readsEach = 20;
    // The latch holds all sixteen threads until every one has arrived, so their reads overlap as
    // much as possible.
    std::latch start(threads);
    std::vector<std::vector<std::string>> read(threads);
    std::vector<std::thread> readers;
    for (int i = 0; i < threads; ++i) {
        // Each thread writes only its own vector, so no lock is needed; the joins below happen
        // before the main thread reads the vectors.
        readers.emplace_back([&, i] {
            start.arrive_and_wait();
            for (int n = 0; n < readsEach; ++n) read[static_cast<std::size_t>(i)].push_back(platform::currentTimeZoneIdentifier());
        });
    }
    for (auto& reader : readers) reader.join();
    // All 320 reads must match the identifier read before the threads started.
    for (const auto& zones : read) EXPECT_THAT(zones, testing::Each(expected));
}

}  // namespace
