// What the application's cold start is measured against: a bare GTK window with one
// WebKitGTK view loading the same landing page, and nothing else. Prints "landing page
// finished" when the load has finished, and on the way the moments the application's
// probe also marks ("mark <what> <ms>", on the monotonic clock). The bundle to use is
// the only argument.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {
void mark(const char* what) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("mark %s %.3f\n", what, std::chrono::duration<double, std::milli>(now).count());
    std::fflush(stdout);
}

void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) mark("load-started");
    if (event != WEBKIT_LOAD_FINISHED) return;
    mark("landing-page-finished");
    std::printf("landing page finished\n");
    std::fflush(stdout);
}

gboolean firstDraw(GtkWidget* view, cairo_t*, gpointer) {
    mark("first-draw");
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(firstDraw), nullptr);
    return FALSE;
}
}  // namespace

int main(int argc, char** argv) {
    mark("main");
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <bundle>\n", argv[0]);
        return 2;
    }
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(loadChanged), nullptr);
    g_signal_connect(view, "draw", G_CALLBACK(firstDraw), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    const std::string page = "file://" + std::string(argv[1]) + "/Contents/Resources/landing-page.html";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
    mark("content-made");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
