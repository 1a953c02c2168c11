#include "ui/views/sets_view.h"

#include <QEnterEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/common/date_time.h"
#include "core/shortcut/shortcut.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"
#include "ui/style/icon_factory.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/set_rows.h"
#include "ui/widgets/switch_widget.h"

namespace trovalen::ui {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr std::size_t SOURCES_MAX = 80;
constexpr std::size_t SOURCES_KEPT = 77;

template <class Range, class Format>
std::string join(const Range& items, const std::string& separator, Format format) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += separator;
        }
        out += format(item);
    }
    return out;
}

SetsView::FolderOpener& folder_opener() {
    static SetsView::FolderOpener opener;
    return opener;
}

// A path text on a card: with a click action it shows a hand pointer and turns blue under the
// pointer; without one it is a plain grey label.
class PathLabel : public ElidedLabel {
public:
    PathLabel(const QString& text, std::function<void()> on_click)
        : ElidedLabel(text, Qt::ElideMiddle), _on_click(std::move(on_click)) {
        if (_on_click) {
            setCursor(Qt::PointingHandCursor);
        }
        keep_styled(this, [this] { return _style(); });
    }

    bool clickable() const { return static_cast<bool>(_on_click); }
    bool hovered() const { return _hovered; }

protected:
    void enterEvent(QEnterEvent* event) override {
        ElidedLabel::enterEvent(event);
        if (_on_click) {
            _hovered = true;
            setStyleSheet(_style());
        }
    }
    void leaveEvent(QEvent* event) override {
        ElidedLabel::leaveEvent(event);
        _hovered = false;
        setStyleSheet(_style());
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        ElidedLabel::mouseReleaseEvent(event);
        if (_on_click && event->button() == Qt::LeftButton && rect().contains(event->pos())) {
            _on_click();
        }
    }

private:
    QString _style() const {
        return text_colour_style(_hovered ? colours::LINK_BLUE : colours::PATH_GREY);
    }

    std::function<void()> _on_click;
    bool _hovered = false;
};

// The buttons of a card: the set's own actions (the switch, Edit, Alias, Duplicate), then the
// run buttons and Delete at the far right. Where one line does not fit, the run buttons and
// Delete go to a second line, Delete still at the right, so no button is ever out of reach.
class CardButtons : public QWidget {
public:
    CardButtons() {
        _lines = new QBoxLayout(QBoxLayout::LeftToRight, this);
        _lines->setContentsMargins(0, 0, 0, 0);
        _lines->setSpacing(SPACING);
        // The row decides its own smallest width (that of the longer line), not the layout.
        _lines->setSizeConstraint(QLayout::SetNoConstraint);
        own = new QHBoxLayout;
        own->setSpacing(SPACING);
        run = new QHBoxLayout;
        run->setSpacing(SPACING);
        _lines->addLayout(own);
        _lines->addLayout(run, 1);
    }

    QHBoxLayout* own;
    QHBoxLayout* run;

    QSize minimumSizeHint() const override {
        const int width = std::max(own->minimumSize().width(), run->minimumSize().width());
        return {width, _height()};
    }
    QSize sizeHint() const override { return {_one_line(), _height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        const auto direction =
            width() >= _one_line() ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        if (direction != _lines->direction()) {
            _lines->setDirection(direction);
            // The card's height follows, once the layout pass that resized the row is over.
            QTimer::singleShot(0, this, [this] { updateGeometry(); });
        }
    }

private:
    int _one_line() const { return own->sizeHint().width() + SPACING + run->minimumSize().width(); }
    int _height() const {
        const int line = std::max(own->sizeHint().height(), run->sizeHint().height());
        return _lines->direction() == QBoxLayout::LeftToRight ? line : 2 * line + SPACING;
    }

    static constexpr int SPACING = 6;
    QBoxLayout* _lines;
};

QLabel* badge(const QString& text, const ColourPair& colour, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setFont(ui_font(9, true));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    keep_styled(label, [&colour] {
        return QString("color: white; background: %1; border-radius: 4px; padding: 2px 7px;")
            .arg(css(colour));
    });
    return label;
}

QPushButton* card_button(const QString& text, const char* name, QString (*style)(int)) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    keep_styled(button, [style] { return style(28); });
    return button;
}

QString sync_button_style(int height) {
    return button_style(colours::SYNC_BUTTON, colours::SYNC_BUTTON_HOVER, height);
}

const ColourPair& mode_colour(const Choice<BackupMode>& mode) {
    if (mode == BackupMode::incremental) {
        return colours::BADGE_INCREMENTAL;
    }
    return mode == BackupMode::sync ? colours::BADGE_SYNC : colours::BADGE_FULL;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Card texts

std::string last_run_text(const BackupSet& set) {
    const auto last = parse_iso(set.last_run);
    if (!last) {
        return {};
    }
    return format_local(*last, "Last run: %d %b %Y %H:%M");
}

std::string sources_text(const BackupSet& set) {
    if (set.sources.empty()) {
        return "(no sources)";
    }
    const std::string joined =
        join(set.sources, "; ", [](const std::string& source) { return source; });
    // Counted in characters, not bytes, so a path with accents is cut where it is seen.
    const QList<uint> characters = qs(joined).toUcs4();
    if (static_cast<std::size_t>(characters.size()) <= SOURCES_MAX) {
        return joined;
    }
    const QList<uint> kept = characters.first(static_cast<qsizetype>(SOURCES_KEPT));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.data()), kept.size())
               .toStdString() +
           "\u2026";
}

// ---------------------------------------------------------------------------------------------
// The view

SetsView::SetsView(QWidget* content_area, ConfigManager& config, App& app)
    : View(content_area), _config(config), _app(app) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    QHBoxLayout* header = add_page_heading(layout, "Backup Sets");
    _new_button = new QPushButton("+ &New Set");
    _new_button->setObjectName("new_set_button");
    _new_button->setCursor(Qt::PointingHandCursor);
    keep_styled(_new_button, [] { return accent_button_style(34); });
    connect(_new_button, &QPushButton::clicked, this, [this] { new_set(); });
    header->addWidget(_new_button);

    _scroll = new QScrollArea;
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet("QScrollArea { background: transparent; }");
    _list = new QWidget;
    _list->setObjectName("set_list");
    _list->setAttribute(Qt::WA_StyledBackground, false);
    _list_layout = new QVBoxLayout(_list);
    _list_layout->setContentsMargins(0, 0, 6, 0);
    _list_layout->setSpacing(10);
    _scroll->setWidget(_list);
    _scroll->viewport()->setAutoFillBackground(false);
    _list->setAutoFillBackground(false);
    layout->addWidget(_scroll, 1);

    refresh();
}

void SetsView::on_show() {
    refresh();
}

void SetsView::set_scheduler(SchedulerManager* scheduler) {
    _scheduler = scheduler;
}

void SetsView::set_buttons_enabled(bool enabled) {
    _buttons_enabled = enabled;
    _new_button->setEnabled(enabled);
    refresh();
}

void SetsView::set_folder_opener(FolderOpener opener) {
    folder_opener() = std::move(opener);
}

QWidget* SetsView::card(const std::string& set_id) const {
    return set_widget(_list, set_id);
}

void SetsView::refresh() {
    discard_widgets(_list_layout);

    const bool enabled = _buttons_enabled && !_app.engine_running();
    _new_button->setEnabled(enabled);
    const std::vector<BackupSet> sets = _config.get_sets();
    if (sets.empty()) {
        _list_layout->addSpacing(60);
        auto* empty = new QLabel(EMPTY_TEXT);
        empty->setObjectName("empty_label");
        empty->setAlignment(Qt::AlignCenter);
        empty->setFont(ui_font(13));
        keep_text_colour(empty, colours::TEXT_GREY);
        _list_layout->addWidget(empty);
        _list_layout->addStretch(1);
        return;
    }
    for (const BackupSet& set : sets) {
        _list_layout->addWidget(_build_card(set, enabled));
    }
    _list_layout->addStretch(1);
}

QWidget* SetsView::_build_card(const BackupSet& set, bool enabled) {
    auto* card = new QFrame;
    card->setObjectName("set_card");
    tag_with_set(card, set.id);
    keep_styled(card, [] { return card_style("set_card"); });
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(16, 12, 16, 12);
    rows->setSpacing(5);
    const std::string id = set.id;

    // 1. Name and badges.
    auto* title_row = new QHBoxLayout;
    auto* title = new ElidedLabel(qs(set.name), Qt::ElideRight);
    title->setObjectName("title_label");
    title->setFont(ui_font(15, true));
    title_row->addWidget(title, 1);
    // The run view comes after this view; until it exists no run goes.
    const RunView* run_view = _app.run_view();
    if (run_view != nullptr && !set.id.empty() && set.id == run_view->running_set_id()) {
        auto* running = new QLabel("\u25CF Running");
        running->setObjectName("running_label");
        running->setFont(ui_font(10, true));
        running->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        keep_text_colour(running, colours::RUNNING_GREEN);
        title_row->addWidget(running);
    }
    // The mode as stored, an unknown one included: the badge shows what the file says.
    std::string mode_text = set.mode.text();
    std::transform(mode_text.begin(), mode_text.end(), mode_text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    title_row->addWidget(badge(qs(mode_text), mode_colour(set.mode), "mode_badge"));
    if (set.active) {
        title_row->addWidget(badge("ACTIVE", colours::BADGE_ACTIVE, "active_badge"));
    }
    if (set.background_run) {
        title_row->addWidget(badge("SILENT", colours::BADGE_SILENT, "silent_badge"));
    }
    rows->addLayout(title_row);

    // 2. and 3. The paths, which open with a click even while a run goes.
    std::function<void()> open_sources;
    if (!set.sources.empty()) {
        open_sources = [sources = set.sources] {
            for (const auto& source : sources) {
                open_folder(source);
            }
        };
    }
    auto* sources = new PathLabel(qs("Sources: " + sources_text(set)), open_sources);
    sources->setObjectName("sources_label");
    rows->addWidget(sources);
    std::function<void()> open_destination;
    if (!set.destination.empty()) {
        open_destination = [destination = set.destination] { open_folder(destination); };
    }
    auto* destination = new PathLabel(
        qs("Destination: " + (set.destination.empty() ? "(no destination)" : set.destination)),
        open_destination);
    destination->setObjectName("destination_label");
    rows->addWidget(destination);

    // 4. Schedule and last run.
    auto* schedule_row = new QHBoxLayout;
    // A set whose Active switch is off never runs by itself: no next run is promised for it.
    auto* schedule = new ElidedLabel(qs(set.active ? schedule_line(set) : schedule_summary(set)),
                                     Qt::ElideRight);
    schedule->setObjectName("schedule_label");
    keep_text_colour(schedule, colours::TEXT_GREY);
    schedule_row->addWidget(schedule, 1);
    const std::string last = last_run_text(set);
    if (!last.empty()) {
        auto* last_label = new QLabel(qs(last));
        last_label->setObjectName("last_run_label");
        last_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        keep_text_colour(last_label, colours::TEXT_GREY);
        schedule_row->addWidget(last_label);
    }
    rows->addLayout(schedule_row);

    // 5. Buttons, below a thin rule.
    rows->addWidget(make_rule());
    auto* buttons = new CardButtons;
    buttons->setObjectName("card_buttons");
    auto* active = new SwitchWidget("Active");
    active->setObjectName("active_switch");
    active->setToolTip(
        "Run this set by itself: once at every program start, or on its schedule "
        "when the schedule is on");
    active->setChecked(set.active);
    connect(active, &SwitchWidget::toggled, this, [this, id](bool on) { toggle_active(id, on); });
    buttons->own->addWidget(active);
    buttons->own->addSpacing(8);

    auto* edit = card_button("Edit", "edit_button", secondary_button_style);
    connect(edit, &QPushButton::clicked, this, [this, id] { edit_set(id); });
    auto* alias = card_button("Alias", "alias_button", secondary_button_style);
    alias->setToolTip("Create a desktop shortcut that starts Trovalen and runs this set");
    connect(alias, &QPushButton::clicked, this,
            [this, id, name = set.name] { create_shortcut(id, name); });
    auto* duplicate = card_button("Duplicate", "duplicate_button", secondary_button_style);
    connect(duplicate, &QPushButton::clicked, this, [this, id] { duplicate_set(id); });
    std::vector<QWidget*> controls = {active, edit, alias, duplicate};
    buttons->own->addWidget(edit);
    buttons->own->addWidget(alias);
    buttons->own->addWidget(duplicate);
    // On a line of their own the set's buttons stay together at the left.
    buttons->own->addStretch(1);

    auto run = [this, id](BackupMode mode) {
        return [this, id, mode] { _app.navigate_to_run(id, mode, true); };
    };
    if (set.mode == BackupMode::sync) {
        auto* sync = card_button("\u25B6 Sync", "run_sync_button", sync_button_style);
        connect(sync, &QPushButton::clicked, this, run(BackupMode::sync));
        buttons->run->addWidget(sync);
        controls.push_back(sync);
    } else {
        auto* full = card_button("\u25B6 Full", "run_full_button", accent_button_style);
        auto* incremental =
            card_button("\u25B6 Incremental", "run_incremental_button", accent_button_style);
        connect(full, &QPushButton::clicked, this, run(BackupMode::full));
        connect(incremental, &QPushButton::clicked, this, run(BackupMode::incremental));
        buttons->run->addWidget(full);
        buttons->run->addWidget(incremental);
        controls.push_back(full);
        controls.push_back(incremental);
    }
    buttons->run->addStretch(1);
    auto* remove = card_button("Delete", "delete_button", danger_button_style);
    connect(remove, &QPushButton::clicked, this, [this, id] { delete_set(id); });
    buttons->run->addWidget(remove);
    controls.push_back(remove);
    for (QWidget* control : controls) {
        control->setEnabled(enabled);
    }
    rows->addWidget(buttons);
    return card;
}

// ---------------------------------------------------------------------------------------------
// Actions

void SetsView::_open_editor(std::optional<BackupSet> existing) {
    _editor = new SetEditDialog(
        this, _config, [this](const BackupSet& set) { on_saved(set); }, std::move(existing),
        _scheduler);
}

void SetsView::new_set() {
    _open_editor(std::nullopt);
}

void SetsView::edit_set(const std::string& set_id) {
    if (auto set = _config.get_set_by_id(set_id)) {
        _open_editor(std::move(set));
    }
}

void SetsView::on_saved(const BackupSet& set) {
    // The editor computes a next run only for a switched-on schedule, and only with a scheduler.
    store_edited_set(_config, set, set.enabled && _scheduler != nullptr);
    refresh();
}

void SetsView::delete_set(const std::string& set_id) {
    const auto set = _config.get_set_by_id(set_id);
    const std::string name = set ? set->name : set_id;
    if (message_box::ask_yes_no(nullptr, "Delete Set",
                                qs("Delete '" + name + "'?\nThis cannot be undone."),
                                message_box::Default::no)) {
        _config.delete_set(set_id);
        refresh();
    }
}

void SetsView::duplicate_set(const std::string& set_id) {
    auto set = _config.get_set_by_id(set_id);
    if (!set) {
        return;
    }
    // The record holds its lists by value, so the copy owns its own sources and schedule.
    BackupSet copy = *set;
    copy.id = new_uuid4();
    copy.name = set->name + " " + format_local(local_now(), "%Y-%m-%d %H:%M");
    copy.active = false;
    copy.enabled = false;
    _config.add_set(copy);
    refresh();
}

void SetsView::toggle_active(const std::string& set_id, bool active) {
    // One store operation on the one field, so a next run the scheduler writes meanwhile stays.
    _config.modify_set(set_id, [active](BackupSet& set) { set.active = active; });
    refresh();
}

void SetsView::create_shortcut(const std::string& set_id, const std::string& set_name) {
    ShortcutOptions options;
    options.icon = get_icon_path().value_or("");
    std::string made;
    try {
        made = create_set_shortcut(set_name, set_id, options);
    } catch (const std::exception& error) {
        message_box::error(nullptr, "Shortcut Failed",
                           qs(std::string("Could not create desktop shortcut:\n") + error.what()));
        return;
    }
    // Said, with where it lies: a shortcut made in silence looks like a button that did nothing.
    message_box::info(nullptr, "Shortcut Created",
                      qs("Desktop shortcut created:\n" + platform::normalize_path(made)));
}

void SetsView::open_folder(const std::string& path) {
    if (folder_opener()) {
        folder_opener()(path);
        return;
    }
    // Failures are silent: the file manager reports what it cannot open.
    (void)platform::open_with_default_app(platform::normalize_path(path));
}

}  // namespace trovalen::ui
