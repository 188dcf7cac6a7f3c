/*
 * Sends printed lines through one process-wide writer. By default the writer writes each line to
 * stdout and flushes it. A StandardOutputCapture swaps in a writer that stores the lines, keeps
 * the one it replaced and puts that back when destroyed. writerMutex guards only the writer slot,
 * and each capture's mutex_ guards its lines.
 */
#include "platform/core/StandardOutput.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

std::mutex writerMutex;

std::function<void(const std::string&)>& installedWriter() {
    static std::function<void(const std::string&)> writer = [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Flushing each line makes it appear at once, even when stdout is a pipe.
        std::fflush(stdout);
    };
    return writer;
}

}  // namespace

void printLine(const std::string& line) {
    std::function<void(const std::string&)> writer;
    {
        std::lock_guard lock(writerMutex);
        // The writer is copied under the lock and called after the lock is released, so a
        // capture's own lock is never taken while writerMutex is held.
        writer = installedWriter();
    }
    writer(line);
}

StandardOutputCapture::StandardOutputCapture() {
    std::lock_guard lock(writerMutex);
    // Keeps the writer in place, which may be another capture's, so captures nest.
    previous_ = installedWriter();
    installedWriter() = [this](const std::string& line) {
        std::lock_guard captureLock(mutex_);
        lines_.push_back(line);
    };
}

StandardOutputCapture::~StandardOutputCapture() {
    std::lock_guard lock(writerMutex);
    installedWriter() = previous_;
}

std::vector<std::string> StandardOutputCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t StandardOutputCapture::count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

}  // namespace platform
