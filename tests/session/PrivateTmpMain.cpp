// The monitoring socket's path in /tmp is fixed. Run as root, each test process gets a
// /tmp of its own (a private mount namespace with a fresh tmpfs), so tests that listen
// on the path never meet another test's listener or a running helper; otherwise they
// share /tmp and CTest's resource lock keeps them apart. A build or source tree that
// lies under /tmp stays reachable at its own path through a bind mount of the old /tmp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

bool hasPrivateTmp = false;

namespace {

// Makes the tree at path (under /tmp) visible again inside the fresh /tmp.
bool keepReachable(int oldTmp, const std::string& path) {
    const std::string prefix = "/tmp/";
    if (path.rfind(prefix, 0) != 0) return true;
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return false;
    const std::string source = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + path.substr(prefix.size());
    return ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

bool enterPrivateTmp() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // Opened inside the new namespace: a bind mount takes its source only from there.
    const int oldTmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0) return false;
    bool entered = ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    if (entered && !(keepReachable(oldTmp, OMBRIX_BUILD_DIR) && keepReachable(oldTmp, OMBRIX_SOURCE_DIR))) {
        // The trees could not be reached: back to the shared /tmp and the resource lock.
        ::umount2("/tmp", MNT_DETACH);
        entered = false;
    }
    ::close(oldTmp);
    return entered;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: a mount namespace cannot be entered by a threaded process.
    hasPrivateTmp = enterPrivateTmp();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
