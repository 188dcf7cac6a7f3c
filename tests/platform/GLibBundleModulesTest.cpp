// Naming the bundle's GIO modules in GIO_EXTRA_MODULES: after what is named already, once.
#include "platform/glib/GLibBundleModules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// GIO_EXTRA_MODULES as the test found it, put back when the test ends.
class SavedModulesVariable {
public:
    // getenv's pointer need not survive a later setenv, so the value is copied at once; an unset
    // variable leaves saved_ empty, unlike one set to the empty string.
    SavedModulesVariable() {
        if (const char* value = std::getenv("GIO_EXTRA_MODULES")) saved_ = value;
    }
    // Puts back exactly what was captured: the old value over whatever the test wrote, or no
    // variable at all.
    ~SavedModulesVariable() {
        if (saved_) {
            ::setenv("GIO_EXTRA_MODULES", saved_->c_str(), 1);
        } else {
            ::unsetenv("GIO_EXTRA_MODULES");
        }
    }
    // Copying is deleted so that only one object restores the variable when it is destroyed.
    SavedModulesVariable(const SavedModulesVariable&) = delete;
    SavedModulesVariable& operator=(const SavedModulesVariable&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(GLibBundleModulesTest, TheBundlesFolderComesAfterWhatIsNamedAlreadyAndOnlyOnce) {
    const std::string folder = "/opt/Ombrix.app/Contents/Frameworks/gio-modules";
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // Each case gives the variable before the call, with nullopt meaning unset, and the value
    // expected after it. An empty value yields the folder alone, with no leading colon. A folder
    // already listed, first or between others, leaves the value untouched.
    const Case cases[] = {
        {std::nullopt, folder},
        {"", folder},
        {"/usr/local/gio", "/usr/local/gio:" + folder},
        {"/a:/b", "/a:/b:" + folder},
        {folder, folder},
        {"/a:" + folder + ":/b", "/a:" + folder + ":/b"},
        // A folder that only begins with the bundle's is another folder.
        {folder + "-old", folder + "-old:" + folder},
    };
    // Declared before the loop, so the variable is restored once, after every case has overwritten
    // it.
    const SavedModulesVariable saved;
    for (const auto& [before, after] : cases) {
        if (before) {
            ::setenv("GIO_EXTRA_MODULES", before->c_str(), 1);
        } else {
            ::unsetenv("GIO_EXTRA_MODULES");
        }
        // For this bundle root the expected entry is the root followed by
        // /Contents/Frameworks/gio-modules, the folder above.
        platform::addBundleGioModulesToEnvironment("/opt/Ombrix.app");
        const char* now = std::getenv("GIO_EXTRA_MODULES");
        // A null result is shown as "(unset)" so that it can be compared as a string and printed
        // readably.
        EXPECT_EQ(now ? std::string(now) : "(unset)", after) << "before: " << before.value_or("(unset)");
    }
}

TEST(GLibBundleModulesTest, WithoutABundleNothingIsNamed) {
    const SavedModulesVariable saved;
    ::unsetenv("GIO_EXTRA_MODULES");
    // An empty bundle argument must leave an unset variable unset, not set it to an empty value.
    platform::addBundleGioModulesToEnvironment({});
    EXPECT_EQ(std::getenv("GIO_EXTRA_MODULES"), nullptr);
}

}  // namespace
