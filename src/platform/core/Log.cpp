/*
 * Routes every log record through one process-wide sink guarded by a mutex: emit copies the sink
 * under the lock and calls the copy after releasing it. setLogSink swaps the sink and returns the
 * old one, which LogCapture keeps and puts back when it is destroyed.
 */
#include "platform/core/Log.h"

#include <cstdio>

namespace platform {

namespace {

std::mutex sinkMutex;

void writeToStandardError(const LogRecord& record) {
    const std::string line = formatLogRecord(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

LogSink& installedSink() {
    static auto* sink = new LogSink(writeToStandardError);  // never destroyed: see Log.h
    return *sink;
}

void emit(const LogRecord& record) {
    // Calling a copy outside the lock lets a sink log or replace the sink without deadlocking on
    // sinkMutex.
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = installedSink();
    }
    sink(record);
}

}  // namespace

std::string formatLogRecord(const LogRecord& record) {
    return record.subsystem + " [" + record.category + "] " +
           (record.level == LogLevel::Error ? "error" : "default") + ": " + record.message;
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex);
    LogSink previous = installedSink();
    // An empty sink would make emit throw bad_function_call, so the standard-error writer takes
    // its place.
    installedSink() = sink ? std::move(sink) : LogSink(writeToStandardError);
    return previous;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(const std::string& message) const { emit({subsystem_, category_, LogLevel::Default, message}); }

void Logger::error(const std::string& message) const { emit({subsystem_, category_, LogLevel::Error, message}); }

LogCapture::LogCapture() {
    previous_ = setLogSink([records = records_](const LogRecord& record) {
        std::lock_guard lock(records->mutex);
        records->list.push_back(record);
    });
}

LogCapture::~LogCapture() { setLogSink(previous_); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(records_->mutex);
    return records_->list;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    for (const auto& record : records()) lines.push_back(formatLogRecord(record));
    return lines;
}

// Searches the formatted line, so the text may span fields: "[net] error" matches an error-level
// record of category net.
bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace platform
