#include "bridge/KioskBridge.h"
#include "devices/KeyboardBridge.h"
#include "platform/core/KeyboardPlatform.h"
#include "platform/core/Log.h"
#include "platform/glib/GLibEventLoop.h"
#include "platform/xkb/XkbInputSources.h"
#include "support/TestEnvironment.h"
#include "support/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBrules.h>

namespace {

const std::string finnish = "com.apple.keylayout.Finnish";
const std::string swedish = "com.apple.keylayout.Swedish";
const std::string german = "com.apple.keylayout.German";
const std::string french = "com.apple.keylayout.French";

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

// One line of setxkbmap -query ("rules", "model", "layout", "variant", "options"): the
// keymap's rules names on the display; empty when the line is missing.
std::string queried(const std::string& field) {
    auto output = run("setxkbmap -query 2>/dev/null");
    auto at = output.find("\n" + field + ":");
    if (at == std::string::npos) at = output.rfind(field + ":", 0);
    else ++at;
    if (at == std::string::npos) return {};
    auto end = output.find('\n', at);
    auto value = output.substr(at + field.size() + 1, end - at - field.size() - 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

std::string queriedLayout() { return queried("layout"); }

// Loads the keymap of a layout as setxkbmap does, but leaves the rules names as they are.
void loadKeymapKeepingTheNames(const std::string& layout) {
    ASSERT_EQ(std::system(("setxkbmap -layout " + layout + " -print | xkbcomp -w 0 - \"$DISPLAY\"").c_str()), 0);
}

// The XKB input sources over `preferences`, installed as the keyboard platform the bridge
// uses (the fixture uninstalls it).
struct InstalledXkbKeyboard {
    explicit InstalledXkbKeyboard(platform::PreferenceDomains& preferences)
        : sources(platform::XkbInputSources::open(preferences, KeyboardBridge::layoutBundlePrefix())),
          suites(preferences),
          keyboard{sources.get(), &preferences, &suites, &menu} {
        platform::setKeyboardPlatform(&keyboard);
    }
    std::unique_ptr<platform::XkbInputSources> sources;
    platform::UserDefaultsSuites suites;
    platform::InMemoryInputMenu menu;
    platform::KeyboardPlatform keyboard;
};

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The X server's own view: the name of the active group in the keymap in force.
class XkbProbe {
public:
    XkbProbe() { display_ = XkbOpenDisplay(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }
    ~XkbProbe() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    std::string activeGroupName() {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        XkbDescPtr keymap = XkbGetKeyboard(display_, XkbGBN_AllComponentsMask, XkbUseCoreKbd);
        if (keymap == nullptr) return {};
        std::string name;
        if (XkbGetNames(display_, XkbGroupNamesMask, keymap) == Success && keymap->names != nullptr &&
            keymap->names->groups[state.group] != None) {
            char* text = XGetAtomName(display_, keymap->names->groups[state.group]);
            name = text;
            XFree(text);
        }
        XkbFreeKeyboard(keymap, XkbAllComponentsMask, True);
        return name;
    }
    int group() {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return state.group;
    }
    void lockGroup(unsigned group) {
        XkbLockGroup(display_, XkbUseCoreKbd, group);
        XSync(display_, False);
    }
    // Writes the keymap's rules names, bytes as given, and nothing else: what setxkbmap
    // does once it has loaded a keymap, or any client that sets the property.
    void writeRulesNames(const std::string& layouts, const std::string& variants = "") {
        XkbRF_VarDefsRec names{};
        names.model = const_cast<char*>("pc105");
        names.layout = const_cast<char*>(layouts.c_str());
        names.variant = variants.empty() ? nullptr : const_cast<char*>(variants.c_str());
        XkbRF_SetNamesProp(display_, const_cast<char*>("evdev"), &names);
        XSync(display_, False);
    }

private:
    Display* display_ = nullptr;
};

class XkbKeyboardBridgeTest : public testing::Test {
protected:
    XkbKeyboardBridgeTest() {
        platform::setMainEventLoop(&loop);
        bridge->setNotifier([this](const std::string&, const JsonValue& payload) {
            reported.push_back(payload.asArray().at(0).asString());
        });
    }
    ~XkbKeyboardBridgeTest() override {
        platform::setKeyboardPlatform(nullptr);
        platform::setMainEventLoop(nullptr);
        std::filesystem::remove_all(root);
    }

    void requestLayout(const std::string& id) {
        bool replied = false;
        bridge->didReceiveScriptMessage(true, JsonValue::array({"ActiveKeyboardLayoutChanged", id}).encode().value(),
                                        [&](std::optional<std::string>) { replied = true; });
        ASSERT_TRUE(loop.runUntil([&] { return replied; }, std::chrono::seconds(10)));
    }

    bool waitFor(const std::function<bool()>& condition) {
        return loop.runUntil(condition, std::chrono::seconds(20));
    }

    XvfbDisplay display;
    platform::GLibEventLoop loop;
    std::filesystem::path root = makeTemporaryDirectory("ombrix-xkb");
    std::shared_ptr<KioskBridge> bridge = KioskBridge::create();
    std::vector<std::string> reported;
};

TEST_F(XkbKeyboardBridgeTest, ExamPutsFinnishInForceRevertsOutsideChangesAndRestoresSwedish) {
    ASSERT_EQ(std::system("setxkbmap se"), 0);
    ASSERT_EQ(queriedLayout(), "se");
    XkbProbe probe;
    ASSERT_TRUE(probe.ok());
    ASSERT_EQ(probe.activeGroupName(), "Swedish");

    // The user's preferences: one file with a value of its own, no host file.
    platform::FilePreferenceDomains preferences(root / "Preferences", "test-host");
    const auto anyHostFile = preferences.fileFor("com.apple.HIToolbox", platform::PreferencesHost::any);
    std::filesystem::create_directories(anyHostFile.parent_path());
    std::ofstream(anyHostFile) << R"({"AppleInputSourceHistory": ["user's own"], "Unrelated": 1})";
    const auto userFile = readFile(anyHostFile);

    InstalledXkbKeyboard installed(preferences);
    ASSERT_TRUE(installed.sources);

    KeyboardBridge::attach(bridge);
    EXPECT_EQ(queriedLayout(), "fi");
    EXPECT_EQ(probe.activeGroupName(), "Finnish");
    EXPECT_EQ(KeyboardBridge::savedInputSourceID(), swedish);
    EXPECT_EQ(KeyboardBridge::activeLayoutID(), finnish);
    EXPECT_TRUE(std::filesystem::exists(
        preferences.fileFor("com.apple.HIToolbox", platform::PreferencesHost::any)));
    ASSERT_TRUE(waitFor([&] { return !reported.empty(); }));
    reported.clear();

    // Changed outside the application: reverted, and the page hears of it.
    ASSERT_EQ(std::system("setxkbmap se"), 0);
    ASSERT_TRUE(waitFor([&] { return !reported.empty() && probe.activeGroupName() == "Finnish"; }));
    EXPECT_EQ(reported.back(), finnish);
    EXPECT_EQ(queriedLayout(), "fi");

    // A group switch to Swedish inside a two-layout keymap: Finnish's group comes back.
    ASSERT_EQ(std::system("setxkbmap -layout fi,se"), 0);
    waitFor([&] { return queriedLayout() == "fi,se"; });
    reported.clear();
    probe.lockGroup(1);
    ASSERT_TRUE(waitFor([&] { return !reported.empty() && probe.group() == 0; }));
    EXPECT_EQ(reported.back(), finnish);
    EXPECT_EQ(probe.activeGroupName(), "Finnish");

    // The page asks for German.
    reported.clear();
    requestLayout(german);
    ASSERT_TRUE(waitFor([&] { return std::find(reported.begin(), reported.end(), german) != reported.end(); }));
    loop.runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(reported.back(), german);
    EXPECT_EQ(queriedLayout(), "de");
    EXPECT_EQ(probe.activeGroupName(), "German");
    auto answer = KeyboardBridge::availableLayouts();
    std::vector<std::string> active;
    for (const auto& layout : answer.asArray())
        if (layout.asObject().at("active").asBool()) active.push_back(layout.asObject().at("id").asString());
    EXPECT_EQ(active, std::vector<std::string>{german});
    EXPECT_GE(answer.asArray().size(), 8u);

    KeyboardBridge::detach();
    EXPECT_EQ(queriedLayout(), "se");
    EXPECT_EQ(probe.activeGroupName(), "Swedish");
    // The user's file has its own bytes again, not the same keys in another layout.
    EXPECT_EQ(readFile(anyHostFile), userFile);
    EXPECT_FALSE(std::filesystem::exists(root / "Preferences" / "ByHost"));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
    // Restoring is not an outside change: nothing reverts it.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(queriedLayout(), "se");
}

// The user's keymap holds Finnish among two layouts, so attach only moves the group; an
// outside change then has the bridge load a keymap of its own. The user's keymap comes
// back whole at detach (rules names and the group that was active), not the layout
// alone or the keymap of the outside change.
TEST_F(XkbKeyboardBridgeTest, DetachBringsBackTheWholeKeymapTheUserHadAtAttach) {
    XkbProbe probe;
    ASSERT_TRUE(probe.ok());
    platform::InMemoryPreferenceDomains preferences;
    InstalledXkbKeyboard installed(preferences);
    ASSERT_TRUE(installed.sources);

    struct Case {
        unsigned activeGroup;
        const char* activeName;
    };
    for (const auto& [activeGroup, activeName] : {Case{0, "Swedish"}, Case{1, "Finnish"}}) {
        SCOPED_TRACE(activeName);
        ASSERT_EQ(std::system("setxkbmap -model pc104 -layout se,fi -option grp:alt_shift_toggle"), 0);
        probe.lockGroup(activeGroup);
        ASSERT_TRUE(waitFor([&] { return probe.activeGroupName() == activeName; }));

        KeyboardBridge::attach(bridge);
        EXPECT_EQ(queriedLayout(), "se,fi");
        EXPECT_EQ(probe.activeGroupName(), "Finnish");

        // Changed outside the application: Finnish is put back in force.
        reported.clear();
        ASSERT_EQ(std::system("setxkbmap -model pc105 -layout de -option ''"), 0);
        ASSERT_TRUE(waitFor([&] { return !reported.empty() && probe.activeGroupName() == "Finnish"; }));
        EXPECT_EQ(reported.back(), finnish);

        KeyboardBridge::detach();
        EXPECT_EQ(queried("rules"), "evdev");
        EXPECT_EQ(queried("model"), "pc104");
        EXPECT_EQ(queriedLayout(), "se,fi");
        EXPECT_EQ(queried("options"), "grp:alt_shift_toggle");
        EXPECT_EQ(probe.group(), static_cast<int>(activeGroup));
        EXPECT_EQ(probe.activeGroupName(), activeName);
    }
}

TEST_F(XkbKeyboardBridgeTest, SourcesMapTheSystemIdsOntoXkbLayouts) {
    const std::string prefix = KeyboardBridge::layoutBundlePrefix();
    const std::pair<platform::XkbLayout, std::string> cases[] = {
        {{"fi", ""}, finnish},
        {{"us", ""}, "com.apple.keylayout.US"},
        {{"us", "mac"}, "com.apple.keylayout.ABC"},
        {{"fi", "smi"}, "com.apple.keylayout.NorthernSami"},
        {{"fi", "winkeys"}, "xkb:fi(winkeys)"},
        {{"dk", ""}, "xkb:dk"},
        {{"sms2", ""}, prefix + "keyboardlayout.sms2"},
    };
    for (const auto& [layout, id] : cases) {
        auto source = platform::XkbInputSources::sourceForLayout(layout, prefix);
        EXPECT_EQ(source.id, id);
        EXPECT_EQ(source.bundleID.has_value(), id.starts_with(prefix)) << id;
        EXPECT_EQ(platform::XkbInputSources::layoutForSourceID(id, prefix), layout) << id;
    }
    for (const std::string id : {"xkb:", "xkb:(x)", "xkb:fi(x", "com.apple.keylayout.Dvorak"})
        EXPECT_EQ(platform::XkbInputSources::layoutForSourceID(id, prefix), std::nullopt) << id;

    platform::InMemoryPreferenceDomains preferences;
    auto sources = platform::XkbInputSources::open(preferences, prefix);
    ASSERT_TRUE(sources);
    for (const auto& id : {finnish, swedish, german, std::string("com.apple.keylayout.ABC"),
                           std::string("com.apple.keylayout.NorthernSami"), std::string("xkb:dk")})
        EXPECT_EQ(sources->installedSources(platform::InputSourceProperty::inputSourceID, id)->size(), 1u) << id;
    // The maker's layouts are not part of xkeyboard-config.
    EXPECT_TRUE(sources->installedSources(platform::InputSourceProperty::bundleID, prefix + "keyboardlayout.vostel")
                    ->empty());

    // Without a list of its own, the keymap's layouts are the enabled ones; enabling
    // writes the list into the input-source preferences.
    ASSERT_EQ(std::system("setxkbmap -layout us,se"), 0);
    auto enabledIDs = [&] {
        std::vector<std::string> ids;
        auto enabled = sources->enabledKeyboardSources();
        for (const auto& source : *enabled) ids.push_back(*source.id);
        return ids;
    };
    EXPECT_EQ(enabledIDs(), (std::vector<std::string>{"com.apple.keylayout.US", swedish}));
    auto german_source = sources->installedSources(platform::InputSourceProperty::inputSourceID, german)->front();
    EXPECT_EQ(sources->enable(german_source), 0);
    EXPECT_EQ(enabledIDs(), (std::vector<std::string>{"com.apple.keylayout.US", swedish, german}));
    EXPECT_EQ(sources->disable(german_source), 0);
    EXPECT_EQ(enabledIDs(), (std::vector<std::string>{"com.apple.keylayout.US", swedish}));
    EXPECT_TRUE(preferences.value("com.apple.HIToolbox", platform::PreferencesHost::any, "AppleEnabledInputSources"));
    EXPECT_EQ(sources->select(platform::InputSource{"com.apple.keylayout.Unknown", std::nullopt}), -50);
}

// setxkbmap loads the keymap (keyboard events), then writes the rules names. When the
// names' PropertyNotify comes in with the reply to the backend's second read, Xlib queues
// it and the socket stays empty: the change is seen and reverted all the same.
TEST_F(XkbKeyboardBridgeTest, NamesWrittenBetweenTheBackendsTwoReadsAreSeenAndTheChangeReverted) {
    ASSERT_EQ(std::system("setxkbmap se"), 0);
    XkbProbe probe;
    ASSERT_TRUE(probe.ok());
    platform::InMemoryPreferenceDomains preferences;
    InstalledXkbKeyboard installed(preferences);
    ASSERT_TRUE(installed.sources);
    KeyboardBridge::attach(bridge);
    ASSERT_TRUE(waitFor([&] { return !reported.empty(); }));

    for (const std::string layout : {"de", "fr", "se"}) {
        SCOPED_TRACE(layout);
        reported.clear();
        int reads = 0;
        installed.sources->setBetweenKeymapReadsForTesting([&] {
            if (reads++ == 0) probe.writeRulesNames(layout);
        });
        ASSERT_NO_FATAL_FAILURE(loadKeymapKeepingTheNames(layout));
        EXPECT_TRUE(waitFor([&] {
            return !reported.empty() && probe.activeGroupName() == "Finnish" && queriedLayout() == "fi";
        })) << "names " << queriedLayout() << ", group " << probe.activeGroupName();
        installed.sources->setBetweenKeymapReadsForTesting({});
        EXPECT_GE(reads, 1);
        if (!reported.empty()) {
            EXPECT_EQ(reported.back(), finnish);
        }
    }

    KeyboardBridge::detach();
    EXPECT_EQ(queriedLayout(), "se");
    EXPECT_EQ(probe.activeGroupName(), "Swedish");
}

// An outside change whose events Xlib took in with the reply to one of the backend's own
// reads, before the main loop ran: they wait in Xlib's queue, not on the socket, and
// reach the observer all the same, whichever read took them in.
TEST_F(XkbKeyboardBridgeTest, AnOutsideChangeTakenInWithTheReplyToAnyReadReachesTheObserver) {
    ASSERT_EQ(std::system("setxkbmap se"), 0);
    platform::InMemoryPreferenceDomains preferences;
    auto sources = platform::XkbInputSources::open(preferences, KeyboardBridge::layoutBundlePrefix());
    ASSERT_TRUE(sources);
    int heard = 0;
    sources->addSelectedSourceObserver([&] { ++heard; });

    struct Reader {
        const char* name;
        std::function<void()> read;
    };
    const Reader readers[] = {
        {"the current source", [&] { sources->currentKeyboardSource(); }},
        // Without a list of its own in the preferences, the enabled ones are the keymap's.
        {"the enabled sources", [&] { sources->enabledKeyboardSources(); }},
        {"the user's set-up saved", [&] { sources->saveUsersSetup(); }},
    };
    const std::pair<const char*, std::string> changes[] = {{"de", german}, {"fr", french}, {"fi", finnish}};
    for (const auto& [name, read] : readers) {
        for (const auto& [layout, id] : changes) {
            SCOPED_TRACE(std::string(name) + ", setxkbmap " + layout);
            const int before = heard;
            ASSERT_EQ(std::system(("setxkbmap " + std::string(layout)).c_str()), 0);
            read();
            EXPECT_TRUE(loop.runUntil([&] { return heard > before; }, std::chrono::seconds(5)));
            EXPECT_EQ(sources->currentKeyboardSource().value_or(platform::InputSource{}).id, id);
        }
    }
}

// Whatever client wrote the keymap's rules names, a layout whose name (or variant) is not
// UTF-8 reaches no id, no preference file and no page: it is skipped with a log line, the
// other layouts keep their groups, and the set-up and the restore go on, the user's file
// as it was.
TEST_F(XkbKeyboardBridgeTest, KeymapLayoutNamesThatAreNotUtf8AreSkippedAndTheSetUpAndRestoreGoOn) {
    struct Case {
        const char* name;
        const char* keymap;  // setxkbmap's arguments
        unsigned group;      // the active group: Swedish
        std::string layouts;
        std::string variants;
        const char* restored;  // the layouts of the keymap put back at detach
    };
    const Case cases[] = {
        {"a byte that is never UTF-8", "se", 0, "se,b\xff" "d", "", "se"},
        {"before the active layout", "-layout us,se,de", 1, "b\xff" "d,se,de", "", "se,de"},
        {"a variant cut inside a character", "se", 0, "se,de", ",nodeadkeys\xc3", "se"},
        {"an overlong form before the active layout", "-layout fr,us,se", 2, "fr,\xc0\xaf,se", "", "fr,se"},
        {"a surrogate", "se", 0, "se,\xed\xa0\x80", "", "se"},
    };
    XkbProbe probe;
    ASSERT_TRUE(probe.ok());
    platform::FilePreferenceDomains preferences(root / "Preferences", "test-host");
    const auto usersFile = preferences.fileFor("com.apple.HIToolbox", platform::PreferencesHost::any);
    // The user's own entries name no input source: the keymap's layouts count as enabled
    // and go into the list that the set-up writes.
    std::filesystem::create_directories(usersFile.parent_path());
    std::ofstream(usersFile, std::ios::binary)
        << R"({"AppleEnabledInputSources":[{"InputSourceKind":"Keyboard Layout","KeyboardLayout ID":252}]})";
    const auto usersBytes = readFile(usersFile);
    InstalledXkbKeyboard installed(preferences);
    ASSERT_TRUE(installed.sources);

    for (const auto& [name, keymap, group, layouts, variants, restored] : cases) {
        SCOPED_TRACE(name);
        platform::LogCapture logs;
        ASSERT_EQ(std::system(("setxkbmap " + std::string(keymap)).c_str()), 0);
        probe.lockGroup(group);
        probe.writeRulesNames(layouts, variants);
        ASSERT_EQ(probe.activeGroupName(), "Swedish");

        KeyboardBridge::attach(bridge);
        EXPECT_EQ(KeyboardBridge::savedInputSourceID(), swedish);
        EXPECT_EQ(probe.activeGroupName(), "Finnish");
        const auto written = readFile(usersFile);
        EXPECT_NE(written, usersBytes) << "the set-up wrote nothing";
        // The parser takes nothing but UTF-8.
        EXPECT_TRUE(nlohmann::json::accept(written)) << written;
        EXPECT_NE(written.find(swedish), std::string::npos) << written;
        EXPECT_TRUE(logs.contains("not UTF-8"));

        KeyboardBridge::detach();
        EXPECT_EQ(queriedLayout(), restored);
        EXPECT_EQ(probe.activeGroupName(), "Swedish");
        EXPECT_EQ(readFile(usersFile), usersBytes);
    }
}

}  // namespace
