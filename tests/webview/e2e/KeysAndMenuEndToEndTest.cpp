#include "WebViewHarness.h"

#include <gdk/gdkkeysyms.h>
#include <gmock/gmock.h>

#include <algorithm>

namespace {

using KeysAndMenuEndToEndTest = WebViewHarness;
using testing::ElementsAre;

// A page that records the keys it receives.
constexpr const char* keyPage = R"(<!DOCTYPE html><body><script>
    window.keys = [];
    window.addEventListener('keydown', (e) => window.keys.push(
        (e.ctrlKey ? 'Ctrl+' : '') + (e.altKey ? 'Alt+' : '') + (e.shiftKey ? 'Shift+' : '') + e.key));
    </script></body>)";

TEST_F(KeysAndMenuEndToEndTest, CtrlKeysZoomThroughTheLadderAndReloadOthersReachThePage) {
    server.page("/keys.html", keyPage);
    open();
    load(server.url("/keys.html"));
    auto zoom = [&] { return webkit_web_view_get_zoom_level(webView()); };

    // Ctrl is the primary accelerator: Ctrl-plus (Shift allowed, as "+" is shifted), Ctrl-minus, Ctrl-0.
    std::vector<double> zooms;
    for (int i = 0; i < 6; ++i) {
        pressKey(GDK_KEY_plus, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
        zooms.push_back(zoom());
    }
    EXPECT_THAT(zooms, ElementsAre(1.10, 1.25, 1.50, 1.75, 2.00, 2.00));
    pressKey(GDK_KEY_0, GDK_CONTROL_MASK);
    EXPECT_EQ(zoom(), 1.0);
    pressKey(GDK_KEY_minus, GDK_CONTROL_MASK);
    EXPECT_EQ(zoom(), 0.90);
    pressKey(GDK_KEY_0, GDK_CONTROL_MASK | GDK_MOD2_MASK);  // Num Lock on changes nothing
    EXPECT_EQ(zoom(), 1.0);

    // Left to the web view: they reach the page and change no zoom.
    pressKey(GDK_KEY_plus, GDK_CONTROL_MASK | GDK_MOD1_MASK);
    pressKey(GDK_KEY_KP_Add, GDK_CONTROL_MASK);
    pressKey(GDK_KEY_equal, GDK_CONTROL_MASK);
    pressKey(GDK_KEY_R, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    pressKey(GDK_KEY_r, GDK_CONTROL_MASK | GDK_LOCK_MASK);
    pressKey(GDK_KEY_x, 0);
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.keys.length") == "6"; })) << evaluate("return window.keys");
    EXPECT_EQ(evaluate("return window.keys"), R"(["Ctrl+Alt++","Ctrl++","Ctrl+=","Ctrl+Shift+R","Ctrl+r","x"])");
    EXPECT_EQ(zoom(), 1.0);
    // The keys the view took never reached the page.
    EXPECT_EQ(evaluate("return window.keys.some((k) => k === 'Ctrl+0' || k === 'Ctrl+-')"), "false");

    // Ctrl-R reloads; the zoom stays what it was.
    pressKey(GDK_KEY_minus, GDK_CONTROL_MASK);
    const int finished = loadsFinished();
    pressKey(GDK_KEY_r, GDK_CONTROL_MASK);
    ASSERT_TRUE(waitFor([&] { return loadsFinished() > finished; }));
    EXPECT_EQ(evaluate("return window.keys"), "[]");
    EXPECT_EQ(zoom(), 0.90);
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Only the kiosk entries, "Reload" last, separators only between groups.
void expectKioskMenu(const std::vector<std::string>& labels) {
    static const std::vector<std::string> allowed{
        "Undo", "Redo", "Cut", "Copy", "Paste", "Paste and Match Style", "Paste as Plain Text", "Select All", "-", "Reload"};
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back(), "Reload");
    EXPECT_NE(labels.front(), "-");
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_TRUE(contains(allowed, labels[i])) << labels[i];
        if (i > 0) {
            EXPECT_FALSE(labels[i] == "-" && labels[i - 1] == "-");
        }
    }
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Reload"), 1);
}

TEST_F(KeysAndMenuEndToEndTest, SecondaryClickShowsTheReducedMenuOfWhatCanBeDoneNow) {
    server.page("/menu.html", R"(<!DOCTYPE html><body><p>Some text</p><input id="field" value="hello">
        <script>window.downs = 0; window.addEventListener('mousedown', () => window.downs++);</script></body>)");
    open();
    load(server.url("/menu.html"));

    // The menu shows once the page's editor has said what it can do: the first menu
    // shown must already be right, a stale one is a fault.
    std::vector<std::string> labels;
    auto menuUntil = [&](guint button, guint state, const std::function<bool(const std::vector<std::string>&)>& ready) {
        labels = openContextMenu(button, state);
        closeContextMenus();
        return ready(labels);
    };

    // Nothing focused: nothing to undo, cut or paste.
    ASSERT_TRUE(menuUntil(GDK_BUTTON_SECONDARY, 0, [](const auto& l) { return contains(l, "Select All"); }));
    expectKioskMenu(labels);
    for (const char* absent : {"Undo", "Redo", "Cut", "Paste", "Paste and Match Style", "Paste as Plain Text"}) {
        EXPECT_FALSE(contains(labels, absent)) << absent;
    }

    // Super is the Mac's Control: Super-click opens the same menu, also with Alt held.
    EXPECT_EQ(openContextMenu(GDK_BUTTON_PRIMARY, GDK_SUPER_MASK | GDK_MOD1_MASK), labels);
    closeContextMenus();

    // The menu key asks the view for its menu as well: the kiosk menu again, never WebKit's.
    gtk_widget_grab_focus(GTK_WIDGET(webView()));
    pressKey(GDK_KEY_Menu, 0);
    ASSERT_TRUE(waitFor([&] { return !contextMenuLabels().empty(); }));
    EXPECT_EQ(contextMenuLabels(), labels);
    closeContextMenus();

    // A plain click goes to the page and opens nothing; the menu clicks never reached it.
    pressButton(GDK_BUTTON_PRIMARY, 0);
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.downs") == "1"; }));
    settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(contextMenuLabels().empty());

    // Text selected in a field: it can be cut, copied and pasted over.
    evaluate("const f = document.getElementById('field'); f.focus(); f.select();");
    ASSERT_TRUE(menuUntil(GDK_BUTTON_SECONDARY, 0, [](const auto& l) { return contains(l, "Cut"); }));
    expectKioskMenu(labels);
    EXPECT_TRUE(contains(labels, "Copy"));
    EXPECT_TRUE(contains(labels, "Paste"));

    // The entries act: Cut empties the field, after which Undo is offered first.
    ASSERT_TRUE(contains(openContextMenu(GDK_BUTTON_SECONDARY, 0), "Cut"));
    activateContextMenuItem("Cut");
    ASSERT_TRUE(waitFor([&] { return evaluate("return document.getElementById('field').value") == "\"\""; }));
    ASSERT_TRUE(menuUntil(GDK_BUTTON_SECONDARY, 0, [](const auto& l) { return !l.empty() && l.front() == "Undo"; }));
    expectKioskMenu(labels);

    // "Reload" reloads the page.
    const int finished = loadsFinished();
    openContextMenu(GDK_BUTTON_SECONDARY, 0);
    activateContextMenuItem("Reload");
    ASSERT_TRUE(waitFor([&] { return loadsFinished() > finished; }));
    EXPECT_EQ(evaluate("return window.downs"), "0");
}

// Every press of the menu buttons is the kiosk's: the extra events of a double or triple
// click must not reach the page either, or it would see "contextmenu" and "mousedown".
TEST_F(KeysAndMenuEndToEndTest, DoubleAndTripleMenuClicksNeverReachThePage) {
    server.page("/clicks.html", R"(<!DOCTYPE html><body><p>Some text</p><script>
        window.seen = [];
        for (const type of ['mousedown', 'contextmenu', 'dblclick'])
          window.addEventListener(type, (e) => window.seen.push(type + ':' + e.button));
        </script></body>)");
    open();
    load(server.url("/clicks.html"));

    struct Click {
        guint button;
        guint state;
    };
    for (const Click click : {Click{GDK_BUTTON_SECONDARY, 0}, Click{GDK_BUTTON_PRIMARY, GDK_SUPER_MASK}}) {
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_2BUTTON_PRESS, GDK_3BUTTON_PRESS}) {
            pressButton(click.button, click.state, type);
        }
        ASSERT_TRUE(waitFor([&] { return !contextMenuLabels().empty(); }));
        closeContextMenus();
    }
    // A plain click still reaches the page, and is the only thing it saw.
    pressButton(GDK_BUTTON_PRIMARY, 0);
    ASSERT_TRUE(waitFor([&] { return evaluate("return window.seen.length") != "0"; }));
    settle(std::chrono::milliseconds(100));
    EXPECT_EQ(evaluate("return window.seen"), R"(["mousedown:0"])");
}

}  // namespace
