#pragma once

#include <cstddef>

// What the process holds right now, as the kernel counts it.
std::size_t processThreadCount();      // entries of /proc/self/task
std::size_t processDescriptorCount();  // entries of /proc/self/fd
std::size_t processResidentBytes();    // the resident set, from /proc/self/statm
