#include "platform/xkb/XkbInputSources.h"

#include "platform/core/EventLoop.h"
#include "platform/core/Log.h"
#include "platform/core/Utf8.h"
#include "platform/x11/X11DisplayLoss.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <malloc.h>
#include <system_error>
#include <utility>

#include <glib.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBrules.h>
#include <xkbcommon/xkbregistry.h>

namespace platform {

namespace {

const char* const xkbRoot = "/usr/share/X11/xkb";
const char* const hiToolbox = "com.apple.HIToolbox";
const char* const enabledInputSourcesKey = "AppleEnabledInputSources";
const char* const sourceIDKey = "InputSourceID";
const char* const otherPrefix = "xkb:";
constexpr InputSourceStatus paramErr = -50;
constexpr InputSourceStatus failedStatus = -1;

// The system's standard layouts and their closest XKB layouts. ABC, the Mac's plain
// Latin layout, is closest to English (Macintosh); Northern Sami is the Finnish variant.
struct StandardLayout {
    const char* id;
    XkbLayout layout;
};
const StandardLayout standardLayouts[] = {
    {"com.apple.keylayout.Finnish", {"fi", ""}},      {"com.apple.keylayout.Swedish", {"se", ""}},
    {"com.apple.keylayout.US", {"us", ""}},           {"com.apple.keylayout.ABC", {"us", "mac"}},
    {"com.apple.keylayout.French", {"fr", ""}},       {"com.apple.keylayout.German", {"de", ""}},
    {"com.apple.keylayout.Spanish", {"es", ""}},      {"com.apple.keylayout.Russian", {"ru", ""}},
    {"com.apple.keylayout.NorthernSami", {"fi", "smi"}},
};
// The maker's layouts are XKB layouts named like their bundles' last part.
const char* const customLayoutNames[] = {"vostel", "smn", "sms", "sms2"};
const char* const customBundlePart = "keyboardlayout.";

const Logger& xkbLog() {
    static const auto* logger = new Logger(OMBRIX_BUNDLE_IDENTIFIER, "XkbInputSources");  // never destroyed: see Log.h
    return *logger;
}

// A name from the display as a log line can show it: bytes outside printable ASCII escaped.
std::string escaped(const std::string& text) {
    std::string shown;
    for (unsigned char byte : text) {
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            shown += static_cast<char>(byte);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        }
    }
    return shown;
}

std::vector<std::string> splitList(const char* text) {
    std::vector<std::string> parts;
    std::string all = text != nullptr ? text : "";
    std::size_t start = 0;
    while (true) {
        auto comma = all.find(',', start);
        parts.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

std::string joinList(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "," : "") + parts[i];
    return joined;
}

// The keymap's rules names as the display holds them. A layout whose name cannot be
// used (empty, not UTF-8) keeps its group's place as an empty layout, so that the group
// numbers stay the keymap's.
struct RulesNames {
    std::string rules;
    std::string model;
    std::vector<XkbLayout> layouts;
    std::string options;

    bool operator==(const RulesNames&) const = default;

    // The layouts and variants of the keymap that loadKeymap makes of these names: the
    // usable layouts alone.
    std::vector<std::string> layoutList() const {
        std::vector<std::string> names;
        for (const auto& layout : layouts)
            if (!layout.layout.empty()) names.push_back(layout.layout);
        return names;
    }
    std::vector<std::string> variantList() const {
        std::vector<std::string> names;
        for (const auto& layout : layouts)
            if (!layout.layout.empty()) names.push_back(layout.variant);
        return names;
    }
    // Where a group of these names lands in the keymap that loadKeymap makes of them.
    std::size_t loadedGroup(std::size_t group) const {
        std::size_t loaded = 0;
        for (std::size_t i = 0; i < group && i < layouts.size(); ++i) loaded += layouts[i].layout.empty() ? 0 : 1;
        return loaded;
    }
    std::optional<std::size_t> groupOf(const XkbLayout& wanted) const {
        for (std::size_t group = 0; group < layouts.size() && group < XkbNumKbdGroups; ++group)
            if (layouts[group] == wanted) return group;
        return std::nullopt;
    }
};

// A keymap as the user had it: its rules names and the group that was active.
struct SavedKeymap {
    RulesNames names;
    std::size_t group = 0;
};

}  // namespace

struct XkbInputSources::Impl {
    Display* display = nullptr;
    PreferenceDomains* preferences = nullptr;
    std::string prefix;
    // The registry is parsed on a thread of its own, so that nothing waits for it before
    // its first use, which takes the result.
    InstalledSources installedLater;
    std::vector<InputSource> installedNow;
    const std::vector<InputSource>& installed() {
        if (installedLater.valid()) installedNow = installedLater.get();
        return installedNow;
    }
    std::optional<SavedKeymap> usersKeymap;  // saved whole before the bridge changed anything
    std::optional<std::string> lastSeenID;
    std::map<ObserverToken, std::function<void()>> observers;
    ObserverToken nextToken = 1;
    GSource* eventSource = nullptr;
    Atom rulesNamesAtom = None;
    mutable std::string loggedNames;  // the last rules names whose skipped layouts were logged
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::function<void()> betweenKeymapReads;

    ~Impl() {
        *alive = false;
        if (eventSource != nullptr) {
            g_source_destroy(eventSource);
            g_source_unref(eventSource);
        }
        if (display != nullptr) XCloseDisplay(display);
    }

    std::optional<RulesNames> readRulesNames() const {
        char* rulesFile = nullptr;
        XkbRF_VarDefsRec names{};
        if (!XkbRF_GetNamesProp(display, &rulesFile, &names)) return std::nullopt;
        RulesNames result;
        result.rules = rulesFile != nullptr && *rulesFile ? rulesFile : "evdev";
        result.model = names.model != nullptr ? names.model : "";
        result.options = names.options != nullptr ? names.options : "";
        auto layouts = splitList(names.layout);
        auto variants = splitList(names.variant);
        std::string skipped;
        bool usable = false;
        for (std::size_t i = 0; i < layouts.size(); ++i) {
            XkbLayout layout{layouts[i], i < variants.size() ? variants[i] : ""};
            // Any client may write these names: a layout that is not UTF-8 would become an
            // id that goes into the preferences and to the page.
            if (!isValidUtf8(layout.layout) || !isValidUtf8(layout.variant)) {
                skipped += (skipped.empty() ? "\"" : ", \"") + escaped(layout.layout) +
                           (layout.variant.empty() ? "" : "(" + escaped(layout.variant) + ")") + "\"";
                layout = {};
            }
            if (layout.layout.empty()) layout.variant.clear();
            usable = usable || !layout.layout.empty();
            result.layouts.push_back(std::move(layout));
        }
        // Logged once for the names that hold them, not at every read.
        auto allNames = std::string(names.layout != nullptr ? names.layout : "") + '\n' +
                        (names.variant != nullptr ? names.variant : "");
        if (!skipped.empty() && allNames != loggedNames)
            xkbLog().error("Skipping keymap layouts whose names are not UTF-8: " + skipped);
        loggedNames = skipped.empty() ? std::string() : std::move(allNames);
        std::free(rulesFile);
        std::free(names.model);
        std::free(names.layout);
        std::free(names.variant);
        std::free(names.options);
        if (!usable) return std::nullopt;
        return result;
    }

    // The keymap in force with its active group.
    std::optional<SavedKeymap> keymapInForce() const {
        auto names = readRulesNames();
        if (!names) return std::nullopt;
        if (betweenKeymapReads) betweenKeymapReads();
        XkbStateRec state{};
        if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        // XKB wraps a group beyond the keymap's groups back into them.
        auto groups = std::min<std::size_t>(names->layouts.size(), XkbNumKbdGroups);
        return SavedKeymap{std::move(*names), static_cast<std::size_t>(state.group) % groups};
    }

    std::optional<XkbLayout> currentLayout() const {
        auto keymap = keymapInForce();
        if (!keymap) return std::nullopt;
        const auto& layout = keymap->names.layouts[keymap->group];
        if (layout.layout.empty()) return std::nullopt;
        return layout;
    }

    // Puts a keymap in force from its rules names and records them on the display, as
    // setxkbmap does.
    bool loadKeymap(const RulesNames& names) {
        if (names.rules.find('/') != std::string::npos) return false;
        auto path = std::string(xkbRoot) + "/rules/" + names.rules;
        XkbRF_RulesPtr rules = XkbRF_Load(path.data(), const_cast<char*>("C"), True, True);
        if (rules == nullptr) return false;
        auto layout = joinList(names.layoutList());
        auto variant = joinList(names.variantList());
        auto model = names.model;
        auto options = names.options;
        XkbRF_VarDefsRec defs{};
        defs.model = model.empty() ? nullptr : model.data();
        defs.layout = layout.data();
        defs.variant = variant.find_first_not_of(',') == std::string::npos ? nullptr : variant.data();
        defs.options = options.empty() ? nullptr : options.data();
        XkbComponentNamesRec components{};
        bool ok = XkbRF_GetComponents(rules, &defs, &components);
        if (ok) {
            XkbDescPtr keymap = XkbGetKeyboardByName(display, XkbUseCoreKbd, &components, XkbGBN_AllComponentsMask,
                                                     XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask, True);
            ok = keymap != nullptr;
            if (keymap != nullptr) XkbFreeKeyboard(keymap, XkbAllComponentsMask, True);
        }
        if (ok) ok = XkbRF_SetNamesProp(display, const_cast<char*>(names.rules.c_str()), &defs);
        for (char* part : {components.keymap, components.keycodes, components.types, components.compat,
                           components.symbols, components.geometry})
            std::free(part);
        XkbRF_Free(rules, True);
        return ok;
    }

    bool lockGroup(std::size_t group) {
        if (!XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(group))) return false;
        XSync(display, False);
        return true;
    }

    static std::vector<InputSource> loadInstalled(const std::string& prefix) {
        std::vector<InputSource> installed;
        rxkb_context* context = rxkb_context_new(RXKB_CONTEXT_NO_FLAGS);
        if (context == nullptr) return installed;
        if (rxkb_context_parse_default_ruleset(context)) {
            for (auto* layout = rxkb_layout_first(context); layout != nullptr; layout = rxkb_layout_next(layout)) {
                const char* variant = rxkb_layout_get_variant(layout);
                auto source = sourceForLayout({rxkb_layout_get_name(layout), variant != nullptr ? variant : ""}, prefix);
                if (std::find(installed.begin(), installed.end(), source) == installed.end())
                    installed.push_back(std::move(source));
            }
        }
        rxkb_context_unref(context);
        // The parsed registry (libxml2's document of every layout) is freed by now; its
        // pages go back to the system instead of staying resident in this thread's heap.
        malloc_trim(0);
        return installed;
    }

    std::optional<std::string> currentID() const {
        auto layout = currentLayout();
        if (!layout) return std::nullopt;
        return sourceForLayout(*layout, prefix).id;
    }

    // Reads what the display sent, also what Xlib took in while this process waited for
    // its own replies; observers hear of a changed source on the main loop.
    void drainEvents() {
        bool relevant = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == PropertyNotify) relevant = relevant || event.xproperty.atom == rulesNamesAtom;
            else relevant = true;  // XKB state, map and new-keyboard events
        }
        if (relevant) noticeCurrentSource();
    }

    void noticeCurrentSource() {
        auto now = currentID();
        if (now == lastSeenID) return;
        lastSeenID = now;
        for (const auto& [token, observer] : observers) {
            dispatchMain([weak = std::weak_ptr<bool>(alive), this, token = token] {
                if (weak.expired()) return;
                if (auto found = observers.find(token); found != observers.end()) {
                    auto call = found->second;
                    call();
                }
            });
        }
    }

    nlohmann::json enabledList() {
        auto stored = preferences->copyValue(enabledInputSourcesKey, hiToolbox, PreferencesHost::any);
        auto list = stored && stored->is_array() ? *stored : nlohmann::json::array();
        for (const auto& entry : list)
            if (entry.is_object() && entry.contains(sourceIDKey)) return list;
        // Until the list names a source, the layouts of the keymap in force are the
        // enabled ones (the entries of other kinds stay).
        if (auto names = readRulesNames())
            for (const auto& layout : names->layouts)
                if (!layout.layout.empty()) list.push_back(entryFor(sourceForLayout(layout, prefix)));
        return list;
    }

    nlohmann::json entryFor(const InputSource& source) const {
        nlohmann::json entry{{"InputSourceKind", "Keyboard Layout"}, {sourceIDKey, source.id.value_or("")}};
        if (auto layout = layoutForSourceID(source.id.value_or(""), prefix))
            entry["KeyboardLayout Name"] = layout->variant.empty() ? layout->layout
                                                                   : layout->layout + "(" + layout->variant + ")";
        return entry;
    }

    InputSourceStatus storeEnabledList(const nlohmann::json& list) {
        preferences->setMultiple({{enabledInputSourcesKey, list}}, {}, hiToolbox, PreferencesHost::any);
        return preferences->synchronize(hiToolbox, PreferencesHost::any) ? 0 : failedStatus;
    }

    bool isInstalled(const InputSource& source) {
        const auto& list = installed();
        return std::find(list.begin(), list.end(), source) != list.end();
    }
};

namespace {

// The connection's events on the main loop. Every reply this process waits for (a query
// of the page, the enabled list, the set-up's save) can bring events along, which Xlib
// queues while the socket is left empty: like GDK's own X event source, the source is
// ready whenever Xlib holds events, not only when the socket is readable.
struct DisplayEventSource {
    GSource base;
    XkbInputSources::Impl* impl;
    gpointer socket;
};

constexpr GIOCondition connectionEnded = static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | G_IO_NVAL);

gboolean prepareEvents(GSource* source, gint* timeout) {
    *timeout = -1;
    return XPending(reinterpret_cast<DisplayEventSource*>(source)->impl->display) > 0;
}

gboolean checkEvents(GSource* source) {
    auto* events = reinterpret_cast<DisplayEventSource*>(source);
    auto condition = g_source_query_unix_fd(source, events->socket);
    if (condition & connectionEnded) return TRUE;
    if (condition & G_IO_IN) return XPending(events->impl->display) > 0;
    return XEventsQueued(events->impl->display, QueuedAlready) > 0;
}

gboolean dispatchEvents(GSource* source, GSourceFunc, gpointer) {
    auto* events = reinterpret_cast<DisplayEventSource*>(source);
    bool ended = (g_source_query_unix_fd(source, events->socket) & connectionEnded) != 0;
    events->impl->drainEvents();
    // A lost display stays readable for good: watching it on would spin the loop.
    return ended ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

GSourceFuncs displayEventFuncs = {prepareEvents, checkEvents, dispatchEvents, nullptr, nullptr, nullptr};

GSource* attachDisplayEvents(XkbInputSources::Impl* impl) {
    GSource* source = g_source_new(&displayEventFuncs, sizeof(DisplayEventSource));
    auto* events = reinterpret_cast<DisplayEventSource*>(source);
    events->impl = impl;
    events->socket = g_source_add_unix_fd(source, ConnectionNumber(impl->display), G_IO_IN);
    g_source_set_name(source, "XKB display events");
    g_source_attach(source, nullptr);
    return source;
}

}  // namespace

XkbInputSources::InstalledSources XkbInputSources::readInstalledSources(std::string layoutBundlePrefix) {
    auto read = [prefix = std::move(layoutBundlePrefix)] { return Impl::loadInstalled(prefix); };
    try {
        return std::async(std::launch::async, read);
    } catch (const std::system_error&) {
        // No thread to be had: read at the first use instead.
        return std::async(std::launch::deferred, std::move(read));
    }
}

std::unique_ptr<XkbInputSources> XkbInputSources::open(PreferenceDomains& preferences, std::string layoutBundlePrefix,
                                                       InstalledSources installed) {
    int eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion, reason = 0;
    Display* display = XkbOpenDisplay(nullptr, &eventBase, &errorBase, &major, &minor, &reason);
    if (display == nullptr) return nullptr;
    survivesDisplayLoss(display);
    auto impl = std::make_unique<Impl>();
    impl->display = display;
    impl->preferences = &preferences;
    impl->prefix = std::move(layoutBundlePrefix);
    impl->rulesNamesAtom = XInternAtom(display, "_XKB_RULES_NAMES", False);
    XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbGroupStateMask, XkbGroupStateMask);
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XSync(display, False);
    impl->installedLater = installed.valid() ? std::move(installed) : readInstalledSources(impl->prefix);
    impl->lastSeenID = impl->currentID();
    impl->eventSource = attachDisplayEvents(impl.get());
    return std::unique_ptr<XkbInputSources>(new XkbInputSources(std::move(impl)));
}

XkbInputSources::XkbInputSources(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XkbInputSources::~XkbInputSources() = default;

InputSource XkbInputSources::sourceForLayout(const XkbLayout& layout, const std::string& layoutBundlePrefix) {
    for (const auto& standard : standardLayouts)
        if (standard.layout == layout) return InputSource{standard.id, std::nullopt};
    if (layout.variant.empty())
        for (const char* name : customLayoutNames)
            if (layout.layout == name) {
                auto id = layoutBundlePrefix + customBundlePart + name;
                return InputSource{id, id};
            }
    auto id = otherPrefix + layout.layout;
    if (!layout.variant.empty()) id += "(" + layout.variant + ")";
    return InputSource{id, std::nullopt};
}

std::optional<XkbLayout> XkbInputSources::layoutForSourceID(const std::string& id,
                                                            const std::string& layoutBundlePrefix) {
    for (const auto& standard : standardLayouts)
        if (id == standard.id) return standard.layout;
    for (const char* name : customLayoutNames)
        if (id == layoutBundlePrefix + customBundlePart + name) return XkbLayout{name, ""};
    if (!id.starts_with(otherPrefix)) return std::nullopt;
    auto rest = id.substr(std::strlen(otherPrefix));
    auto open = rest.find('(');
    if (open == std::string::npos) return rest.empty() ? std::nullopt : std::optional<XkbLayout>(XkbLayout{rest, ""});
    if (open == 0 || rest.back() != ')') return std::nullopt;
    return XkbLayout{rest.substr(0, open), rest.substr(open + 1, rest.size() - open - 2)};
}

std::optional<std::vector<InputSource>> XkbInputSources::installedSources(InputSourceProperty property,
                                                                          const std::string& value) {
    std::vector<InputSource> found;
    for (const auto& source : impl_->installed()) {
        const auto& field = property == InputSourceProperty::inputSourceID ? source.id : source.bundleID;
        if (field == value) found.push_back(source);
    }
    return found;
}

std::optional<std::vector<InputSource>> XkbInputSources::enabledKeyboardSources() {
    std::vector<InputSource> enabled;
    for (const auto& entry : impl_->enabledList()) {
        if (!entry.is_object() || !entry.contains(sourceIDKey) || !entry.at(sourceIDKey).is_string()) continue;
        auto id = entry.at(sourceIDKey).get<std::string>();
        for (const auto& source : impl_->installed())
            if (source.id == id && std::find(enabled.begin(), enabled.end(), source) == enabled.end())
                enabled.push_back(source);
    }
    return enabled;
}

std::optional<InputSource> XkbInputSources::currentKeyboardSource() {
    auto layout = impl_->currentLayout();
    if (!layout) return std::nullopt;
    return sourceForLayout(*layout, impl_->prefix);
}

InputSourceStatus XkbInputSources::select(const InputSource& source) {
    auto wanted = source.id ? layoutForSourceID(*source.id, impl_->prefix) : std::nullopt;
    if (!wanted || !impl_->isInstalled(source)) return paramErr;
    auto names = impl_->readRulesNames();
    if (!names) names = RulesNames{"evdev", "pc105", {}, ""};
    InputSourceStatus status = 0;
    if (auto inForce = names->groupOf(*wanted)) {
        if (!impl_->lockGroup(*inForce)) status = failedStatus;
    } else {
        RulesNames target = *names;
        std::size_t group = 0;
        if (auto usersGroup = impl_->usersKeymap ? impl_->usersKeymap->names.groupOf(*wanted) : std::nullopt) {
            target = impl_->usersKeymap->names;
            group = *usersGroup;
        } else {
            target.layouts = {*wanted};
        }
        if (!impl_->loadKeymap(target) || !impl_->lockGroup(target.loadedGroup(group))) status = failedStatus;
    }
    return status;
}

void XkbInputSources::saveUsersSetup() { impl_->usersKeymap = impl_->keymapInForce(); }

std::optional<InputSourceStatus> XkbInputSources::restoreUsersSetup() {
    auto saved = std::exchange(impl_->usersKeymap, std::nullopt);
    if (!saved) return std::nullopt;
    // The keymap is loaded again only when its rules names changed: compiling one takes
    // the X server a while.
    bool inForce = impl_->readRulesNames() == saved->names;
    bool ok = inForce || impl_->loadKeymap(saved->names);
    ok = ok && impl_->lockGroup(inForce ? saved->group : saved->names.loadedGroup(saved->group));
    return ok ? 0 : failedStatus;
}

InputSourceStatus XkbInputSources::enable(const InputSource& source) {
    if (!source.id || !impl_->isInstalled(source)) return paramErr;
    auto list = impl_->enabledList();
    for (const auto& entry : list)
        if (entry.is_object() && entry.value(sourceIDKey, nlohmann::json()) == *source.id) return 0;
    list.push_back(impl_->entryFor(source));
    return impl_->storeEnabledList(list);
}

InputSourceStatus XkbInputSources::disable(const InputSource& source) {
    if (!source.id) return paramErr;
    auto list = impl_->enabledList();
    auto kept = nlohmann::json::array();
    for (const auto& entry : list)
        if (!(entry.is_object() && entry.value(sourceIDKey, nlohmann::json()) == *source.id)) kept.push_back(entry);
    if (kept.size() == list.size()) return 0;
    return impl_->storeEnabledList(kept);
}

InputSources::ObserverToken XkbInputSources::addSelectedSourceObserver(std::function<void()> observer) {
    auto token = impl_->nextToken++;
    impl_->observers.emplace(token, std::move(observer));
    return token;
}

void XkbInputSources::removeSelectedSourceObserver(ObserverToken token) { impl_->observers.erase(token); }

void XkbInputSources::setBetweenKeymapReadsForTesting(std::function<void()> hook) {
    impl_->betweenKeymapReads = std::move(hook);
}

}  // namespace platform
