/*
 * Parses the kernel's route tables, resolv.conf files and DHCP lease files from their plain text,
 * and reads those files from the paths a NetworkFileLocations names. Each parser splits the whole
 * text with lines and words and skips any line it cannot read instead of failing. When nothing
 * usable is found, a parser returns nullopt or an empty list. readNetworkFiles and
 * leaseServerIdentifier read the files and feed their text to the parsers. readTextFile reports a
 * missing or unreadable file as absent.
 */
#include "platform/linux/LinuxNetworkFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::linuxnet {

namespace {

// These are bit values of the tables' flags column, tested against the parsed hex flags.
constexpr unsigned routeUp = 0x0001;       // RTF_UP
constexpr unsigned routeGateway = 0x0002;  // RTF_GATEWAY

// Splitting is on any whitespace, so a run of spaces or tabs between columns counts as one
// separator, and a blank line gives no words.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> found;
    std::istringstream stream{std::string(line)};
    for (std::string word; stream >> word;) found.push_back(word);
    return found;
}

// The result holds views into text, so text must outlive it. A trailing newline adds no line, but
// an inner empty line is kept: "a\n\nb" gives a, an empty line, then b.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        found.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

// Takes up to eight hex digits in either case into 32 bits. A ninth digit could overflow, so
// longer text is rejected, as are empty text and any non-hex character such as a sign. For
// example, "0100A8C0" gives 0x0100A8C0.
std::optional<std::uint32_t> hex32(const std::string& text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
        else return std::nullopt;
    }
    return value;
}

// Strips spaces, tabs and carriage returns from both ends, so lines with CRLF endings compare as
// their plain text. A line made only of these gives an empty string.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Only literal IPv4 or IPv6 addresses pass, never host names. The buffer is sized for the larger
// IPv6 form.
bool isNumericAddress(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::optional<DefaultRoute> defaultRouteFromRouteTable(std::string_view table) {
    std::optional<DefaultRoute> best;
    // bestMetric is only read once best is set.
    long bestMetric = 0;
    bool header = true;
    for (auto line : lines(table)) {
        if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
            header = false;
            continue;
        }
        auto fields = words(line);
        // The mask is the eighth column, so shorter lines are skipped, as are lines whose hex
        // columns fail to parse.
        if (fields.size() < 8) continue;
        auto destination = hex32(fields[1]);
        auto gateway = hex32(fields[2]);
        auto flags = hex32(fields[3]);
        auto mask = hex32(fields[7]);
        if (!destination || !gateway || !flags || !mask) continue;
        // Only destination 0 with mask 0 is a default route, and it must carry the up flag.
        if (*destination != 0 || *mask != 0 || !(*flags & routeUp)) continue;
        long metric = 0;
        try {
            // A metric that is not decimal, or is out of range for long, makes stol throw, which
            // skips just this line.
            metric = std::stol(fields[6]);
        } catch (const std::exception&) {
            continue;
        }
        // Using >= keeps the earlier line on a tie: metrics 100 then 100 keep the first, while 100
        // then 50 take the second.
        if (best && metric >= bestMetric) continue;
        DefaultRoute route{fields[0], std::nullopt};
        // Without the gateway flag, or with a zero gateway, the route has no router and gateway
        // stays empty.
        if ((*flags & routeGateway) && *gateway != 0) {
            // The kernel writes the address in host byte order, as it lies in memory.
            in_addr address{};
            // On a little-endian host, the column "0100A8C0" is stored as the bytes C0 A8 00 01,
            // which inet_ntop prints as 192.168.0.1.
            address.s_addr = *gateway;
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) route.gateway = text;
        }
        best = route;
        bestMetric = metric;
    }
    return best;
}

std::optional<std::string> defaultIPv6RouteInterface(std::string_view table) {
    constexpr unsigned routeReject = 0x0200;  // RTF_REJECT
    std::optional<std::string> best;
    std::uint32_t bestMetric = 0;
    for (const auto line : lines(table)) {
        const auto fields = words(line);
        // The interface name is the tenth column, so at least ten columns are needed.
        if (fields.size() < 10) continue;
        // ::/0 is written as 32 zero hex digits with prefix length 00; every other route is
        // skipped.
        if (fields[0] != std::string(32, '0') || fields[1] != "00") continue;
        // Here the metric column is hex, unlike the decimal metric of the IPv4 table.
        const auto metric = hex32(fields[5]);
        const auto flags = hex32(fields[8]);
        if (!metric || !flags || !(*flags & routeUp) || (*flags & routeReject)) continue;
        // The strict < keeps the first of equal metrics.
        if (!best || *metric < bestMetric) {
            best = fields[9];
            bestMetric = *metric;
        }
    }
    return best;
}

std::vector<std::string> nameserversFromResolvConf(std::string_view text) {
    std::vector<std::string> servers;
    for (auto line : lines(text)) {
        auto fields = words(line);
        // Anything after the address on the line is ignored, and an entry that is not a literal
        // address is dropped.
        if (fields.size() >= 2 && fields[0] == "nameserver" && isNumericAddress(fields[1])) servers.push_back(fields[1]);
    }
    return servers;
}

bool namesOnlyResolvedStub(const std::vector<std::string>& nameservers) {
    // An empty list is not the stub, so a resolv.conf without nameserver lines keeps its empty
    // list.
    return !nameservers.empty() && std::all_of(nameservers.begin(), nameservers.end(), [](const std::string& server) {
        return server == "127.0.0.53" || server == "127.0.0.54";
    });
}

std::optional<std::string> serverIdentifierFromDhclientLeases(std::string_view text, const std::string& interfaceName) {
    // lease { interface "eth0"; ... option dhcp-server-identifier 10.0.0.1; ... }
    std::optional<std::string> found;
    std::optional<std::string> leaseInterface;
    std::optional<std::string> leaseServer;
    bool inLease = false;
    for (auto rawLine : lines(text)) {
        std::string line = trimmed(rawLine);
        // Opening a block clears what the previous block left, so a block without an interface
        // line never inherits one.
        if (line.starts_with("lease") && line.find('{') != std::string::npos) {
            inLease = true;
            leaseInterface.reset();
            leaseServer.reset();
            continue;
        }
        if (!inLease) continue;
        if (line.starts_with("}")) {
            // Every matching block that closes overwrites found, so the last complete block for
            // the interface wins. A block that never closes is ignored.
            if (leaseInterface == interfaceName && leaseServer) found = leaseServer;
            inLease = false;
            continue;
        }
        // One trailing semicolon is dropped before splitting, so the interface line splits into
        // exactly two words.
        if (!line.empty() && line.back() == ';') line.pop_back();
        auto fields = words(line);
        if (fields.size() == 2 && fields[0] == "interface") {
            std::string name = fields[1];
            // The quotes are stripped, so the name compared with interfaceName is eth0, not
            // "eth0".
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
            leaseInterface = name;
        } else if (fields.size() == 3 && fields[0] == "option" && fields[1] == "dhcp-server-identifier" &&
                   isNumericAddress(fields[2])) {
            leaseServer = fields[2];
        }
    }
    return found;
}

std::optional<std::string> serverAddressFromNetworkdLease(std::string_view text) {
    for (auto line : lines(text)) {
        if (line.starts_with("SERVER_ADDRESS=")) {
            // 15 is the length of "SERVER_ADDRESS=". The first such line holding a literal address
            // is returned.
            std::string value = trimmed(line.substr(15));
            if (isNumericAddress(value)) return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> readTextFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    // An empty file inserts nothing, which flags only the output stream. Only bad() on the file
    // marks a read error, so an empty file gives an empty string.
    if (file.bad()) return std::nullopt;
    return contents.str();
}

NetworkFileState readNetworkFiles(const NetworkFileLocations& locations) {
    NetworkFileState state;
    if (auto table = readTextFile(locations.routeTable)) {
        // anyReadable is set as soon as either file opens, even if it yields no route or servers.
        state.anyReadable = true;
        state.defaultRoute = defaultRouteFromRouteTable(*table);
    }
    if (auto resolv = readTextFile(locations.resolvConf)) {
        state.anyReadable = true;
        state.dnsServers = nameserversFromResolvConf(*resolv);
        if (namesOnlyResolvedStub(state.dnsServers)) {
            // The stub forwards elsewhere: the servers that answer are resolved's upstream ones.
            if (auto upstream = readTextFile(locations.resolvedUpstream)) {
                // An upstream file with no nameserver lines replaces the stub list with an empty
                // one.
                state.dnsServers = nameserversFromResolvConf(*upstream);
            }
        }
    }
    return state;
}

std::optional<std::string> leaseServerIdentifier(const NetworkFileLocations& locations, const std::string& interfaceName,
                                                 std::optional<unsigned> interfaceIndex) {
    // dhclient writes dhclient.leases, dhclient.<iface>.leases or dhclient-<uuid>-<iface>.lease(s).
    std::vector<std::filesystem::path> leaseFiles;
    for (const auto& directory : locations.dhclientLeaseDirectories) {
        std::error_code error;
        // A directory that is missing or cannot be opened sets error and is skipped. An error
        // while iterating stops that directory at that entry.
        for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (name.starts_with("dhclient") && (name.ends_with(".leases") || name.ends_with(".lease"))) {
                leaseFiles.push_back(entry->path());
            }
        }
    }
    // The newest lease file last, so its lease wins.
    std::sort(leaseFiles.begin(), leaseFiles.end(), [](const auto& a, const auto& b) {
        std::error_code error;
        // last_write_time gives the minimum time on error, so an unreadable file sorts first and
        // loses.
        return std::filesystem::last_write_time(a, error) < std::filesystem::last_write_time(b, error);
    });
    std::optional<std::string> found;
    for (const auto& file : leaseFiles) {
        if (auto text = readTextFile(file)) {
            // Each file's result overwrites the last, so the newest file holding a lease for the
            // interface wins.
            if (auto server = serverIdentifierFromDhclientLeases(*text, interfaceName)) found = server;
        }
    }
    if (found) return found;
    // networkd is asked only when no dhclient lease named the interface, and only with an index.
    // Its file is named by the decimal index, for example "2" for index 2.
    if (interfaceIndex) {
        if (auto text = readTextFile(locations.networkdLeaseDirectory / std::to_string(*interfaceIndex))) {
            // The result is returned directly, so a file that opens but has no literal
            // SERVER_ADDRESS gives nullopt.
            return serverAddressFromNetworkdLease(*text);
        }
    }
    return std::nullopt;
}

}  // namespace platform::linuxnet
