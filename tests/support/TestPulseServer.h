#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// A private PulseAudio server for one test: its own runtime directory, the native
// protocol on a Unix socket there, no default modules, and the null sinks given (their
// properties as module-null-sink's sink_properties text), loaded in that order; a default
// sink, when named, is the server's default before any client can connect. It never
// exits while idle and is stopped when the object goes. The test process's own libpulse clients keep their
// cookie in the same directory.
class TestPulseServer {
public:
    struct Sink {
        std::string name;
        std::string properties;
    };

    explicit TestPulseServer(const std::vector<Sink>& sinks, const std::string& defaultSink = "");
    ~TestPulseServer();
    TestPulseServer(const TestPulseServer&) = delete;
    TestPulseServer& operator=(const TestPulseServer&) = delete;

    // Whether the server answered pactl after its start.
    bool isRunning() const { return running_; }
    // The address clients connect to: "unix:" and the socket path.
    std::string address() const { return "unix:" + (directory_ / "native").string(); }

    // Runs pactl against this server; the output (standard output and error) with the
    // trailing newline removed. The exit status goes to status when given.
    std::string pactl(const std::string& arguments, int* status = nullptr) const;
    // Loads another null sink; the module index, for unloading.
    std::string loadNullSink(const Sink& sink) const;
    // Stops the server now (as if it went away); start brings it back on the same socket
    // with the sinks and default it was made with, or with others.
    void stop();
    bool start();
    bool start(const std::vector<Sink>& sinks, const std::string& defaultSink = "");
    std::string log() const;

    // The sink_properties text setting a bus and a description with blanks in it.
    static std::string properties(const std::string& bus, const std::string& description);

private:
    std::vector<Sink> sinks_;
    std::string defaultSink_;
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    bool running_ = false;
};
