// The monitoring socket's path in /tmp is fixed. Run as root, each test process gets a
// /tmp of its own (a private mount namespace with a fresh tmpfs), so tests that listen
// on the path never meet another test's listener or a running helper; otherwise they
// share /tmp and CTest's resource lock keeps them apart.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

bool hasPrivateTmp = false;

int main(int argc, char** argv) {
    // Before any thread exists: a mount namespace cannot be entered by a threaded process.
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0) {
        hasPrivateTmp = true;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
