/*
 * Lists the kernel's network interfaces through libudev's "net" enumeration. For each device it
 * gathers KernelInterfaceFacts from sysfs attributes, links and udev's device type, and classifies
 * them with interfaceTypeOf. For interfaces with hardware behind them it looks up a model name,
 * opening the hardware database lazily at most once per listing and sharing it across devices. The
 * records are returned in ascending ifindex order, and nullopt means the enumeration itself could
 * not run.
 */
#include "platform/linux/UdevNetworkInterfaces.h"

#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

namespace {

constexpr unsigned arpHardwareEther = 1;  // ARPHRD_ETHER

std::optional<std::string> text(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<unsigned> number(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(value, &end, 10);
    // A trailing newline is accepted because sysfs values end with one: "1\n" gives 1, while ""
    // and "1x" give nullopt.
    if (end == value || (*end != '\0' && *end != '\n')) return std::nullopt;
    return static_cast<unsigned>(parsed);
}

std::optional<std::string> modelIn(udev_hwdb* hwdb, const char* modalias) {
    if (hwdb == nullptr || modalias == nullptr || *modalias == '\0') return std::nullopt;
    udev_list_entry* properties = udev_hwdb_get_properties_list_entry(hwdb, modalias, 0);
    return text(udev_list_entry_get_value(udev_list_entry_get_by_name(properties, "ID_MODEL_FROM_DATABASE")));
}

// The hardware database's model of the adapter behind the interface: udev's own record
// of the interface when udevd has imported it, else a look-up of the adapter's modalias.
std::optional<std::string> modelName(udev* context, udev_device* device, udev_hwdb*& hwdb) {
    // udev's imported record is tried first; the parent's modalias is looked up only when that
    // record is absent.
    if (auto model = text(udev_device_get_property_value(device, "ID_MODEL_FROM_DATABASE"))) return model;
    udev_device* parent = udev_device_get_parent(device);
    if (parent == nullptr) return std::nullopt;
    const char* modalias = udev_device_get_sysattr_value(parent, "modalias");
    if (modalias == nullptr || *modalias == '\0') return std::nullopt;
    // The database is made only on first need and left in the caller's pointer, so later
    // interfaces reuse it; copyAll releases it.
    if (hwdb == nullptr) hwdb = udev_hwdb_new(context);
    return modelIn(hwdb, modalias);
}

}  // namespace

std::optional<std::string> interfaceTypeOf(const KernelInterfaceFacts& facts) {
    // Bond is tested first, so a bonding master that also reports ARP type 1 is a Bond. For
    // example, wlan0 with type 1, a device link and phy80211 gets no type.
    if (facts.isBondMaster) return std::string(networkInterfaceTypeBond);
    if (facts.arpType == arpHardwareEther && facts.hasDevice && !facts.isWireless)
        return std::string(networkInterfaceTypeEthernet);
    return std::nullopt;
}

std::optional<std::string> hardwareDatabaseModel(const std::string& modalias) {
    // Opens and closes its own context and database for this one look-up.
    udev* context = udev_new();
    if (context == nullptr) return std::nullopt;
    udev_hwdb* hwdb = udev_hwdb_new(context);
    auto model = modelIn(hwdb, modalias.c_str());
    if (hwdb != nullptr) udev_hwdb_unref(hwdb);
    udev_unref(context);
    return model;
}

std::optional<std::vector<NetworkInterfaceRecord>> UdevNetworkInterfaces::copyAll() {
    udev* context = udev_new();
    if (context == nullptr) return std::nullopt;
    udev_enumerate* enumerate = udev_enumerate_new(context);
    if (enumerate == nullptr || udev_enumerate_add_match_subsystem(enumerate, "net") < 0 ||
        udev_enumerate_scan_devices(enumerate) < 0) {
        // Any set-up failure gives nullopt, which callers can tell apart from an empty list.
        if (enumerate != nullptr) udev_enumerate_unref(enumerate);
        udev_unref(context);
        return std::nullopt;
    }
    udev_hwdb* hwdb = nullptr;
    std::vector<std::pair<unsigned, NetworkInterfaceRecord>> found;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        if (device == nullptr) continue;
        const char* name = udev_device_get_sysname(device);
        const char* path = udev_device_get_syspath(device);
        // Devices without a sysname or syspath are skipped.
        if (name == nullptr || path == nullptr) {
            udev_device_unref(device);
            continue;
        }
        const std::filesystem::path sysPath = path;
        const std::string_view kind = udev_device_get_devtype(device) ? udev_device_get_devtype(device) : "";
        // With the error code, exists returns false instead of throwing on paths it cannot read.
        std::error_code error;
        KernelInterfaceFacts facts;
        facts.arpType = number(udev_device_get_sysattr_value(device, "type"));
        facts.hasDevice = std::filesystem::exists(sysPath / "device", error);
        facts.isWireless = kind == "wlan" || std::filesystem::exists(sysPath / "wireless", error) ||
                           std::filesystem::exists(sysPath / "phy80211", error);
        facts.isBondMaster = kind == "bond" || std::filesystem::exists(sysPath / "bonding", error);

        NetworkInterfaceRecord record;
        record.bsdName = name;
        record.interfaceType = interfaceTypeOf(facts);
        // Virtual interfaces never get a display name.
        if (facts.hasDevice) record.localizedDisplayName = modelName(context, device, hwdb);
        // A missing or unparsable ifindex counts as 0 and sorts first.
        found.emplace_back(number(udev_device_get_sysattr_value(device, "ifindex")).value_or(0), std::move(record));
        udev_device_unref(device);
    }
    if (hwdb != nullptr) udev_hwdb_unref(hwdb);
    udev_enumerate_unref(enumerate);
    udev_unref(context);

    // A stable sort keeps the enumeration order among equal indexes.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NetworkInterfaceRecord> records;
    for (auto& [index, record] : found) records.push_back(std::move(record));
    return records;
}

}  // namespace platform
