/*
 * Locks keyboard and pointer input to one titled GTK window by holding a GDK seat grab, and
 * reports beginning, interruption and ending to a weakly held delegate. begin queues attemptGrab
 * on the main loop, which retries a refused grab every retryInterval until beginRetryPeriod has
 * passed; once the grab is held, watch connects window and display signals and starts a repeating
 * check. Those signal handlers and checkGrab call interrupt when the grab is lost, while a grab
 * lent to another window of this application is polled faster and taken back. end, interrupt and
 * the destructor undo the watching through stopWatching. Every delegate call goes through
 * notifyLater, so answers always come on a later main-loop turn.
 */
#include "platform/x11/GdkAssessmentSession.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often the held grab is checked, and how often a grab lent to another window of
// this application is looked at until it comes back.
constexpr Duration heldGrabCheckInterval{250};
constexpr Duration lentGrabCheckInterval{20};

// The grabStatus key is set only when a status name is given, so errors from interrupt carry none.
Error sessionError(AssessmentSessionErrorCode code, std::string description, std::string grabStatus = {}) {
    Error error(assessmentSessionErrorDomain, static_cast<std::int64_t>(code), std::move(description),
                "AssessmentSessionError");
    if (!grabStatus.empty()) error.userInfo["grabStatus"] = std::move(grabStatus);
    return error;
}

// GDK_GRAB_INVALID_TIME and every unlisted status (GDK_GRAB_FAILED among them) both give
// grabFailed and differ only in grabStatus; checkGrab also borrows the description to word a
// failed retake.
Error beginError(GdkGrabStatus status) {
    switch (status) {
        case GDK_GRAB_ALREADY_GRABBED:
            return sessionError(AssessmentSessionErrorCode::alreadyGrabbed,
                                "Another application holds the keyboard or the pointer", "AlreadyGrabbed");
        case GDK_GRAB_NOT_VIEWABLE:
            return sessionError(AssessmentSessionErrorCode::notViewable, "The kiosk window is not viewable",
                                "NotViewable");
        case GDK_GRAB_FROZEN:
            return sessionError(AssessmentSessionErrorCode::frozen,
                                "The keyboard or the pointer is frozen by another application's grab", "Frozen");
        case GDK_GRAB_INVALID_TIME:
            return sessionError(AssessmentSessionErrorCode::grabFailed, "The keyboard and pointer grab failed",
                                "InvalidTime");
        default:
            return sessionError(AssessmentSessionErrorCode::grabFailed, "The keyboard and pointer grab failed",
                                "Failed");
    }
}

// Popups and offscreen windows are skipped, a window without a title never matches, and the first
// exact match wins; g_list_free releases only the list, not the windows.
GtkWidget* findWindow(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL || GTK_IS_OFFSCREEN_WINDOW(window)) continue;
        const char* windowTitle = gtk_window_get_title(window);
        if (windowTitle != nullptr && title == windowTitle) found = GTK_WIDGET(window);
    }
    g_list_free(toplevels);
    return found;
}

// Timers and queued tasks hold weak_from_this, so a task that runs after the session is gone does
// nothing; notifyLater needs shared_from_this, so the session must be owned by a shared_ptr, as
// the factory makes it.
class GdkAssessmentSession final : public AssessmentSession,
                                   public std::enable_shared_from_this<GdkAssessmentSession> {
public:
    GdkAssessmentSession(AssessmentConfiguration configuration, GdkAssessmentSessionSettings settings)
        : configuration_(configuration), settings_(std::move(settings)) {}

    // Only an active session still holds the grab; stopWatching must disconnect the signal
    // handlers, which hold the raw this, before the object goes away.
    ~GdkAssessmentSession() override {
        if (phase_ == Phase::active) releaseGrab();
        stopWatching();
    }

    const AssessmentConfiguration& configuration() const override { return configuration_; }
    void setDelegate(std::weak_ptr<AssessmentSessionDelegate> delegate) override { delegate_ = std::move(delegate); }

    void begin() override {
        // A session begins once; asking again changes nothing.
        if (phase_ != Phase::idle) return;
        phase_ = Phase::beginning;
        // The deadline counts from begin, not from the first attempt.
        retryUntil_ = Clock::now() + settings_.beginRetryPeriod;
        // The first attempt runs on the next main-loop turn: answers never arrive inside begin.
        dispatchMain([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->attemptGrab();
        });
    }

    void end() override {
        // Only a session that is beginning, running or interrupted has anything to end; a
        // session already ending answers once.
        if (phase_ != Phase::beginning && phase_ != Phase::active && phase_ != Phase::interrupted) return;
        // The grab is released before stopWatching because releaseGrab needs display_, which
        // stopWatching clears.
        if (phase_ == Phase::active) releaseGrab();
        phase_ = Phase::ending;
        stopWatching();
        // The phase stays ending until this task runs, so a second end in between returns at the
        // guard above.
        notifyLater([](GdkAssessmentSession& self, AssessmentSessionDelegate* delegate) {
            self.phase_ = Phase::ended;
            if (delegate) delegate->assessmentSessionDidEnd(self);
        });
    }

private:
    enum class Phase { idle, beginning, active, interrupted, ending, ended, failed };

    template <class Callback>
    void notifyLater(Callback callback) {
        // The session stays alive until its answer is delivered; the delegate may not.
        dispatchMain([self = shared_from_this(), callback = std::move(callback)] {
            // The delegate is looked up at delivery time; if it is gone every callback gets null
            // and reports nothing.
            auto delegate = self->delegate_.lock();
            callback(*self, delegate.get());
        });
    }

    // An unmapped or windowless widget gives NOT_VIEWABLE without asking GDK, so attemptGrab
    // treats it like any other refused grab and retries.
    GdkGrabStatus grab(GtkWidget* widget) {
        GdkWindow* window = gtk_widget_get_window(widget);
        if (window == nullptr || !gtk_widget_get_mapped(widget)) return GDK_GRAB_NOT_VIEWABLE;
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
        return gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
    }

    // display_ is null when watch never ran or the display was finalized, through its weak
    // pointer; the flush sends the ungrab to the server at once.
    void releaseGrab() {
        if (display_ == nullptr) return;
        // A grab lent to another of our windows is that window's to release.
        if (!lent_) gdk_seat_ungrab(gdk_display_get_default_seat(display_));
        gdk_display_flush(display_);
    }

    // The phase check turns a retry queued before end or a failure into a no-op.
    void attemptGrab() {
        if (phase_ != Phase::beginning) return;
        GtkWidget* widget = findWindow(settings_.windowTitle);
        std::optional<Error> failure;
        if (widget == nullptr) {
            failure = sessionError(AssessmentSessionErrorCode::noWindow, "There is no kiosk window to lock the input to");
        } else if (const GdkGrabStatus status = grab(widget); status != GDK_GRAB_SUCCESS) {
            failure = beginError(status);
        }
        if (!failure) {
            phase_ = Phase::active;
            watch(widget);
            notifyLater([](GdkAssessmentSession& self, AssessmentSessionDelegate* delegate) {
                if (delegate) delegate->assessmentSessionDidBegin(self);
            });
            return;
        }
        // With the default settings of 1000 and 50, a window that never appears is tried about
        // twenty more times; the error reported is the one from the last attempt.
        if (Clock::now() < retryUntil_) {
            dispatchMainAfter(settings_.retryInterval, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->attemptGrab();
            });
            return;
        }
        phase_ = Phase::failed;
        notifyLater([error = std::move(*failure)](GdkAssessmentSession& self, AssessmentSessionDelegate* delegate) {
            if (delegate) delegate->assessmentSessionFailedToBeginWithError(self, error);
        });
    }

    // Follows what can take the grab away while the session is active.
    void watch(GtkWidget* widget) {
        widget_ = widget;
        // The weak pointers null widget_ and display_ when those objects are finalized, so
        // stopWatching never touches a dead object.
        g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
        handlers_[0] = g_signal_connect(widget_, "grab-broken-event", G_CALLBACK(onGrabBroken), this);
        handlers_[1] = g_signal_connect(widget_, "unmap-event", G_CALLBACK(onUnmap), this);
        handlers_[2] = g_signal_connect(widget_, "destroy", G_CALLBACK(onDestroy), this);
        display_ = gtk_widget_get_display(widget_);
        g_object_add_weak_pointer(G_OBJECT(display_), reinterpret_cast<gpointer*>(&display_));
        displayHandler_ = g_signal_connect(display_, "closed", G_CALLBACK(onDisplayClosed), this);
        // Each scheduleCheck call replaces check_, so switching between the two intervals leaves a
        // single timer.
        scheduleCheck(heldGrabCheckInterval);
    }

    void stopWatching() {
        // The timer is stopped first, so no check runs against fields that are about to be
        // cleared.
        check_.invalidate();
        if (widget_ != nullptr) {
            for (gulong& handler : handlers_) {
                if (handler != 0) g_signal_handler_disconnect(widget_, handler);
                handler = 0;
            }
            g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
            widget_ = nullptr;
        }
        if (display_ != nullptr) {
            if (displayHandler_ != 0) g_signal_handler_disconnect(display_, displayHandler_);
            g_object_remove_weak_pointer(G_OBJECT(display_), reinterpret_cast<gpointer*>(&display_));
        }
        displayHandler_ = 0;
        display_ = nullptr;
    }

    void scheduleCheck(Duration interval) {
        check_ = RepeatingTimer(interval, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->checkGrab();
        });
    }

    // Both devices must be grabbed; a seat that lacks a keyboard or a pointer counts as having
    // lost the grab.
    bool devicesGrabbed() const {
        GdkSeat* seat = gdk_display_get_default_seat(display_);
        GdkDevice* keyboard = gdk_seat_get_keyboard(seat);
        GdkDevice* pointer = gdk_seat_get_pointer(seat);
        return keyboard != nullptr && pointer != nullptr && gdk_display_device_is_grabbed(display_, keyboard) &&
               gdk_display_device_is_grabbed(display_, pointer);
    }

    // While the grab is held by this window, any loss interrupts the session; while it is lent, a
    // loss means the borrower let go, so the grab is retaken and checks return to the slow
    // interval.
    void checkGrab() {
        if (phase_ != Phase::active || widget_ == nullptr || display_ == nullptr) return;
        if (devicesGrabbed()) return;
        if (!lent_) {
            interrupt(sessionError(AssessmentSessionErrorCode::grabTaken, "The keyboard and pointer grab was released"));
            return;
        }
        // The window that borrowed the grab has let go: take it back at once.
        lent_ = false;
        // lent_ is cleared before retaking, so a failed retake interrupts as a plain loss and the
        // next grab-broken event starts lending afresh.
        const GdkGrabStatus status = grab(widget_);
        if (status != GDK_GRAB_SUCCESS) {
            interrupt(sessionError(AssessmentSessionErrorCode::grabTaken,
                                   "The keyboard and pointer grab could not be taken back: " +
                                       beginError(status).description));
            return;
        }
        scheduleCheck(heldGrabCheckInterval);
    }

    // Only an active session is interrupted, so when several signals arrive together, such as
    // unmap then destroy, only the first reason reaches the delegate.
    void interrupt(Error error) {
        if (phase_ != Phase::active) return;
        phase_ = Phase::interrupted;
        stopWatching();
        notifyLater([error = std::move(error)](GdkAssessmentSession& self, AssessmentSessionDelegate* delegate) {
            if (delegate) delegate->assessmentSessionWasInterruptedWithError(self, error);
        });
    }

    // Every branch returns FALSE, so the event still reaches the window's other handlers.
    static gboolean onGrabBroken(GtkWidget*, GdkEventGrabBroken* event, gpointer data) {
        auto* self = static_cast<GdkAssessmentSession*>(data);
        // Implicit grabs (a button held down) come and go with every click.
        if (event->implicit) return FALSE;
        // A grab-broken event that names our own window is not a loss and is ignored.
        if (self->widget_ != nullptr && event->grab_window == gtk_widget_get_window(self->widget_)) return FALSE;
        if (event->grab_window != nullptr) {
            // Another window of this application (a menu, a pop-up list) took the grab:
            // this client still holds it; it is taken back when that window lets go.
            self->lent_ = true;
            // The faster interval makes the grab come back soon after a menu or list closes.
            self->scheduleCheck(lentGrabCheckInterval);
            return FALSE;
        }
        // A null grab_window means the grab went outside this client, to another client or to the
        // server.
        self->interrupt(sessionError(AssessmentSessionErrorCode::grabTaken,
                                     "The keyboard and pointer grab was taken away"));
        return FALSE;
    }

    static gboolean onUnmap(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GdkAssessmentSession*>(data)->interrupt(sessionError(
            AssessmentSessionErrorCode::windowHidden, "The kiosk window was hidden, which released the keyboard and pointer grab"));
        return FALSE;
    }

    static void onDestroy(GtkWidget*, gpointer data) {
        static_cast<GdkAssessmentSession*>(data)->interrupt(
            sessionError(AssessmentSessionErrorCode::windowClosed, "The kiosk window was closed"));
    }

    static void onDisplayClosed(GdkDisplay*, gboolean, gpointer data) {
        static_cast<GdkAssessmentSession*>(data)->interrupt(
            sessionError(AssessmentSessionErrorCode::displayClosed, "The connection to the display was lost"));
    }

    AssessmentConfiguration configuration_;
    GdkAssessmentSessionSettings settings_;
    std::weak_ptr<AssessmentSessionDelegate> delegate_;
    Phase phase_ = Phase::idle;
    Clock::time_point retryUntil_{};
    GtkWidget* widget_ = nullptr;
    GdkDisplay* display_ = nullptr;
    gulong handlers_[3] = {0, 0, 0};
    gulong displayHandler_ = 0;
    // True from the moment another window of this client takes the grab until checkGrab sees it
    // released.
    bool lent_ = false;
    RepeatingTimer check_;
};

}  // namespace

// Each session gets its own copy of the settings; make_shared provides the shared ownership that
// weak_from_this and shared_from_this rely on.
AssessmentSessionFactory makeGdkAssessmentSessionFactory(GdkAssessmentSessionSettings settings) {
    return [settings = std::move(settings)](const AssessmentConfiguration& configuration) {
        return std::make_shared<GdkAssessmentSession>(configuration, settings);
    };
}

}  // namespace platform
