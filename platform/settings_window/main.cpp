// camtap-settings-window: the window of one property frame, started by the platform's
// OleCreatePropertyFrame with its end of a socket on descriptor 3. It shows the controls the
// frame sends and tells the frame what the user does; the device stays in the frame's process,
// which is why GTK's end on a lost display ends this program only.
#include "com/window_protocol.h"

#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace wire = platform::window_protocol;

constexpr int kFrame = wire::kProgramSocket;

// Once the frame has gone there is nobody left to show for.
void tell(wire::Message& message) {
    if (!wire::send(kFrame, message))
        _exit(0);
}

// The window's end. GTK's own teardown is skipped: it keeps its allocations until exit by design.
[[noreturn]] void end(wire::Message& message) {
    wire::send(kFrame, message);
    _exit(0);
}

std::string displayName() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

// Xlib calls this when the display's connection breaks, and ends the program if it returns;
// GDK's own would end it without a word to the frame.
int onDisplayLost(Display* display) {
    wire::Message message(wire::Kind::Lost);
    message.text(std::string("lost the connection to display ") + DisplayString(display));
    end(message);
}

struct Row {
    wire::ControlView control;
    GtkWidget* widget = nullptr; // the scale, check box, drop-down or button
    GtkWidget* label = nullptr;  // beside a scale or drop-down; null otherwise
};

struct Window {
    GtkWidget* window = nullptr;
    GtkWidget* apply = nullptr;
    std::vector<std::unique_ptr<Row>> rows;
    wire::Inbox inbox;
    bool updating = false;  // widgets are being set from the frame: their signals are not user's
    bool reported = false;  // Shown was sent
    std::uint64_t sets = 0; // the number of the last Set sent
};

Window& theWindow() {
    static Window window;
    return window;
}

// A slider's position as the control's value. At the ends of a full 64-bit range the position
// is +-2^63 as a double, and +2^63 is one past the largest value (llround has no result there).
std::int64_t valueAt(double position, const wire::ControlView& c) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    std::int64_t value = c.value;
    if (position >= kTwoTo63)
        value = std::numeric_limits<std::int64_t>::max();
    else if (position < -kTwoTo63)
        value = std::numeric_limits<std::int64_t>::min();
    else if (!std::isnan(position))
        value = std::llround(position);
    return std::max(c.minimum, std::min(value, c.maximum));
}

// A tenth of the range in whole steps. In doubles: the range of a full 64-bit control does not
// fit in its own type.
double pageStep(const wire::ControlView& c) {
    const double step = static_cast<double>(c.step);
    const double range = static_cast<double>(c.maximum) - static_cast<double>(c.minimum);
    return std::max(step, std::round(range / 10.0 / step) * step);
}

void showValue(Row& row) {
    const wire::ControlView& c = row.control;
    switch (c.kind) {
    case wire::ControlKind::Integer: {
        GtkAdjustment* adjustment = gtk_range_get_adjustment(GTK_RANGE(row.widget));
        gtk_adjustment_configure(adjustment, static_cast<double>(c.value),
                                 static_cast<double>(c.minimum), static_cast<double>(c.maximum),
                                 static_cast<double>(c.step), pageStep(c), 0);
        break;
    }
    case wire::ControlKind::Boolean:
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(row.widget), c.value != 0);
        break;
    case wire::ControlKind::Menu: {
        GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(row.widget);
        gtk_combo_box_text_remove_all(combo);
        for (const auto& [value, name] : c.menu)
            gtk_combo_box_text_append(combo, std::to_string(value).c_str(), name.c_str());
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), std::to_string(c.value).c_str());
        break;
    }
    case wire::ControlKind::Button:
        break;
    }
    gtk_widget_set_sensitive(row.widget, c.editable);
    if (row.label)
        gtk_widget_set_sensitive(row.label, c.editable);
}

void userChanged(Row& row, std::int64_t value) {
    Window& w = theWindow();
    if (w.updating)
        return;
    row.control.value = value;
    wire::Message message(wire::Kind::Set);
    message.u64(++w.sets).u32(row.control.id).i64(value);
    tell(message);
    gtk_widget_set_sensitive(w.apply, TRUE);
}

void onScaleChanged(GtkRange* range, gpointer data) {
    Row& row = *static_cast<Row*>(data);
    userChanged(row, valueAt(gtk_range_get_value(range), row.control));
}

// The number beside a slider: the value the position sets, exact to the last digit.
gchar* onFormatValue(GtkScale*, gdouble position, gpointer data) {
    const Row& row = *static_cast<const Row*>(data);
    return g_strdup_printf("%" G_GINT64_FORMAT,
                           static_cast<gint64>(valueAt(position, row.control)));
}

void onToggled(GtkToggleButton* button, gpointer data) {
    userChanged(*static_cast<Row*>(data), gtk_toggle_button_get_active(button) ? 1 : 0);
}

void onMenuChanged(GtkComboBox* combo, gpointer data) {
    const gchar* id = gtk_combo_box_get_active_id(combo);
    if (id)
        userChanged(*static_cast<Row*>(data), std::strtoll(id, nullptr, 10));
}

void onPressed(GtkButton*, gpointer data) {
    userChanged(*static_cast<Row*>(data), 1);
}

GtkWidget* label(const std::string& text) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0f);
    return widget;
}

void addRow(GtkGrid* grid, int line, const wire::ControlView& control) {
    Window& w = theWindow();
    auto row = std::make_unique<Row>();
    row->control = control;
    switch (control.kind) {
    case wire::ControlKind::Integer: {
        row->label = label(control.name);
        GtkAdjustment* adjustment = gtk_adjustment_new(0, 0, 1, 1, 1, 0);
        row->widget = gtk_scale_new(GTK_ORIENTATION_HORIZONTAL, adjustment);
        gtk_scale_set_digits(GTK_SCALE(row->widget), 0);
        gtk_range_set_round_digits(GTK_RANGE(row->widget), 0);
        gtk_scale_set_value_pos(GTK_SCALE(row->widget), GTK_POS_RIGHT);
        gtk_widget_set_size_request(row->widget, 260, -1);
        gtk_widget_set_hexpand(row->widget, TRUE);
        g_signal_connect(row->widget, "value-changed", G_CALLBACK(onScaleChanged), row.get());
        g_signal_connect(row->widget, "format-value", G_CALLBACK(onFormatValue), row.get());
        break;
    }
    case wire::ControlKind::Boolean:
        row->widget = gtk_check_button_new_with_label(control.name.c_str());
        g_signal_connect(row->widget, "toggled", G_CALLBACK(onToggled), row.get());
        break;
    case wire::ControlKind::Menu:
        row->label = label(control.name);
        row->widget = gtk_combo_box_text_new();
        g_signal_connect(row->widget, "changed", G_CALLBACK(onMenuChanged), row.get());
        break;
    case wire::ControlKind::Button:
        row->widget = gtk_button_new_with_label(control.name.c_str());
        gtk_widget_set_halign(row->widget, GTK_ALIGN_START);
        g_signal_connect(row->widget, "clicked", G_CALLBACK(onPressed), row.get());
        break;
    }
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

// The window goes from the screen before the frame hears of it, so that a frame call that has
// returned leaves no window behind.
[[noreturn]] void closeWith(wire::Kind kind) {
    Window& w = theWindow();
    gtk_widget_destroy(w.window);
    gdk_display_sync(gdk_display_get_default());
    wire::Message message(kind);
    end(message);
}

void onOk(GtkButton*, gpointer) {
    closeWith(wire::Kind::Closed);
}

void onCancel(GtkButton*, gpointer) {
    closeWith(wire::Kind::Cancel);
}

void onApply(GtkButton* button, gpointer) {
    wire::Message message(wire::Kind::Apply);
    tell(message);
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
    closeWith(wire::Kind::Closed);
}

// Escape is Cancel, as in the dialogs of Windows' property frames.
gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
    if (event->keyval == GDK_KEY_Escape)
        closeWith(wire::Kind::Cancel);
    return FALSE;
}

gboolean onMapped(GtkWidget* widget, GdkEvent*, gpointer) {
    Window& w = theWindow();
    if (!w.reported) {
        w.reported = true;
        wire::Message message(wire::Kind::Shown);
        message.u64(gdk_x11_window_get_xid(gtk_widget_get_window(widget)));
        tell(message);
    }
    return FALSE;
}

// The controls as the device has them now. Ignored while a Set of ours is still unanswered:
// the user's latest change is not in them yet, and its own answer follows.
void update(std::uint64_t answered, const std::vector<wire::ControlView>& controls) {
    Window& w = theWindow();
    if (answered != w.sets)
        return;
    w.updating = true;
    for (auto& row : w.rows) {
        auto now = std::find_if(controls.begin(), controls.end(), [&](const wire::ControlView& c) {
            return c.id == row->control.id;
        });
        if (now != controls.end() && !(*now == row->control)) {
            row->control = *now;
            showValue(*row);
        }
    }
    w.updating = false;
}

void handle(wire::Kind kind, const std::vector<std::uint8_t>& bytes) {
    wire::Fields fields(bytes.data(), bytes.size());
    if (kind == wire::Kind::Controls) {
        std::uint64_t answered = 0;
        std::vector<wire::ControlView> controls;
        if (fields.u64(&answered) && fields.controls(&controls))
            update(answered, controls);
    } else if (kind == wire::Kind::Close) {
        closeWith(wire::Kind::Closed);
    }
}

gboolean onFrame(gint fd, GIOCondition, gpointer) {
    Window& w = theWindow();
    const bool more = w.inbox.receive(fd);
    wire::Kind kind{};
    std::vector<std::uint8_t> fields;
    while (w.inbox.next(&kind, &fields))
        handle(kind, fields);
    if (!more || w.inbox.broken())
        _exit(0); // the frame has gone, and the window with it
    return G_SOURCE_CONTINUE;
}

void build(const wire::OpenWindow& open) {
    Window& w = theWindow();
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), open.title.c_str());
    gtk_window_move(GTK_WINDOW(w.window), open.x, open.y);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 8);
    gtk_container_add(GTK_CONTAINER(w.window), box);

    GtkWidget* notebook = gtk_notebook_new();
    gtk_box_pack_start(GTK_BOX(box), notebook, TRUE, TRUE, 0);
    for (size_t page = 0; page < open.pages.size(); ++page) {
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
        gtk_container_set_border_width(GTK_CONTAINER(grid), 8);
        int line = 0;
        for (const wire::ControlView& control : open.controls)
            if (control.page == page)
                addRow(GTK_GRID(grid), line++, control);
        if (line == 0)
            gtk_grid_attach(GTK_GRID(grid), label("No settings on this page."), 0, 0, 1, 1);
        gtk_notebook_append_page(GTK_NOTEBOOK(notebook), grid,
                                 gtk_label_new(open.pages[page].c_str()));
    }

    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    GtkWidget* ok = gtk_button_new_with_label("OK");
    GtkWidget* cancel = gtk_button_new_with_label("Cancel");
    w.apply = gtk_button_new_with_label("Apply");
    gtk_widget_set_sensitive(w.apply, FALSE);
    for (GtkWidget* button : {ok, cancel, w.apply})
        gtk_container_add(GTK_CONTAINER(buttons), button);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    g_signal_connect(ok, "clicked", G_CALLBACK(onOk), nullptr);
    g_signal_connect(cancel, "clicked", G_CALLBACK(onCancel), nullptr);
    g_signal_connect(w.apply, "clicked", G_CALLBACK(onApply), nullptr);
    g_signal_connect(w.window, "map-event", G_CALLBACK(onMapped), nullptr);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(onDelete), nullptr);
    g_signal_connect(w.window, "key-press-event", G_CALLBACK(onKey), nullptr);
    gtk_widget_show_all(w.window);
}

// The frame's first message, waited for.
bool readOpen(wire::OpenWindow* open) {
    Window& w = theWindow();
    wire::Kind kind{};
    std::vector<std::uint8_t> bytes;
    bool more = true;
    while (!w.inbox.next(&kind, &bytes)) {
        if (!more || w.inbox.broken())
            return false;
        pollfd readable{kFrame, POLLIN, 0};
        if (poll(&readable, 1, -1) < 0 && errno != EINTR)
            return false;
        more = w.inbox.receive(kFrame);
    }
    wire::Fields fields(bytes.data(), bytes.size());
    return kind == wire::Kind::Open && fields.window(open);
}

} // namespace

int main() {
    // A write to a display that has gone must fail and reach onDisplayLost, not end the program
    // without a word.
    signal(SIGPIPE, SIG_IGN);
    wire::OpenWindow open;
    if (!readOpen(&open))
        return 2; // not started by a frame
    if (open.version != wire::kVersion) {
        wire::Message message(wire::Kind::Failed);
        message.text("the settings window program is of another build");
        end(message);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        wire::Message message(wire::Kind::Failed);
        message.text("cannot open display " + displayName());
        end(message);
    }
    XSetIOErrorHandler(onDisplayLost);
    build(open);
    g_unix_fd_add(kFrame, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onFrame,
                  nullptr);
    gtk_main();
    return 0;
}
