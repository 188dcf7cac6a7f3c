#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Answer bodies a hostile server sends, made piece by piece for TestHttpServer's
// bodySource, and a watch on what the process holds meanwhile.

// A gzip body of about expandedBytes / 1000 bytes that inflates to expandedBytes zeros
// (whole MiB), valid to its trailer.
std::function<std::string()> gzipBomb(std::size_t expandedBytes);
// The same bytes whole, for a Content-Length.
std::size_t gzipBombSize(std::size_t expandedBytes);

// A body that never ends: 64 KiB pieces of text.
std::function<std::string()> endlessBody();

// The process's resident memory now, from /proc/self/statm.
std::size_t residentBytes();

// Samples the resident memory every few milliseconds from its start until it is
// destroyed and keeps the highest growth over what the process held at the start.
class ResidentGrowthWatch {
public:
    ResidentGrowthWatch();
    ~ResidentGrowthWatch();
    ResidentGrowthWatch(const ResidentGrowthWatch&) = delete;
    ResidentGrowthWatch& operator=(const ResidentGrowthWatch&) = delete;

    std::size_t peakGrowth() const { return peak_.load(); }

private:
    const std::size_t start_;
    std::atomic<std::size_t> peak_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Wraps a body source so that it ends once the process has grown by more than limit:
// a client that does hold what it is sent then fails its test instead of filling the
// machine.
std::function<std::string()> endingPast(std::size_t limit, std::function<std::string()> source);
