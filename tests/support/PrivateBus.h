#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// A D-Bus daemon of the test's own, announced as the system bus through the standard
// DBUS_SYSTEM_BUS_ADDRESS variable, so that the code under test finds it as it would
// find the machine's. It listens on a socket file of its own directory, so that a new
// daemon can take the same address. Stopped with the object.
class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    const std::string& address() const { return address_; }

    // Stops the daemon, as a restart of the machine's bus does (every connection to it
    // closes, its services lose their names), and starts a new one at the same address.
    void restart();

    // Runs `gdbus call` on this bus and returns its output; throws when the call fails.
    std::string call(const std::string& destination, const std::string& objectPath, const std::string& method,
                     const std::vector<std::string>& arguments = {}) const;
    bool hasOwner(const std::string& name) const;

private:
    void start();

    std::string directory_;
    std::string address_;
    pid_t pid_ = -1;
};

// A service mocked by python-dbusmock from one of its templates, on the private bus.
// Runs Debian's own python, which has dbusmock, with a temporary directory of its own.
// Stopped with the object, and its directory removed.
class DBusMockService {
public:
    DBusMockService(const PrivateSystemBus& bus, const std::string& busName, const std::string& templateName,
                    const std::string& parametersJson = "");
    ~DBusMockService();
    DBusMockService(const DBusMockService&) = delete;
    DBusMockService& operator=(const DBusMockService&) = delete;

private:
    void removeDirectory();

    std::string directory_;
    pid_t pid_ = -1;
};
