/*
 * Appends the bundle's gio-modules folder to GIO_EXTRA_MODULES unless an entry already equals it;
 * an unset or empty variable becomes just that folder.
 */
#include "platform/glib/GLibBundleModules.h"

#include <glib.h>

#include <string>

namespace platform {

namespace {

// Exact entry match after splitting on the separator: a folder that only prefixes an entry does
// not count as named.
bool names(const char* searchPath, const std::string& folder) {
    gchar** folders = g_strsplit(searchPath, G_SEARCHPATH_SEPARATOR_S, -1);
    const bool found = g_strv_contains(folders, folder.c_str());
    g_strfreev(folders);
    return found;
}

}  // namespace

void addBundleGioModulesToEnvironment(const std::filesystem::path& bundleRoot) {
    if (bundleRoot.empty()) return;
    const std::string folder = (bundleRoot / "Contents" / "Frameworks" / "gio-modules").string();
    const char* named = g_getenv("GIO_EXTRA_MODULES");
    // An empty value gets no leading separator.
    if (named == nullptr || *named == '\0') {
        g_setenv("GIO_EXTRA_MODULES", folder.c_str(), TRUE);
    } else if (!names(named, folder)) {
        // Folders named first win when two hold a module of the same name.
        g_setenv("GIO_EXTRA_MODULES", (std::string(named) + G_SEARCHPATH_SEPARATOR_S + folder).c_str(), TRUE);
    }
}

}  // namespace platform
