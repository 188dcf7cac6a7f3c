#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class LogLevel { Default, Error };

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

// The unified log: one logger per component, named by subsystem (the bundle identifier)
// and category. Records go to the installed sink; the default sink writes one line per
// record to standard error: "<subsystem> [<category>] <level>: <message>".
// Threads that are never joined (the ones that wait for a child process, say) may still
// log while the process exits: a component's logger is made once and never destroyed,
// and so is the installed sink.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    void log(const std::string& message) const;    // default level
    void error(const std::string& message) const;  // error level

    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

using LogSink = std::function<void(const LogRecord&)>;
// Replaces the sink (an empty sink restores the standard-error one). Returns the previous sink.
LogSink setLogSink(LogSink sink);
std::string formatLogRecord(const LogRecord& record);

// Collects every log record while it lives; for tests.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> lines() const;  // formatted like the standard-error sink
    bool contains(const std::string& text) const;  // any message or field holds the text

private:
    // Shared with the installed sink: a thread that took the sink just before the capture
    // went still writes into live records.
    struct Records {
        std::mutex mutex;
        std::vector<LogRecord> list;
    };
    std::shared_ptr<Records> records_ = std::make_shared<Records>();
    LogSink previous_;
};

}  // namespace platform
