/*
 * Reads the thread count, open descriptors and resident bytes from /proc/self.
 */
#include "support/ProcessResources.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace {

std::size_t entries(const char* directory) {
    // Counts every entry: one per thread in task, one per open descriptor in fd.
    const auto count = std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator());
    return static_cast<std::size_t>(count);
}

}  // namespace

std::size_t processThreadCount() { return entries("/proc/self/task"); }

// The directory's own descriptor, open while it is listed, is not counted.
std::size_t processDescriptorCount() { return entries("/proc/self/fd") - 1; }

std::size_t processResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t residentPages = 0;
    // The second field is resident pages; failed reads leave it zero.
    statm >> size >> residentPages;
    return residentPages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
