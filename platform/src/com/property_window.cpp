#include "com/property_window.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// ---- The UI thread ----

// Other threads hand work to the UI thread through `tasks` and a byte on `wake`, never through
// GLib: GTK and GLib's main context are touched by the UI thread alone.
struct UiThread {
    enum class State { Idle, Starting, Running };
    std::mutex mutex;
    std::condition_variable changed;         // notified under mutex when a start ends
    State state = State::Idle;               // guarded by mutex
    std::string failure;                     // guarded by mutex: why the last start failed
    std::deque<std::function<void()>> tasks; // guarded by mutex; run by the UI thread in order
    int wake[2] = {-1, -1};                  // a pipe, made once under mutex: any thread writes
};

UiThread& uiThread() {
    static UiThread* ui = new UiThread; // the thread runs until the process ends
    return *ui;
}

// GLib's default writer puts informational and debug messages on stdout, which is the
// library's; everything GTK says goes to stderr instead.
GLogWriterOutput writeToStderr(GLogLevelFlags level, const GLogField* fields, gsize count,
                               gpointer) {
    const char* domain = nullptr;
    for (gsize i = 0; i < count; ++i)
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char*>(fields[i].value);
    if (g_log_writer_default_would_drop(level, domain))
        return G_LOG_WRITER_HANDLED;
    gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
    std::fprintf(stderr, "%s\n", text);
    g_free(text);
    return G_LOG_WRITER_HANDLED;
}

gboolean runTasks(gint fd, GIOCondition, gpointer) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    UiThread& ui = uiThread();
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(ui.mutex);
        tasks.swap(ui.tasks);
    }
    for (auto& task : tasks)
        task();
    return G_SOURCE_CONTINUE;
}

void runUi() {
    static std::once_flag writer;
    std::call_once(writer, [] { g_log_set_writer_func(writeToStderr, nullptr, nullptr); });
    UiThread& ui = uiThread();
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        std::lock_guard lock(ui.mutex);
        ui.failure = std::string("cannot open display ") + (display ? display : "");
        ui.state = UiThread::State::Idle;
        ui.changed.notify_all();
        return;
    }
    g_unix_fd_add(ui.wake[0], G_IO_IN, runTasks, nullptr);
    {
        std::lock_guard lock(ui.mutex);
        ui.state = UiThread::State::Running;
        ui.changed.notify_all();
    }
    gtk_main();
}

void post(std::function<void()> task) {
    UiThread& ui = uiThread();
    {
        std::lock_guard lock(ui.mutex);
        ui.tasks.push_back(std::move(task));
    }
    const char byte = 1;
    while (write(ui.wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

// True once the UI thread runs GTK on an open display.
bool startUi(std::string* why) {
    UiThread& ui = uiThread();
    std::unique_lock lock(ui.mutex);
    if (ui.state == UiThread::State::Idle) {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            *why = "DISPLAY is not set";
            return false;
        }
        if (ui.wake[0] < 0 && pipe2(ui.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            *why = std::string("no pipe to the window's thread: ") + std::strerror(errno);
            return false;
        }
        ui.state = UiThread::State::Starting;
        try {
            std::thread(runUi).detach();
        } catch (const std::system_error& error) {
            ui.state = UiThread::State::Idle;
            *why = std::string("no thread for the window: ") + error.what();
            return false;
        }
    }
    ui.changed.wait(lock, [&] { return ui.state != UiThread::State::Starting; });
    if (ui.state == UiThread::State::Running)
        return true;
    *why = ui.failure;
    return false;
}

// ---- One window: everything below runs on the UI thread only, and needs no lock ----

struct Row {
    Control control;
    GtkWidget* widget = nullptr; // the scale, check box, drop-down or button
    GtkWidget* label = nullptr;  // beside a scale or drop-down; null otherwise
};

struct PropertyWindow {
    PropertyWindowRequest* request = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* apply = nullptr;
    std::vector<Control> committed; // the values Cancel puts back: at open or the last Apply
    std::vector<std::unique_ptr<Row>> rows;
    bool updating = false; // widgets are being set from the device: their signals are not user's
    bool reported = false; // shown() was called
    guint timer = 0;
    std::uint64_t changeCount = 0;
};

std::map<int, PropertyWindow*>& windows() {
    static auto* open = new std::map<int, PropertyWindow*>; // UI thread only
    return *open;
}

bool editable(const Control& control) {
    return !(control.flags & (ControlInactive | ControlReadOnly | ControlGrabbed));
}

std::string pageTitle(const GUID& page, const std::vector<Control>& controls, size_t index) {
    for (const Control& control : controls)
        if (control.page == page && !control.className.empty())
            return control.className;
    if (page == CLSID_VideoProcAmpPropertyPage)
        return "Video Proc Amp";
    if (page == CLSID_CameraControlPropertyPage)
        return "Camera Control";
    return "Page " + std::to_string(index + 1);
}

double pageStep(const Control& control) {
    const double step = static_cast<double>(std::max<std::int64_t>(1, control.step));
    const double range = static_cast<double>(control.maximum - control.minimum);
    return std::max(step, std::round(range / 10.0 / step) * step);
}

void showValue(Row& row) {
    const Control& c = row.control;
    switch (c.type) {
    case ControlType::Integer: {
        GtkAdjustment* adjustment = gtk_range_get_adjustment(GTK_RANGE(row.widget));
        gtk_adjustment_configure(adjustment, static_cast<double>(c.value),
                                 static_cast<double>(c.minimum), static_cast<double>(c.maximum),
                                 static_cast<double>(std::max<std::int64_t>(1, c.step)),
                                 pageStep(c), 0);
        break;
    }
    case ControlType::Boolean:
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(row.widget), c.value != 0);
        break;
    case ControlType::Menu: {
        GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(row.widget);
        gtk_combo_box_text_remove_all(combo);
        for (const ControlMenuEntry& entry : c.menu)
            gtk_combo_box_text_append(combo, std::to_string(entry.value).c_str(),
                                      entry.name.c_str());
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), std::to_string(c.value).c_str());
        break;
    }
    case ControlType::Button:
        break;
    }
    const bool sensitive = editable(c);
    gtk_widget_set_sensitive(row.widget, sensitive);
    if (row.label)
        gtk_widget_set_sensitive(row.label, sensitive);
}

// Reads every control afresh: a change may have made others inactive or moved their ranges.
void refresh(PropertyWindow& w) {
    IPropertyControls* controls = w.request->controls;
    if (!controls)
        return;
    w.changeCount = controls->ChangeCount();
    std::vector<Control> now;
    if (FAILED(controls->GetControls(&now)))
        return;
    w.updating = true;
    for (auto& row : w.rows) {
        for (const Control& control : now) {
            if (control.id != row->control.id)
                continue;
            const bool differs =
                control.value != row->control.value || control.minimum != row->control.minimum ||
                control.maximum != row->control.maximum || control.step != row->control.step ||
                control.flags != row->control.flags ||
                control.menu.size() != row->control.menu.size();
            row->control = control;
            if (differs)
                showValue(*row);
            break;
        }
    }
    w.updating = false;
}

void userChanged(PropertyWindow& w, Row& row, std::int64_t value) {
    if (w.updating || !w.request->controls)
        return;
    w.request->controls->SetValue(row.control.id, value);
    gtk_widget_set_sensitive(w.apply, TRUE);
    refresh(w);
}

void onScaleChanged(GtkRange* range, gpointer data) {
    Row& row = *static_cast<Row*>(data);
    auto* w = static_cast<PropertyWindow*>(g_object_get_data(G_OBJECT(range), "camtap-window"));
    userChanged(*w, row, std::llround(gtk_range_get_value(range)));
}

void onToggled(GtkToggleButton* button, gpointer data) {
    Row& row = *static_cast<Row*>(data);
    auto* w = static_cast<PropertyWindow*>(g_object_get_data(G_OBJECT(button), "camtap-window"));
    userChanged(*w, row, gtk_toggle_button_get_active(button) ? 1 : 0);
}

void onMenuChanged(GtkComboBox* combo, gpointer data) {
    Row& row = *static_cast<Row*>(data);
    auto* w = static_cast<PropertyWindow*>(g_object_get_data(G_OBJECT(combo), "camtap-window"));
    const gchar* id = gtk_combo_box_get_active_id(combo);
    if (id)
        userChanged(*w, row, std::strtoll(id, nullptr, 10));
}

void onPressed(GtkButton* button, gpointer data) {
    Row& row = *static_cast<Row*>(data);
    auto* w = static_cast<PropertyWindow*>(g_object_get_data(G_OBJECT(button), "camtap-window"));
    userChanged(*w, row, 1);
}

GtkWidget* label(const std::string& text) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0f);
    return widget;
}

void addRow(PropertyWindow& w, GtkGrid* grid, int line, const Control& control) {
    auto row = std::make_unique<Row>();
    row->control = control;
    switch (control.type) {
    case ControlType::Integer: {
        row->label = label(control.name);
        GtkAdjustment* adjustment = gtk_adjustment_new(0, 0, 1, 1, 1, 0);
        row->widget = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, adjustment);
        gtk_scale_set_digits(GTK_SCALE(row->widget), 0);
        gtk_range_set_round_digits(GTK_RANGE(row->widget), 0);
        gtk_scale_set_value_pos(GTK_SCALE(row->widget), GTK_POS_RIGHT);
        gtk_widget_set_size_request(row->widget, 260, -1);
        gtk_widget_set_hexpand(row->widget, TRUE);
        g_signal_connect(row->widget, "value-changed", G_CALLBACK(onScaleChanged), row.get());
        break;
    }
    case ControlType::Boolean:
        row->widget = gtk_check_button_new_with_label(control.name.c_str());
        g_signal_connect(row->widget, "toggled", G_CALLBACK(onToggled), row.get());
        break;
    case ControlType::Menu:
        row->label = label(control.name);
        row->widget = gtk_combo_box_text_new();
        g_signal_connect(row->widget, "changed", G_CALLBACK(onMenuChanged), row.get());
        break;
    case ControlType::Button:
        row->widget = gtk_button_new_with_label(control.name.c_str());
        gtk_widget_set_halign(row->widget, GTK_ALIGN_START);
        g_signal_connect(row->widget, "clicked", G_CALLBACK(onPressed), row.get());
        break;
    }
    g_object_set_data(G_OBJECT(row->widget), "camtap-window", &w);
    if (row->label) {
        gtk_grid_attach(grid, row->label, 0, line, 1, 1);
        gtk_grid_attach(grid, row->widget, 1, line, 1, 1);
    } else {
        gtk_grid_attach(grid, row->widget, 0, line, 2, 1);
    }
    w.updating = true;
    showValue(*row);
    w.updating = false;
    w.rows.push_back(std::move(row));
}

// Puts back the committed values. Twice over, since an automatic mode set back early can make
// the control it governs refuse its own value until the mode is off again.
void restore(PropertyWindow& w) {
    IPropertyControls* controls = w.request->controls;
    if (!controls)
        return;
    for (int pass = 0; pass < 2; ++pass) {
        for (const Control& control : w.committed) {
            if (control.type == ControlType::Button || (control.flags & ControlReadOnly))
                continue;
            std::int64_t value = 0;
            if (SUCCEEDED(controls->GetValue(control.id, &value)) && value != control.value)
                controls->SetValue(control.id, control.value);
        }
    }
}

void onOk(GtkButton*, gpointer data) {
    gtk_widget_destroy(static_cast<PropertyWindow*>(data)->window);
}

void onCancel(GtkButton*, gpointer data) {
    auto* w = static_cast<PropertyWindow*>(data);
    restore(*w);
    gtk_widget_destroy(w->window);
}

// The values as they are become the ones Cancel goes back to, as a property frame's Apply
// commits its pages.
void onApply(GtkButton* button, gpointer data) {
    auto* w = static_cast<PropertyWindow*>(data);
    if (w->request->controls)
        w->request->controls->GetControls(&w->committed);
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
}

gboolean onMapped(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<PropertyWindow*>(data);
    if (!w->reported) {
        w->reported = true;
        w->request->shown(gdk_x11_window_get_xid(gtk_widget_get_window(widget)));
    }
    return FALSE;
}

gboolean onPoll(gpointer data) {
    auto* w = static_cast<PropertyWindow*>(data);
    if (w->request->controls && w->request->controls->ChangeCount() != w->changeCount)
        refresh(*w);
    return G_SOURCE_CONTINUE;
}

// The close button, OK, Cancel and closePropertyWindow all end here.
void onDestroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<PropertyWindow*>(data);
    g_source_remove(w->timer);
    for (auto& row : w->rows) // the widgets go after the window's handler: nothing may reach rows
        g_signal_handlers_disconnect_by_data(row->widget, row.get());
    windows().erase(w->request->id);
    PropertyWindowRequest* request = w->request;
    delete w;
    request->finished();
}

void openWindow(PropertyWindowRequest* request) {
    auto* w = new PropertyWindow;
    w->request = request;
    windows()[request->id] = w;

    std::vector<Control> controls;
    if (request->controls) {
        w->changeCount = request->controls->ChangeCount();
        if (FAILED(request->controls->GetControls(&controls)))
            controls.clear();
    }
    w->committed = controls;

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), request->title.c_str());
    gtk_window_move(GTK_WINDOW(w->window), request->x, request->y);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 8);
    gtk_container_add(GTK_CONTAINER(w->window), box);

    GtkWidget* notebook = gtk_notebook_new();
    gtk_box_pack_start(GTK_BOX(box), notebook, TRUE, TRUE, 0);
    for (size_t i = 0; i < request->pages.size(); ++i) {
        const GUID& page = request->pages[i];
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
        gtk_container_set_border_width(GTK_CONTAINER(grid), 8);
        int line = 0;
        for (const Control& control : controls)
            if (control.page == page)
                addRow(*w, GTK_GRID(grid), line++, control);
        if (line == 0)
            gtk_grid_attach(GTK_GRID(grid), label("No settings on this page."), 0, 0, 1, 1);
        gtk_notebook_append_page(GTK_NOTEBOOK(notebook), grid,
                                 gtk_label_new(pageTitle(page, controls, i).c_str()));
    }

    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    GtkWidget* ok = gtk_button_new_with_label("OK");
    GtkWidget* cancel = gtk_button_new_with_label("Cancel");
    w->apply = gtk_button_new_with_label("Apply");
    gtk_widget_set_sensitive(w->apply, FALSE);
    for (GtkWidget* button : {ok, cancel, w->apply})
        gtk_container_add(GTK_CONTAINER(buttons), button);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    g_signal_connect(ok, "clicked", G_CALLBACK(onOk), w);
    g_signal_connect(cancel, "clicked", G_CALLBACK(onCancel), w);
    g_signal_connect(w->apply, "clicked", G_CALLBACK(onApply), w);
    g_signal_connect(w->window, "map-event", G_CALLBACK(onMapped), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(onDestroyed), w);

    w->timer = g_timeout_add(200, onPoll, w);
    gtk_widget_show_all(w->window);
}

void closeWindow(int id) {
    auto found = windows().find(id);
    if (found != windows().end())
        gtk_widget_destroy(found->second->window);
}

} // namespace

bool openPropertyWindow(PropertyWindowRequest* request, std::string* why) {
    if (!startUi(why))
        return false;
    post([request] { openWindow(request); }); // in the order requested
    return true;
}

void closePropertyWindow(int id) {
    post([id] { closeWindow(id); });
}

} // namespace platform
