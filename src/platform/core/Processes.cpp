/*
 * Keeps two process-wide values behind atomics: the launcher that processLauncher hands out,
 * falling back to a POSIX one made once and never freed, and a copy of the environment taken once.
 * The copy owns its strings plus a null-terminated pointer array over them, which startEnvironment
 * returns.
 */
#include "platform/core/Processes.h"

#include "platform/posix/PosixProcessLauncher.h"

#include <atomic>
#include <string>
#include <vector>

extern char** environ;

namespace platform {

namespace {
std::atomic<ProcessLauncher*> installedLauncher{nullptr};

struct Environment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};
std::atomic<const Environment*> recordedEnvironment{nullptr};
}  // namespace

void recordStartEnvironment() {
    // Never freed: launches may read it while static destructors run.
    auto* environment = new Environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment->entries.emplace_back(*entry);
    }
    // Pointers are taken only once every entry is in, because growing the vector moves the strings
    // and short ones keep their bytes inside themselves.
    for (auto& entry : environment->entries) environment->pointers.push_back(entry.data());
    environment->pointers.push_back(nullptr);
    const Environment* none = nullptr;
    // Only the first call's copy is kept; a later call deletes its own.
    if (!recordedEnvironment.compare_exchange_strong(none, environment)) delete environment;
}

char* const* startEnvironment() {
    const Environment* environment = recordedEnvironment.load();
    return environment == nullptr ? nullptr : environment->pointers.data();
}

void setProcessLauncher(ProcessLauncher* launcher) { installedLauncher.store(launcher); }

ProcessLauncher& processLauncher() {
    if (auto* launcher = installedLauncher.load()) return *launcher;
    static PosixProcessLauncher* posix = new PosixProcessLauncher();
    return *posix;
}

}  // namespace platform
