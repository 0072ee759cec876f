// sensor/tactile_array/program.cpp: the viewer as a program (main, the console
// script hand-tactile-array): one window until it is closed or Ctrl-C closes
// it, then the reader's connection ends and the program exits with the event
// loop's status.
#include "tactile_array.hpp"

#include <memory>

namespace hand::sensor::tactile_array {

using namespace nb::literals;

namespace {

// Ctrl-C (SIGINT) ends the viewer as closing its window does. The runtime runs
// a signal handler only when it next runs Python code, and Qt's event loop runs
// none while it waits for events: the runtime's wake-up socket
// (signal.set_wakeup_fd) gets a byte for every signal, and a socket notifier
// in the event loop then has the runtime run the pending handlers. The handler
// itself only asks the event loop to close the window: it may run in the
// middle of any Python code, a paint handler included, and the window system's
// events already queued for the window are handled before it goes.
class CtrlC {
public:
    // Installs the handler; the application must exist. Off the main thread no
    // handler can be installed, and a program started with SIGINT ignored (in
    // the background) keeps it so: then this does nothing.
    explicit CtrlC(nb::handle m) : window_(std::make_shared<nb::object>()) {
        nb::object threading = nb::module_::import_("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        signal_ = nb::module_::import_("signal");
        nb::object sigint = signal_.attr("SIGINT");
        previous_handler_ = signal_.attr("getsignal")(sigint);
        if (previous_handler_.is(signal_.attr("SIG_IGN"))) return;
        nb::object core = pg::lookup(m, "QtCore");
        nb::object pair = nb::module_::import_("socket").attr("socketpair")();
        wake_read_ = pair[0];
        wake_write_ = pair[1];
        wake_read_.attr("setblocking")(false);
        wake_write_.attr("setblocking")(false);

        std::shared_ptr<nb::object> window = window_;
        nb::object close = nb::cpp_function([window, core]() {
            if (window->is_valid()) window->attr("close")();
            core.attr("QCoreApplication").attr("quit")();
        });
        nb::object single_shot = core.attr("QTimer").attr("singleShot");
        signal_.attr("signal")(sigint, nb::cpp_function([single_shot, close](nb::handle, nb::handle) {
            single_shot(0, close);
        }));
        active_ = true;
        try {
            previous_fd_ = signal_.attr("set_wakeup_fd")(wake_write_.attr("fileno")(), "warn_on_full_buffer"_a = false);
            nb::object notifier_class = core.attr("QSocketNotifier");
            notifier_ = notifier_class(wake_read_.attr("fileno")(), notifier_class.attr("Type").attr("Read"));
            nb::object wake = wake_read_;
            notifier_.attr("activated").attr("connect")(nb::cpp_function([wake](nb::args) {
                try {
                    while (nb::len(wake.attr("recv")(512)) > 0) {
                    }
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_OSError)) throw;  // drained: nothing more to read
                }
                if (PyErr_CheckSignals() != 0) throw nb::python_error();
            }));
        } catch (...) {
            restore();
            throw;
        }
    }

    // The window that Ctrl-C closes.
    void close_on_interrupt(nb::object window) { *window_ = std::move(window); }

    // Puts back the handler and the wake-up socket found at the start.
    void restore() {
        if (!active_) return;
        active_ = false;
        *window_ = nb::object();
        if (notifier_.is_valid()) notifier_.attr("setEnabled")(false);
        if (previous_fd_.is_valid()) signal_.attr("set_wakeup_fd")(previous_fd_);
        signal_.attr("signal")(signal_.attr("SIGINT"), previous_handler_);
        wake_read_.attr("close")();
        wake_write_.attr("close")();
    }

private:
    std::shared_ptr<nb::object> window_;
    bool active_ = false;
    nb::object signal_, previous_handler_, previous_fd_, wake_read_, wake_write_, notifier_;
};

}  // namespace

void main_program(nb::handle m) {
    pg::lookup(m, "pg").attr("setConfigOptions")("antialias"_a = true);
    nb::object widgets = pg::lookup(m, "QtWidgets");
    nb::object application = widgets.attr("QApplication");
    {
        // Qt 6 always uses high-resolution pixmaps and marks the flag deprecated;
        // setting it stays harmless, its warning would only clutter the console.
        nb::object warnings = nb::module_::import_("warnings");
        nb::object quiet = warnings.attr("catch_warnings")();
        quiet.attr("__enter__")();
        try {
            warnings.attr("simplefilter")("ignore", nb::handle(PyExc_DeprecationWarning));
            application.attr("setAttribute")(pg::lookup(m, "QtCore").attr("Qt").attr("AA_UseHighDpiPixmaps"));
        } catch (...) {
            quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
            throw;
        }
        quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
    nb::object app = application(pg::lookup(m, "sys").attr("argv"));
    m.attr("app") = app;
    CtrlC ctrl_c(m);
    nb::object status;
    try {
        nb::object win = pg::lookup(m, "TouchViz")();
        m.attr("win") = win;
        ctrl_c.close_on_interrupt(win);
        win.attr("show")();
        status = app.attr("exec")();
        // The reader's worker thread must end before Qt and the interpreter go away.
        win.attr("sc").attr("disconnect")();
    } catch (...) {
        ctrl_c.restore();
        throw;
    }
    ctrl_c.restore();
    pg::lookup(m, "sys").attr("exit")(status);
}

}  // namespace hand::sensor::tactile_array
