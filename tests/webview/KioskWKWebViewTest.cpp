/*
 * Tests KioskWKWebView against the fake backend. It covers the zoom steps and the exact key
 * equivalents allowed to zoom or reload, the static separator helpers for menus, and the context
 * menu built from what the platform says the focused content can perform. The fixture creates the
 * view through the backend and fetches the matching fake, drives the view with key and mouse
 * events, and checks what reached the fake: zoom history, reload count and popped-up menus. Menus
 * are compared as title lists, or as layout strings in which each character is one item.
 */
#include "webview/KioskWKWebView.h"

#include "FakeWebView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using platform::KeyEvent;
using platform::Menu;
using platform::MenuItem;
using platform::ModifierFlags;
using platform::MouseEvent;
namespace Flag = platform::ModifierFlag;

class KioskWKWebViewTest : public testing::Test {
protected:
    FakeWebViewBackend backend;
    std::shared_ptr<KioskWKWebView> view = KioskWKWebView::create(backend, backend.makeConfiguration());
    // Initialized after view because it is declared after it, so lastWebView returns the fake that
    // create has just made.
    std::shared_ptr<FakeWebView> fake = backend.lastWebView();

    bool press(ModifierFlags flags, const char* characters) {
        // A null characters pointer becomes nullopt, standing for a key that produces no text.
        return view->performKeyEquivalent(KeyEvent{flags, characters ? std::optional<std::string>(characters) : std::nullopt});
    }
};

std::vector<std::string> titles(const Menu& menu) {
    std::vector<std::string> result;
    // Separators appear as "-" so the expected lists show where groups break.
    for (const auto& item : menu.itemArray()) result.push_back(item.isSeparatorItem() ? "-" : item.title());
    return result;
}

// Each character becomes one item: '-' a separator, anything else an item titled with that
// character; "A-B" gives A, a separator, B.
Menu menuOf(const std::string& layout) {
    Menu menu;
    for (char c : layout) {
        if (c == '-') menu.addItem(MenuItem::separatorItem());
        else menu.addItem(MenuItem(std::string(1, c), "", ""));
    }
    return menu;
}

std::string layoutOf(const Menu& menu) {
    std::string layout;
    // This is the inverse of menuOf only for single-character titles, because longer titles are
    // concatenated without a delimiter.
    for (const auto& item : menu.itemArray()) layout += item.isSeparatorItem() ? "-" : item.title();
    return layout;
}

TEST_F(KioskWKWebViewTest, ZoomLadderStepsAndStopsAtBothEnds) {
    // Index 4 is the 1.0 step: the histories below show four steps beneath it (0.50, 0.67, 0.75,
    // 0.90) and five above (1.10 to 2.00), so there are ten steps and 9 is the top.
    EXPECT_EQ(view->currentZoomStepIndex(), 4);
    // The view registers itself as the fake's event handler when it is created.
    EXPECT_EQ(fake->eventHandler.lock(), view);

    for (int i = 0; i < 6; ++i) EXPECT_TRUE(press(Flag::command, "+"));
    // The sixth press at the top still returns true and sets the zoom again, so 2.00 is recorded
    // twice instead of being skipped.
    EXPECT_THAT(fake->zoomHistory, testing::ElementsAre(1.10, 1.25, 1.50, 1.75, 2.00, 2.00));
    EXPECT_EQ(view->currentZoomStepIndex(), 9);

    EXPECT_TRUE(press(Flag::command, "0"));
    EXPECT_EQ(fake->zoom, 1.0);
    EXPECT_EQ(view->currentZoomStepIndex(), 4);
    fake->zoomHistory.clear();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(press(Flag::command, "-"));
    EXPECT_THAT(fake->zoomHistory, testing::ElementsAre(0.90, 0.75, 0.67, 0.50, 0.50));

    EXPECT_TRUE(press(Flag::command, "0"));
    // After a reset, one step in gives 1.10, which shows the index restarted from 4 and did not
    // continue from where zoom-out stopped; no zoom key reloads.
    EXPECT_TRUE(press(Flag::command, "+"));
    EXPECT_EQ(fake->zoom, 1.10);
    EXPECT_EQ(fake->reloads, 0);
}

TEST_F(KioskWKWebViewTest, OnlyTheFourKeyEquivalentsWithTheirExactModifiersAreTaken) {
    enum Effect { ZoomIn, ZoomOut, ZoomReset, Reload, Left };
    struct Case {
        const char* what;
        ModifierFlags flags;
        const char* characters;
        Effect effect;
    };
    // Bits below the device-independent mask are ignored by every test.
    const ModifierFlags deviceBits = 0x0108;
    // Shift is accepted only with plus; with 0, minus or R it leaves the key to the page, as
    // Option, Control, Caps Lock, the keypad, other modifiers, missing or two-character text, "="
    // and any key without Command all do.
    const Case cases[] = {
        {"Command-plus", Flag::command, "+", ZoomIn},
        {"Command-Shift-plus", Flag::command | Flag::shift, "+", ZoomIn},
        {"Command-plus with device-dependent bits", Flag::command | deviceBits, "+", ZoomIn},
        {"Command-minus", Flag::command, "-", ZoomOut},
        {"Command-0", Flag::command, "0", ZoomReset},
        {"Command-R", Flag::command, "r", Reload},
        {"Command-Option-plus", Flag::command | Flag::option, "+", Left},
        {"Control-Command-plus", Flag::command | Flag::control, "+", Left},
        {"Command-Shift-0", Flag::command | Flag::shift, "0", Left},
        {"Command-Shift-minus", Flag::command | Flag::shift, "-", Left},
        {"Command-Shift-R", Flag::command | Flag::shift, "R", Left},
        {"Command-Shift-R producing r", Flag::command | Flag::shift, "r", Left},
        {"Command-R with Caps Lock", Flag::command | Flag::capsLock, "r", Left},
        {"keypad plus", Flag::command | Flag::numericPad, "+", Left},
        {"keypad minus", Flag::command | Flag::numericPad, "-", Left},
        {"Command-plus with a modifier of no Mac counterpart", Flag::command | Flag::other, "+", Left},
        {"Command-equals", Flag::command, "=", Left},
        {"Command with a key that produces no text", Flag::command, nullptr, Left},
        {"Command-R as two characters", Flag::command, "rr", Left},
        {"plain r", 0, "r", Left},
        {"plain plus", 0, "+", Left},
        {"Shift-plus", Flag::shift, "+", Left},
        {"Control-R", Flag::control, "r", Left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake->zoomHistory.clear();
        fake->reloads = 0;
        // Each case starts from the 1.0 step, so zoom-in must record exactly 1.10 and zoom-out
        // 0.90; the history is cleared again so the reset itself is not counted.
        view->performKeyEquivalent(KeyEvent{Flag::command, "0"});
        fake->zoomHistory.clear();

        const bool handled = press(c.flags, c.characters);
        // handled must be true exactly when the key had an effect, so a key that is swallowed but
        // does nothing also fails.
        EXPECT_EQ(handled, c.effect != Left);
        switch (c.effect) {
            case ZoomIn: EXPECT_THAT(fake->zoomHistory, testing::ElementsAre(1.10)); break;
            case ZoomOut: EXPECT_THAT(fake->zoomHistory, testing::ElementsAre(0.90)); break;
            case ZoomReset: EXPECT_THAT(fake->zoomHistory, testing::ElementsAre(1.0)); break;
            case Reload: EXPECT_TRUE(fake->zoomHistory.empty()); break;
            case Left: EXPECT_TRUE(fake->zoomHistory.empty()); break;
        }
        EXPECT_EQ(fake->reloads, c.effect == Reload ? 1 : 0);
    }
}

TEST(KioskWKWebViewMenuTest, CollapseSeparatorsDropsLeadingDoubledAndTrailingOnes) {
    // Leading and trailing separators are dropped and each run is merged into one, e.g. "--A--B--"
    // becomes "A-B"; an all-separator menu becomes empty.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"-", ""},         {"--", ""},         {"A", "A"},           {"-A", "A"},
        {"A-", "A"},      {"A--B", "A-B"},   {"--A--B--", "A-B"}, {"A-B-C", "A-B-C"},  {"AB", "AB"},
    };
    for (const auto& [given, expected] : cases) {
        Menu menu = menuOf(given);
        KioskWKWebView::collapseSeparators(menu);
        EXPECT_EQ(layoutOf(menu), expected) << "from \"" << given << "\"";
    }
}

TEST(KioskWKWebViewMenuTest, AppendSeparatorIfNeededOnlyAfterATitledItem) {
    // A separator is appended only when the last item has a title: "-A" gains one, while "A-", "-"
    // and the empty menu stay as they are.
    const std::pair<const char*, const char*> cases[] = {{"", ""}, {"-", "-"}, {"A", "A-"}, {"A-", "A-"}, {"-A", "-A-"}};
    for (const auto& [given, expected] : cases) {
        Menu menu = menuOf(given);
        KioskWKWebView::appendSeparatorIfNeeded(menu);
        EXPECT_EQ(layoutOf(menu), expected) << "from \"" << given << "\"";
    }
}

TEST_F(KioskWKWebViewTest, ContextMenuKeepsWhatTheFocusedContentCanPerformThenReload) {
    struct Case {
        std::set<std::string> performable;
        std::vector<std::string> expected;
    };
    // The expected order is the undo group, then the edit group, then Reload, with one separator
    // between groups that are present; an empty group leaves no separator.
    const Case cases[] = {
        {{}, {"Reload"}},
        {{"selectAll:"}, {"Select All", "-", "Reload"}},
        {{"undo:", "copy:", "selectAll:"}, {"Undo", "-", "Copy", "Select All", "-", "Reload"}},
        {{"redo:"}, {"Redo", "-", "Reload"}},
        {{"undo:", "redo:", "cut:", "copy:", "paste:", "pasteAndMatchStyle:", "pasteAsPlainText:", "selectAll:"},
         {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Paste and Match Style", "Paste as Plain Text", "Select All", "-",
          "Reload"}},
        // Actions the menu does not offer change nothing.
        {{"reloadFromContextMenu:", "print:"}, {"Reload"}},
    };
    for (const auto& c : cases) {
        // Setting validated directly is enough here, because buildContextMenu is expected to use
        // the latest validation result without asking again.
        fake->validated = c.performable;
        const Menu menu = view->buildContextMenu();
        EXPECT_THAT(titles(menu), testing::ElementsAreArray(c.expected));
        EXPECT_TRUE(menu.autoenablesItems());
        EXPECT_FALSE(menu.allowsContextMenuPlugIns());
        for (const auto& item : menu.itemArray()) {
            if (item.isSeparatorItem()) continue;
            // No item carries a key equivalent; the four zoom and reload keys are handled by
            // performKeyEquivalent instead.
            EXPECT_EQ(item.keyEquivalent(), "");
            if (item.title() == "Reload") {
                EXPECT_TRUE(item.hasTarget(view.get()));
                EXPECT_EQ(item.action(), "reloadFromContextMenu:");
            } else {
                // A null target sends the edit actions to the first responder; only Reload targets
                // the view, with the reloadFromContextMenu: action.
                EXPECT_EQ(item.target(), nullptr) << item.title() << " goes to the first responder";
            }
        }
    }
}

TEST_F(KioskWKWebViewTest, ReloadItemReloadsThroughItsTarget) {
    const Menu menu = view->buildContextMenu();
    // Reload is always the last item, as every expected list above ends with it.
    const auto& reload = menu.itemArray().back();
    // The action is invoked through the item's own target, as the menu would do it, so this checks
    // the item is wired to a real reload.
    reload.target()->performMenuAction(reload.action());
    EXPECT_EQ(fake->reloads, 1);
}

TEST_F(KioskWKWebViewTest, RightClickAndControlClickOpenTheKioskMenuPlainClicksGoToThePage) {
    fake->performable = {"selectAll:"};
    // performable is set rather than validated, because clicks go through validateActions, whose
    // answer copies performable into validated before the menu appears.
    EXPECT_TRUE(view->rightMouseDown(MouseEvent{0}));
    EXPECT_TRUE(view->mouseDown(MouseEvent{Flag::control}));
    EXPECT_TRUE(view->mouseDown(MouseEvent{Flag::control | Flag::option}));
    EXPECT_FALSE(view->mouseDown(MouseEvent{0}));
    EXPECT_FALSE(view->mouseDown(MouseEvent{Flag::command}));
    // Only the three opening clicks pop up a menu; the plain and Command clicks return false and
    // are left to the page.
    ASSERT_EQ(fake->poppedUpMenus.size(), 3u);
    for (const auto& menu : fake->poppedUpMenus) {
        EXPECT_THAT(titles(menu), testing::ElementsAre("Select All", "-", "Reload"));
    }
    // Asked directly, menuForEvent gives the same titles as the menus that were popped up.
    EXPECT_THAT(titles(view->menuForEvent(MouseEvent{0})), testing::ElementsAre("Select All", "-", "Reload"));
}

TEST_F(KioskWKWebViewTest, MenuWaitsForThePlatformToSayWhatCanBeDoneNow) {
    fake->holdValidation = true;
    fake->performable = {"copy:"};
    EXPECT_TRUE(view->rightMouseDown(MouseEvent{0}));
    // While the answer is held back, the click is already reported as handled, but nothing has
    // popped up yet.
    EXPECT_TRUE(fake->poppedUpMenus.empty());

    // The selection changed before the answer came: the menu shows the answer.
    fake->performable = {"cut:", "copy:"};
    ASSERT_EQ(fake->heldValidations.size(), 1u);
    // Releasing the held answer copies the current performable {"cut:", "copy:"} into validated
    // and then runs the view's continuation, which pops up the menu.
    fake->heldValidations.front()();
    ASSERT_EQ(fake->poppedUpMenus.size(), 1u);
    EXPECT_THAT(titles(fake->poppedUpMenus.front()), testing::ElementsAre("Cut", "Copy", "-", "Reload"));
}

}  // namespace
