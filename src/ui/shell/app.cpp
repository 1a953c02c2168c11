/*
 * Builds the main window, a sidebar beside a stack of pages, and routes what passes between the
 * pages, the tray, the scheduler and the backup store. Pages get callbacks into the window when
 * they are made; a run is started on the run page, which reports back through set_engine_running()
 * and run_ended(). The flag _engine_running ties these together: it decides whether a request
 * starts, waits in _queued or is dropped. When work ends, the queue is taken up again from a later
 * turn of the event loop.
 */
#include "ui/shell/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QIcon>
#include <QPointer>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedLayout>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "core/run/run_log.h"
#include "core/update/updater.h"
#include "platform/desktop.h"
#include "ui/shell/background_task.h"
#include "ui/shell/keyboard.h"
#include "ui/shell/message_box.h"
#include "ui/shell/notifier.h"
#include "ui/shell/tray.h"
#include "ui/shell/window_fit.h"
#include "ui/shell/window_state.h"
#include "ui/style/icon_factory.h"
#include "ui/style/theme.h"
#include "ui/views/logs_view.h"
#include "ui/views/restore_view.h"
#include "ui/views/run_view.h"
#include "ui/views/schedule_view.h"
#include "ui/views/sets_view.h"
#include "ui/views/settings_view.h"
#include "ui/views/update_dialog.h"
#include "ui/widgets/focus_ring.h"

namespace trovalen::ui {

namespace {

// A clickable label that changes colour while pointed at (the credit and the update badge).
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, const ColourPair& normal, const ColourPair& hover,
              QWidget* parent)
        : QLabel(text, parent), _normal(normal), _hover(hover) {
        setCursor(Qt::PointingHandCursor);
        // A change of appearance paints the normal colour even under the pointer; the hover colour
        // returns with the next enter event.
        on_appearance_change(this, [this] { _paint(false); });
    }
    // May stay empty: a mouse release then does no more than the base class does.
    std::function<void()> on_click;

protected:
    void enterEvent(QEnterEvent* event) override {
        _paint(true);
        QLabel::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        _paint(false);
        QLabel::leaveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (on_click) {
            on_click();
        }
    }

private:
    void _paint(bool hovered) { setStyleSheet(text_colour_style(hovered ? _hover : _normal)); }
    ColourPair _normal;
    ColourPair _hover;
};

// A sidebar button: the symbol centred in a column of its own, so that the labels line up
// whatever the width of their symbols. The text stays the whole "  ⌂   Backup Sets".
class NavButton : public QPushButton {
public:
    NavButton(const QString& symbol, const QString& label, QWidget* parent)
        : QPushButton(QStringLiteral("  %1   %2").arg(symbol, label), parent),
          _symbol(symbol),
          _label(label) {}

protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        // Cleared in this option only: the style draws the button without text, the two parts are
        // drawn by hand below, and text() still returns the whole string.
        option.text.clear();
        painter.drawControl(QStyle::CE_PushButton, option);
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                       QPalette::ButtonText));
        const QRect symbol(SYMBOL_LEFT, 0, SYMBOL_WIDTH, height());
        painter.drawText(symbol, Qt::AlignCenter, _symbol);
        // QRect::right() is left + width - 1, hence the + 1. With the constants below, right() is
        // 10 + 22 - 1 = 31 and the label starts at 31 + 1 + 10 = 42.
        const int label_left = symbol.right() + 1 + GAP;
        painter.drawText(QRect(label_left, 0, width() - label_left, height()),
                         Qt::AlignVCenter | Qt::AlignLeft, _label);
    }

private:
    static constexpr int SYMBOL_LEFT = 10;
    static constexpr int SYMBOL_WIDTH = 22;
    static constexpr int GAP = 10;
    QString _symbol;
    QString _label;
};

// Appends one run entry to the log. Runs off the UI thread: the log may live on a slow or
// unreachable drive.
void append_run_entry(const std::string& log_path, const std::string& set_name,
                      const std::string& message) {
    // The entry is made on the calling thread and captured by value with the path, so the task
    // owns all it needs and only has to write.
    run_detached(
        [log_path, entry = run_log_entry(set_name, message)] { append_to_log(log_path, entry); });
}

}  // namespace

// The table behind the sidebar buttons, the page stack and the loops that refresh the pages or
// hand them the scheduler. Each key must also be in _views, since those loops use at(), which
// throws for a missing key. The restore page is not listed, so it has no button and the loops pass
// it by.
const std::vector<App::NavItem>& App::NAV_ITEMS() {
    static const std::vector<NavItem> items{
        {"Backup Sets", "sets", "⌂"}, {"Run Backup", "run", "▶"},    {"Schedule", "schedule", "⏰"},
        {"Logs", "logs", "☰"},        {"Settings", "settings", "⚙"},
    };
    return items;
}

// An empty result turns the check at start off: the constructor then sets no timer for it.
std::optional<UpdateSource> App::default_update_check() {
    if (!UPDATE_CHECK_AT_START) {
        return std::nullopt;
    }
    return UpdateSource{};
}

App::App(ConfigManager& config, EngineFactory make_engine, std::optional<UpdateSource> update_check)
    : _config(config), _update_check(std::move(update_check)) {
    setWindowTitle(QString::fromUtf8(IDLE_TITLE));
    FocusRing::install();
    install_keyboard_habits();
    setMinimumSize(900, 600);
    fit_to_screen(this, QSize(1150, 720));
    // Comes after fit_to_screen(), so that a saved state has the last word and the default size
    // holds only where there is none.
    if (const auto state = read_window_state(window_state_path(_config.file_path()))) {
        restore_window_state(this, *state);
    }
    if (auto icon = get_icon_path()) {
        setWindowIcon(QIcon(QString::fromStdString(*icon)));
    }

    auto* central = new QWidget(this);
    auto* columns = new QHBoxLayout(central);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    auto* sidebar = new QFrame(central);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(210);
    keep_styled(sidebar, [] {
        return QStringLiteral("QFrame#sidebar { background-color: %1; }")
            .arg(css(colours::SIDEBAR_BG));
    });
    _content = new QWidget(central);
    _content->setObjectName(QStringLiteral("content"));
    // It takes the focus the focus guard moves off the navigation, but is no Tab stop: a stop
    // that does nothing would only hold the user up.
    _content->setFocusPolicy(Qt::ClickFocus);
    columns->addWidget(sidebar);
    columns->addWidget(_content, 1);
    setCentralWidget(central);

    // The order is fixed: the sidebar makes the buttons and the views fill _views, and show_view()
    // needs both, to find its page and to mark the button that belongs to it.
    _build_sidebar(sidebar);
    _build_views(std::move(make_engine));
    show_view("sets");
    _bind_shortcuts();

    // The store tells of outside changes on whichever thread made its own change (the
    // scheduler's too); the views are refreshed on the UI thread. qApp outlives every thread
    // that saves; the window may not, hence the guarded pointer.
    _config.set_change_listener([window = QPointer<App>(this)] {
        post_to(window, [window] { window->refresh_all_views(); });
    });
    if (_update_check) {
        // The window is the timer's context object, so the check is dropped if the window is
        // destroyed before the delay is over.
        QTimer::singleShot(UPDATE_CHECK_DELAY_MS, this, [this] { _start_update_check(); });
    }
}

App::~App() {
    // The store is only referred to and can outlive the window, so the listener goes before
    // anything else is taken down.
    _config.set_change_listener({});
    // A window the program has hidden saved its state in hideEvent(); only one still shown has to
    // do it here.
    if (isVisible()) {
        remember_window_state();
    }
}

// Writes nothing for a window that was never shown or is minimised, so a state saved earlier
// stands.
void App::remember_window_state() {
    if (!_was_shown || isMinimized()) {
        return;
    }
    write_window_state(window_state_path(_config.file_path()), window_state_of(this));
}

void App::showEvent(QShowEvent* event) {
    _was_shown = true;
    QMainWindow::showEvent(event);
}

// A spontaneous hide comes from the window system, as minimising does, and saves nothing.
void App::hideEvent(QHideEvent* event) {
    // Hidden to the tray or by a silent run: the place it had while shown is the one to keep.
    if (!event->spontaneous()) {
        remember_window_state();
    }
    QMainWindow::hideEvent(event);
}

// Fills the sidebar from top to bottom, in the order of the addWidget() calls. It also sets
// _running_indicator and _version_label, which set_engine_running() and show_update_badge() use
// without a null test, so it has to run before either of them.
void App::_build_sidebar(QWidget* frame) {
    // The sidebar's column scrolls on a screen too short for it (a laptop at scale 2) instead of
    // squeezing its rows into each other.
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(frame);
    scroll->setObjectName(QStringLiteral("sidebar_scroll"));
    // Lets the column grow to the full height of the viewport, without which the stretch further
    // down would have no spare height to take.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // Made without a parent, because setWidget() hands it to the scroll area, which deletes it.
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar_column"));
    sidebar->setAutoFillBackground(false);
    scroll->setWidget(sidebar);
    scroll->viewport()->setAutoFillBackground(false);
    frame_layout->addWidget(scroll);

    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(12, 20, 12, 14);
    column->setSpacing(4);

    auto* brand = new QLabel(QStringLiteral("TROVALEN"), sidebar);
    brand->setFont(ui_font(22, true));
    column->addWidget(brand);
    auto* tagline = new QLabel(QStringLiteral("File Backup Manager"), sidebar);
    tagline->setFont(ui_font(11));
    keep_text_colour(tagline, colours::TEXT_GREY);
    column->addWidget(tagline);
    column->addSpacing(12);

    column->addWidget(make_rule(sidebar));
    column->addSpacing(10);

    for (const NavItem& item : NAV_ITEMS()) {
        auto* button =
            new NavButton(QString::fromUtf8(item.symbol), QString::fromUtf8(item.label), sidebar);
        button->setObjectName(QStringLiteral("nav_%1").arg(item.key));
        button->setFixedHeight(42);
        button->setCursor(Qt::PointingHandCursor);
        // The handler runs long after this loop, so it captures a key of its own.
        const std::string key = item.key;
        // navigate() and not show_view(): the page being left may refuse.
        connect(button, &QPushButton::clicked, this, [this, key] { navigate(key); });
        _nav_buttons[key] = button;
        column->addWidget(button);
    }
    // The colours depend on the appearance as well as on the current page. This covers a change of
    // the first, show_view() a change of the second.
    on_appearance_change(this, [this] { _style_nav_buttons(); });

    // Takes the spare height, which keeps the rows added after it at the foot of the sidebar.
    column->addStretch(1);
    _running_indicator = new QLabel(QStringLiteral("● Backup running"), sidebar);
    _running_indicator->setFont(ui_font(11));
    keep_text_colour(_running_indicator, colours::RUNNING_GREEN);
    // Its place is kept while it is hidden, so that nothing moves when a run starts.
    QSizePolicy keep_place = _running_indicator->sizePolicy();
    keep_place.setRetainSizeWhenHidden(true);
    _running_indicator->setSizePolicy(keep_place);
    _running_indicator->setVisible(false);
    column->addWidget(_running_indicator, 0, Qt::AlignLeft | Qt::AlignBottom);
    column->addSpacing(8);

    _hide_button = new QPushButton(QStringLiteral("&Hide to Tray"), sidebar);
    _hide_button->setObjectName(QStringLiteral("hide_to_tray"));
    keep_styled(_hide_button, [] { return secondary_button_style(30); });
    connect(_hide_button, &QPushButton::clicked, this, [this] { hide_to_tray(); });
    column->addWidget(_hide_button);

    _quit_button = new QPushButton(QStringLiteral("&Quit"), sidebar);
    _quit_button->setObjectName(QStringLiteral("quit"));
    keep_styled(_quit_button, [] { return button_style(colours::QUIT, colours::QUIT_HOVER, 30); });
    connect(_quit_button, &QPushButton::clicked, this, [this] { request_quit(); });
    column->addWidget(_quit_button);
    column->addSpacing(10);

    // The logo beside the version, the update badge and the credit, which stack at its right:
    // side by side they never overlap, at any scale.
    auto* about_row = new QHBoxLayout;
    about_row->setSpacing(10);
    if (auto png = get_icon_png_path()) {
        // An image that cannot be read leaves the logo out, and the text column has the row to
        // itself.
        QImage image(QString::fromStdString(*png));
        if (!image.isNull()) {
            _logo = new QLabel(sidebar);
            _logo->setObjectName(QStringLiteral("logo"));
            _logo->setPixmap(QPixmap::fromImage(lanczos_resize(image, 46, 46)));
            _logo->setFixedSize(46, 46);
            about_row->addWidget(_logo, 0, Qt::AlignTop);
        }
    }
    auto* about = new QWidget(sidebar);
    about->setObjectName(QStringLiteral("about"));
    auto* about_column = new QVBoxLayout(about);
    about_column->setContentsMargins(0, 0, 0, 0);
    about_column->setSpacing(2);

    // show_update_badge() finds its column through this label's parent and puts the badge right
    // below the label, so the label has to stay a direct child of that widget.
    _version_label = new QLabel(QStringLiteral("v%1").arg(QString::fromUtf8(APP_VERSION)), about);
    _version_label->setObjectName(QStringLiteral("version"));
    _version_label->setFont(ui_font(10));
    keep_text_colour(_version_label, colours::TEXT_GREY);
    about_column->addWidget(_version_label);

    auto* credit = new LinkLabel(QStringLiteral(TROVALEN_MAKER), colours::CREDIT,
                                 colours::CREDIT_HOVER, about);
    credit->setObjectName(QStringLiteral("credit"));
    QFont credit_font = ui_font(10);
    credit_font.setUnderline(true);
    credit->setFont(credit_font);
    credit->on_click = [] { platform::open_with_default_app(MAKER_URL); };
    about_column->addWidget(credit, 0, Qt::AlignLeft);
    about_column->addStretch(1);
    about_row->addWidget(about, 1);
    column->addLayout(about_row);
}

void App::_bind_shortcuts() {
    // Window-wide; a modal dialog over the window keeps them from acting behind it.
    auto bind = [this](const QKeySequence& keys, std::function<void()> action) {
        // A child of the window, deleted with it, so the action's captured pointer to the window
        // does not outlive its target.
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(action));
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_N), [this] {
        // As "+ New Set": not while a backup runs.
        if (!_engine_running) {
            navigate("sets");
            // The page shown may have refused to be left; no new set is opened then.
            if (_current_view == "sets") {
                _sets_view->new_set();
            }
        }
    });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { request_quit(); });
    bind(QKeySequence(Qt::Key_F5), [this] {
        if (_current_view == "logs") {
            _logs_view->refresh();
        }
    });
}

// Makes the pages and wires them to the window. The hooks are lambdas that look at the window's
// members when they are called, not now, so those of the sets page may use _run_view although it
// is made later.
void App::_build_views(EngineFactory make_engine) {
    auto* stack = new QStackedLayout(_content);
    stack->setStackingMode(QStackedLayout::StackOne);
    // Every page is made with the store and the window, and is reached afterwards through the
    // hooks of View: pages never talk to each other.
    SetsView::Window window;
    window.run_going = [this] { return _engine_running; };
    // The run view comes after this view; until it exists no run goes.
    window.running_set_id = [this] {
        return _run_view != nullptr ? _run_view->running_set_id() : std::string();
    };
    window.run = [this](const std::string& set_id, BackupMode mode) {
        navigate_to_run(set_id, mode, true);
    };
    window.verify = [this](const std::string& set_id) {
        show_view("run");
        _run_view->start_verify(set_id);
    };
    window.restore = [this](const std::string& set_id) { navigate_to_restore(set_id); };
    _sets_view = new SetsView(_content, _config, std::move(window));
    RunView::Window run_window;
    run_window.show_view = [this](const std::string& key) { show_view(key); };
    run_window.set_run_going = [this](bool going) { set_engine_running(going); };
    // With no run going the tray says what the window's title says.
    run_window.status = [this](const std::string& text) {
        update_tray_status(text.empty() ? std::string(IDLE_TITLE) : text);
    };
    run_window.run_ended = [this](const RunEnd& end) { run_ended(end); };
    // For work that ends without a RunEnd. run_ended() finishes in the same _run_page_free(), so
    // the queue moves on either way.
    run_window.work_ended = [this] { _run_page_free(); };
    run_window.quit = [this] { quit_app(); };
    _run_view = new RunView(_content, _config, std::move(run_window), std::move(make_engine));
    _schedule_view = new ScheduleView(_content, _config);
    _logs_view = new LogsView(_content, _config);
    SettingsView::Window settings_window;
    settings_window.run_going = [this] { return _engine_running; };
    settings_window.refresh_all = [this] { refresh_all_views(); };
    _settings_view = new SettingsView(_content, _config, std::move(settings_window));
    RestoreView::Window restore_window;
    restore_window.run_going = [this] { return _engine_running; };
    restore_window.back = [this] { navigate("sets"); };
    restore_window.restore = [this](const std::string& set_id, RestoreOptions options) {
        show_view("run");
        _run_view->start_restore(set_id, std::move(options));
    };
    _restore_view = new RestoreView(_content, _config, std::move(restore_window));
    // The restore page is outside NAV_ITEMS() and is not refreshed by set_engine_running(), so it
    // learns of a run's start and end through the signal.
    connect(this, &App::engine_running_changed, _restore_view,
            [this] { _restore_view->run_going_changed(); });
    _views = {{"sets", _sets_view}, {"run", _run_view},           {"schedule", _schedule_view},
              {"logs", _logs_view}, {"settings", _settings_view}, {"restore", _restore_view}};
    for (const NavItem& item : NAV_ITEMS()) {
        View* page = _views.at(item.key);
        stack->addWidget(page);
        // Hidden at once, so that show_view() alone decides which page is seen.
        page->hide();
    }
    // Reached from a set's card, not from the sidebar.
    stack->addWidget(_restore_view);
    _restore_view->hide();
}

// Styles every button anew, which also takes the highlight off the page that was left. While the
// restore page is shown no button matches _current_view and none is highlighted.
void App::_style_nav_buttons() {
    for (auto& [key, button] : _nav_buttons) {
        const bool selected = key == _current_view;
        button->setStyleSheet(
            QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                           " border-radius: 8px; text-align: left; padding-left: 6px;"
                           " font-size: 13px; }"
                           "QPushButton:hover { background-color: %3; }")
                .arg(selected ? css(colours::NAV_HIGHLIGHT) : QStringLiteral("transparent"),
                     css(colours::TEXT), css(colours::NAV_HOVER)));
        button->setProperty("selected", selected);
    }
}

// Null for a key without a button, "restore" included.
QPushButton* App::nav_button(const std::string& key) const {
    auto it = _nav_buttons.find(key);
    return it == _nav_buttons.end() ? nullptr : it->second;
}

// Null for a key without a page, so the result has to be tested before use.
View* App::view(const std::string& key) const {
    auto it = _views.find(key);
    return it == _views.end() ? nullptr : it->second;
}

// Switches pages without asking the one that is left. An unknown key changes nothing.
// _current_view is set before the buttons are styled, because the highlight is chosen from it, and
// on_show() comes last, when the page is current and visible. A call for the page already shown
// hides and shows it again, so its on_show() runs once more.
void App::show_view(const std::string& key) {
    auto it = _views.find(key);
    if (it == _views.end()) {
        return;
    }
    if (View* shown = view(_current_view)) {
        shown->hide();
    }
    _current_view = key;
    _style_nav_buttons();
    // The cast holds because _build_views() gave _content a QStackedLayout.
    auto* stack = static_cast<QStackedLayout*>(_content->layout());
    stack->setCurrentWidget(it->second);
    it->second->show();
    it->second->on_show();
}

// Asks the current page through may_leave() before it switches. A refusal is not reported, so a
// caller with more to do must compare _current_view afterwards, as navigate_to_restore() does.
// Going to the page already shown asks nothing.
void App::navigate(const std::string& key) {
    if (key != _current_view) {
        if (View* shown = view(_current_view); shown != nullptr && !shown->may_leave()) {
            return;
        }
    }
    show_view(key);
}

// Shows the run page without asking may_leave(), so an open page cannot hold up a run that the
// scheduler or the queue starts.
void App::navigate_to_run(const std::string& set_id, BackupMode mode, bool honour_quit) {
    show_view("run");
    _run_view->start_backup(set_id, mode, honour_quit);
}

void App::navigate_to_restore(const std::string& set_id) {
    navigate("restore");
    if (_current_view == "restore") {
        _restore_view->open_set(set_id);
    }
}

// Returns true only when the run was handed to the run page at once. During a run the set is
// queued, unless it waits already, is the one running or no longer exists. With A running and B
// queued, another request for A or B adds nothing, while one for C makes the queue B, C. The run
// page is shown in each case.
bool App::start_or_queue(const std::string& set_id, BackupMode mode, bool honour_quit) {
    if (!_engine_running) {
        navigate_to_run(set_id, mode, honour_quit);
        return true;
    }
    const bool waiting = std::any_of(_queued.begin(), _queued.end(),
                                     [&](const QueuedRun& run) { return run.set_id == set_id; });
    if (!waiting && set_id != _run_view->running_set_id() && _config.get_set_by_id(set_id)) {
        _queued.push_back({set_id, mode, honour_quit});
    }
    show_view("run");
    _show_queue();
    // Has to follow _show_queue(), which has just cleared the note because the queue is empty. If
    // other sets wait, their note stays instead.
    if (_queued.empty() && set_id == _run_view->running_set_id()) {
        // A second click on the shortcut of the set that runs: it is not run twice, and says so.
        if (const auto set = _config.get_set_by_id(set_id)) {
            _run_view->set_queue_note(QStringLiteral("'%1' is running already.")
                                          .arg(QString::fromStdString(set->name).left(200)));
        }
    }
    return false;
}

// A snapshot in starting order. A run is taken off the queue before it is started, so it is no
// longer listed by then.
std::vector<std::string> App::queued_sets() const {
    std::vector<std::string> ids;
    for (const QueuedRun& run : _queued) {
        ids.push_back(run.set_id);
    }
    return ids;
}

// Builds the note from the queue as it is now, and an empty queue clears it. Names are looked up
// each time, so a renamed set shows its new name and a deleted one drops out. With B and C waiting
// behind A it reads: Queued: 'B', 'C' will run in turn when 'A' ends.
void App::_show_queue() {
    QStringList names;
    for (const QueuedRun& run : _queued) {
        if (const auto set = _config.get_set_by_id(run.set_id)) {
            names << QStringLiteral("'%1'").arg(QString::fromStdString(set->name).left(200));
        }
    }
    QString note;
    if (!names.isEmpty()) {
        const auto running = _config.get_set_by_id(_run_view->running_set_id());
        const QString current =
            running ? QString::fromStdString(running->name).left(200) : QStringLiteral("this run");
        // All three values go into one arg() call: in chained calls, a "%2" inside a set's name
        // would be taken for a place to fill.
        note = QStringLiteral("Queued: %1 will run %2when '%3' ends.")
                   .arg(names.join(QStringLiteral(", ")),
                        names.size() == 1 ? QString() : QStringLiteral("in turn "), current);
    }
    _run_view->set_queue_note(note);
}

// Takes runs from the front until one is going. A deleted set, or a start that leaves
// _engine_running false, lets the loop try the next. This counts on the run page setting the flag
// before navigate_to_run() returns; otherwise the next run would be started on top of it. If
// another run began before this deferred call, the queue is left as it is.
void App::_start_next_queued() {
    while (!_queued.empty() && !_engine_running) {
        // A copy, since pop_front() destroys the element.
        const QueuedRun next = _queued.front();
        _queued.pop_front();
        const auto set = _config.get_set_by_id(next.set_id);
        if (!set) {
            continue;  // deleted while it waited
        }
        if (set->background_run) {
            conceal();
        }
        navigate_to_run(next.set_id, next.mode, next.honour_quit);
    }
    _show_queue();
}

// A notifier set on the window goes before the tray; with neither the result is null. The cast
// gives both branches one type, and a null tray stays null.
Notifier* App::_active_notifier() const {
    return _notifier != nullptr ? _notifier : static_cast<Notifier*>(_tray);
}

// Ends in _run_page_free() whatever the outcome, so a failed run does not stop the ones that wait
// behind it.
void App::run_ended(const RunEnd& end) {
    // A run the user watched needs no word; one that ended out of sight and went wrong does.
    const bool unseen = !isVisible() || isMinimized();
    Notifier* notifier = _active_notifier();
    if (unseen && end.outcome != RunVerdict::completed && notifier != nullptr) {
        const QString name = QString::fromStdString(end.set_name).left(200);
        QString title;
        QString text;
        if (end.outcome == RunVerdict::failed) {
            title = QStringLiteral("Backup failed: %1").arg(name);
            text = QString::fromStdString(end.message).left(300);
        } else {
            // Verdicts other than completed and failed end up here.
            title = QStringLiteral("Backup completed with errors: %1").arg(name);
            text = end.errors == 1
                       ? QStringLiteral("1 file could not be backed up.")
                       : QStringLiteral("%1 files could not be backed up.").arg(end.errors);
        }
        text += QStringLiteral("\nClick to see the result.");
        // The click may come when the window is gone; the guarded pointer is null then and nothing
        // happens.
        QPointer<App> window = this;
        notifier->notify(title, text, [window] {
            if (window) {
                window->bring_to_front();
                window->show_view("run");
            }
        });
    }
    _run_page_free();
}

void App::_run_page_free() {
    // The start is deferred, and something else may begin before it happens, so
    // _start_next_queued() tests the queue and the flag again.
    if (!_queued.empty()) {
        // After the run view has finished with the run, verify or restore that ended.
        QTimer::singleShot(0, this, [this] { _start_next_queued(); });
    } else {
        _show_queue();  // nothing waits: no word of a run that has ended
    }
}

// Unlike start_or_queue(), keeps nothing for later, and starts nothing for a set that no longer
// exists. Otherwise background_run decides whether the window gets out of the way or comes to the
// front, before the run page is shown.
void App::on_scheduler_trigger(const std::string& set_id, bool scheduled) {
    const auto set = _config.get_set_by_id(set_id);
    if (_engine_running) {
        // The trigger is dropped, not queued; the log keeps a trace so that a user who finds a
        // backup missing can see why.
        if (set && scheduled) {
            append_run_entry(_config.get_settings().log_file_path, set->name,
                             "Scheduled run skipped: another backup was running");
        }
        return;
    }
    if (!set) {
        return;
    }
    if (set->background_run) {
        conceal();
    } else {
        bring_to_front();
    }
    // honour_quit is false here, while a start from a set's card passes true. The mode is the one
    // stored with the set.
    navigate_to_run(set_id, run_mode(set->mode), false);
}

void App::bring_to_front() {
    if (isMinimized()) {
        // Clears the minimised bit only, so a window that was maximised comes back maximised.
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
}

// Hides the window only while a tray icon is there to bring it back; otherwise it is minimised,
// which leaves the user a way to reach it.
void App::conceal() {
    if (_tray != nullptr && _tray->shown()) {
        hide();
    } else {
        showMinimized();
    }
}

// The flag changes first, because the pages' run_going hooks read it, and both the refresh and the
// receivers of the signal may ask.
void App::set_engine_running(bool running) {
    _engine_running = running;
    if (_sets_view) {
        _sets_view->refresh();
    }
    _running_indicator->setVisible(running);
    emit engine_running_changed(running);
}

// Serves changes reported by the store as well as the settings page's refresh_all hook.
void App::refresh_all_views() {
    for (const NavItem& item : NAV_ITEMS()) {
        _views.at(item.key)->refresh();
    }
}

// The label is chosen at this call, by the same test that conceal() makes at each use. A tray
// whose icon appears or goes later needs another call for the label to follow.
void App::set_tray(TrayManager* tray) {
    _tray = tray;
    _hide_button->setText(tray != nullptr && tray->shown() ? QStringLiteral("&Hide to Tray")
                                                           : QStringLiteral("&Minimize"));
}

void App::update_tray_status(const std::string& text) {
    if (_tray) {
        _tray->set_title(text);
    }
}

void App::set_scheduler(SchedulerManager* scheduler) {
    _scheduler = scheduler;
    for (const NavItem& item : NAV_ITEMS()) {
        _views.at(item.key)->set_scheduler(scheduler);
    }
}

// True at once when no run is going. During a run the answer is preset to No, so a stray Enter
// does not cancel a backup.
bool App::confirm_quit() {
    if (!_engine_running) {
        return true;
    }
    return message_box::ask_yes_no(this, QStringLiteral("Backup Running"),
                                   QStringLiteral("A backup is running. Quit and cancel it?"),
                                   message_box::Default::no);
}

void App::request_quit() {
    if (confirm_quit()) {
        quit_app();
    }
}

// Asks nothing, as the question belongs to request_quit(); the run page's quit hook and the update
// dialog come straight here. Without a callback it does nothing.
void App::quit_app() {
    if (_quit_callback) {
        _quit_callback();
    }
}

void App::hide_to_tray() {
    if (_hide_callback) {
        _hide_callback();
    }
}

void App::closeEvent(QCloseEvent* event) {
    if (_close_callback) {
        // The quit routine destroys the window itself, after the event has been handled.
        event->ignore();
        // The callback is copied and the timer tied to qApp, not to the window, so that the window
        // can be destroyed while the callback runs.
        QTimer::singleShot(0, qApp, [callback = _close_callback] { callback(); });
        return;
    }
    QMainWindow::closeEvent(event);
}

bool App::event(QEvent* event) {
    // The focus guard looks at the window's own events only. Qt reports a window that regains
    // the focus by activation; its widgets get the focus-in events.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::WindowActivate) {
        _on_window_focus_in();
    }
    if (event->type() == QEvent::WindowActivate) {
        // Coming back to the window after trovalen-cli or another window changed the sets.
        _config.reload_if_changed();
    }
    // Passed on in any case: the steps above only watch the event and do not consume it.
    return QMainWindow::event(event);
}

void App::_on_window_focus_in() {
    if (!_engine_running) {
        return;
    }
    // The focus may still be moving while the activation is handled, so the focused widget is
    // looked at a moment later. The run can end in between, which is why the flag is tested again
    // there.
    QTimer::singleShot(1, this, [this] { _redirect_focus_from_nav(); });
}

// During a run, moves the keyboard focus from a navigation button to the content area, where a
// press of Space no longer switches the page. Focus on other widgets is left alone.
void App::_redirect_focus_from_nav() {
    if (!_engine_running) {
        return;
    }
    QWidget* focused = QApplication::focusWidget();
    if (focused == nullptr) {
        return;
    }
    for (auto& [key, button] : _nav_buttons) {
        // A child of a button counts as the button.
        if (focused == button || focused->parentWidget() == button) {
            _content->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

// The look-up runs on a worker thread, which writes its log line itself: the default log
// file whatever the settings name, since it records the program rather than a backup.
void App::_start_update_check() {
    // _update_check holds a value here, because the constructor plans this call only if it does.
    // The worker gets a copy of the source and does not touch the window; the second function
    // changes widgets and therefore belongs on the UI thread.
    run_in_background(
        this,
        [source = *_update_check] {
            UpdateCheckResult result = check_for_update_with_error(source);
            append_to_log(DEFAULT_LOG_FILE(), update_check_log_line(result));
            return result;
        },
        [this](UpdateCheckResult result) {
            // Without a version file nothing is shown, and the line in the log is the only trace
            // of the look-up.
            if (!result.version_file) {
                return;
            }
            const UpdateOffer offer = update_offer(*result.version_file);
            show_update_badge(QString::fromStdString(offer.version),
                              QString::fromStdString(offer.url),
                              QString::fromStdString(offer.notes));
        });
}

// The first offer stays: once there is a badge, or when the version is empty, the call changes
// nothing.
void App::show_update_badge(const QString& version, const QString& url, const QString& notes) {
    if (_update_badge || version.isEmpty()) {
        return;
    }
    // Kept for _open_update_dialog(), which needs them when the badge is clicked.
    _update_version = version;
    _update_url = url;
    _update_notes = notes;
    auto* badge =
        new LinkLabel(QStringLiteral("↑ Update v%1 available").arg(version), colours::UPDATE_BADGE,
                      colours::UPDATE_BADGE_HOVER, _version_label->parentWidget());
    badge->setObjectName(QStringLiteral("update_badge"));
    // The version is read from the looked-up version file; as plain text, any markup in it is
    // shown as it stands and not interpreted.
    badge->setTextFormat(Qt::PlainText);
    badge->setFont(ui_font(10));
    // The timer opens the dialog in a later turn of the event loop, after the label has finished
    // with its own mouse event.
    badge->on_click = [this] { QTimer::singleShot(0, this, [this] { _open_update_dialog(); }); };
    auto* column = static_cast<QVBoxLayout*>(_version_label->parentWidget()->layout());
    // The version label is at index 0 of its column, so the badge goes in at 0 + 1 = 1 and pushes
    // the credit down.
    column->insertWidget(column->indexOf(_version_label) + 1, badge, 0, Qt::AlignLeft);
    _update_badge = badge;
}

UpdateDialog* App::update_dialog() const {
    return _update_dialog;
}

void App::_open_update_dialog() {
    // One dialog at a time: another click on the badge raises the one that is open.
    if (_update_dialog) {
        _update_dialog->raise();
        return;
    }
    // With no source configured for the check at start, the dialog works with a default
    // UpdateSource.
    UpdateDialog::Actions actions =
        UpdateDialog::Actions::real(_update_check.value_or(UpdateSource{}));
    actions.run_going = [this] { return _engine_running; };
    // Stays empty when the window has no quit callback, instead of handing over a function that
    // would do nothing.
    std::function<void()> on_quit;
    if (_quit_callback) {
        on_quit = [this] { quit_app(); };
    }
    _update_dialog = new UpdateDialog(this, _update_version, _update_url, _update_notes,
                                      std::move(on_quit), std::move(actions));
    // Qt ends the connection when the dialog is destroyed, so the signal cannot reach a dialog
    // that is gone.
    connect(this, &App::engine_running_changed, _update_dialog,
            &UpdateDialog::on_run_state_changed);
}

}  // namespace trovalen::ui
