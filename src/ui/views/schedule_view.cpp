#include "ui/views/schedule_view.h"

#include <QApplication>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <memory>

#include "core/schedule/schedule_text.h"
#include "core/schedule/scheduler_manager.h"
#include "ui/qt_text.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/views/set_card.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/schedule_editor.h"
#include "ui/widgets/set_rows.h"
#include "ui/widgets/switch_widget.h"
#include "ui/widgets/virtual_column.h"

namespace trovalen::ui {

namespace {

// Also the sign by which the editor panel knows that next_run_cell found nothing to show; it then
// leaves its line empty instead of printing the dash.
constexpr const char* NO_NEXT_RUN = "\u2014";

// The table's shading: a header a step darker than the card, every other row half a step.
const ColourPair HEADER_BG{QColor(0xc4, 0xc4, 0xc4), QColor(0x3a, 0x3a, 0x3a)};
const ColourPair ROW_SHADE{QColor(0xd1, 0xd1, 0xd1), QColor(0x32, 0x32, 0x32)};

// Column widths shared by the header and the rows, so the columns line up; the name takes the
// rest.
// They fit the narrowest page there is, a window at its minimum on a screen scaled twice.
constexpr int NAME_MIN_WIDTH = 60;
constexpr int TYPE_WIDTH = 84;
constexpr int NEXT_WIDTH = 120;
constexpr int ENABLED_WIDTH = 76;
constexpr int BUTTON_WIDTH = 118;

// The editor's line under the schedule: the next run, or that there will be none.
QString next_line_text(const std::string& next) {
    if (next == NO_NEXT_RUN) {
        return {};
    }
    return next == NOT_ACTIVE_TEXT ? QString::fromUtf8(NOT_ACTIVE_TEXT)
                                   : QString::fromStdString("Next scheduled run: " + next);
}

bool same_date(const LocalDateTime& a, const LocalDateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// A width of 0 leaves the label free to stretch, as the name column needs.
QLabel* caption(const QString& text, int width = 0) {
    auto* label = new QLabel(text);
    if (width > 0) {
        label->setFixedWidth(width);
    }
    return label;
}

// top_corners rounds the row's upper corners, so the table's first row stays inside its card's
// rounded border.
QFrame* shaded_row(const char* name, const ColourPair* shade, bool top_corners = false) {
    // The callable keeps the two pointers, not what they point to, so name should be a literal and
    // shade a constant that outlives the row. In the style, the corner radii come after the
    // general 0px because a later declaration replaces an earlier one.
    auto* row = new QFrame;
    row->setObjectName(name);
    keep_styled(row, [name, shade, top_corners] {
        return QString("QFrame#%1 { background: %2; border: none; border-radius: 0px; %3}")
            .arg(name, shade == nullptr ? QString("transparent") : css(*shade),
                 top_corners ? QString("border-top-left-radius: 7px; "
                                       "border-top-right-radius: 7px; ")
                             : QString());
    });
    return row;
}

}  // namespace

std::string type_label(const std::string& type) {
    return schedule_type_label(Choice<ScheduleType>::from_text(type));
}

std::string next_run_cell(const BackupSet& set, const LocalDateTime& now) {
    // Only an active set is ever started by the scheduler or at program start: a time for any
    // other would be a promise that is never kept.
    if (!set.active) {
        return NOT_ACTIVE_TEXT;
    }
    if (!set.enabled || !set.next_run || set.next_run->empty()) {
        return NO_NEXT_RUN;
    }
    const auto next = parse_iso(set.next_run);
    if (!next) {
        return NO_NEXT_RUN;
    }
    // Microseconds, so that a clock read part way through a second still counts the minutes
    // ahead exactly.
    const std::int64_t ahead_us =
        next->seconds_since(now) * 1'000'000 + (next->microsecond - now.microsecond);
    if (ahead_us < 0) {
        return "Overdue";
    }
    if (ahead_us < std::int64_t{3600} * 1'000'000) {
        return "In " + std::to_string(ahead_us / 60'000'000) + " min";
    }
    if (same_date(*next, now)) {
        return "Today " + format_local(*next, "%H:%M");
    }
    if (same_date(*next, now.plus_days(1))) {
        return "Tomorrow " + format_local(*next, "%H:%M");
    }
    return format_local(*next, "%a %d %b  %H:%M");
}

// ---------------------------------------------------------------------------------------------
// Building

ScheduleView::ScheduleView(QWidget* content_area, ConfigManager& config)
    : View(content_area), _config(config) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    add_page_heading(layout, "Schedule");

    QVBoxLayout* column = add_page_body(layout, 14);

    auto* table_frame = new QFrame;
    table_frame->setObjectName("schedule_table");
    keep_styled(table_frame, [] { return card_style("schedule_table"); });
    auto* table_column = new QVBoxLayout(table_frame);
    table_column->setContentsMargins(1, 1, 1, 8);
    table_column->setSpacing(0);
    _table = new QWidget;
    _table_layout = new QVBoxLayout(_table);
    _table_layout->setContentsMargins(0, 0, 0, 0);
    _table_layout->setSpacing(0);
    // Only the rows in or near the viewport exist; the others are laid out by height alone.
    _rows = new VirtualColumn;
    _rows->setObjectName("schedule_rows");
    table_column->addWidget(_table);
    column->addWidget(table_frame);

    _build_editor(column);
    column->addStretch(1);

    refresh();
}

ScheduleView::~ScheduleView() {
    // The rows' column outlives the sets its rows are made from (children go after members).
    _rows->reset(0, {}, {}, 0);
    if (_rows->parent() == nullptr) {
        delete _rows;  // not in the table while there is no set
    }
}

void ScheduleView::_build_editor(QVBoxLayout* column) {
    _editor = new QFrame;
    _editor->setObjectName("schedule_editor");
    keep_styled(_editor, [] { return card_style("schedule_editor"); });
    auto* layout = new QVBoxLayout(_editor);
    layout->setContentsMargins(18, 14, 18, 16);
    layout->setSpacing(10);

    _editor_title = new ElidedLabel("Edit Schedule");
    _editor_title->setObjectName("editor_title");
    _editor_title->setFont(ui_font(15, true));
    layout->addWidget(_editor_title);

    _schedule = new ScheduleEditor("Schedule type:", 12);
    _schedule->layout()->setSpacing(10);
    layout->addWidget(_schedule);

    _next_line = new QLabel;
    _next_line->setObjectName("next_run_line");
    _next_line->setFont(ui_font(10));
    keep_text_colour(_next_line, colours::TEXT_GREY);
    layout->addWidget(_next_line);

    _save_button = new QPushButton("&Save Schedule");
    _save_button->setObjectName("save_schedule_button");
    _save_button->setCursor(Qt::PointingHandCursor);
    keep_styled(_save_button, [] { return accent_button_style(32); });
    connect(_save_button, &QPushButton::clicked, this, [this] { save_schedule(); });
    layout->addWidget(_save_button, 0, Qt::AlignLeft);

    _editor->hide();
    column->addWidget(_editor);
}

QWidget* ScheduleView::row(const std::string& set_id) const {
    const auto it = _index.find(set_id);
    return it == _index.end() ? nullptr : _rows->row_widget(it->second);
}

void ScheduleView::_build_table() {
    // The rows' column stays; everything around it is made again.
    _table_layout->removeWidget(_rows);
    discard_widgets(_table_layout);
    _index.clear();
    _sets.clear();

    QFrame* header = shaded_row("schedule_header", &HEADER_BG, true);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(14, 8, 14, 8);
    const std::array<std::pair<const char*, int>, 4> captions = {{{"Set Name", 0},
                                                                  {"Type", TYPE_WIDTH},
                                                                  {"Next Run", NEXT_WIDTH},
                                                                  {"Enabled", ENABLED_WIDTH}}};
    for (const auto& [text, width] : captions) {
        QLabel* label = caption(text, width);
        label->setFont(ui_font(11, true));
        header_row->addWidget(label, width == 0 ? 1 : 0);
    }
    // Stands where the rows have their button, so the columns above line up with theirs.
    auto* button_column = new QWidget;
    button_column->setFixedWidth(BUTTON_WIDTH);
    header_row->addWidget(button_column);
    _table_layout->addWidget(header);

    const std::vector<BackupSet> sets = _config.get_sets();
    if (sets.empty()) {
        auto* empty = new QLabel(NO_SETS_TEXT);
        empty->setObjectName("empty_label");
        empty->setContentsMargins(14, 14, 14, 8);
        keep_text_colour(empty, colours::TEXT_GREY);
        _table_layout->addWidget(empty);
        _rows->reset(0, {}, {}, 0);
        _rows->hide();
        return;
    }
    _sets = sets;
    for (std::size_t i = 0; i < _sets.size(); ++i) {
        _index.emplace(_sets[i].id, static_cast<int>(i));
    }
    // Rows of fixed-size controls, their texts on one line, except that a set that is not
    // active says so on two: two heights, measured once each.
    const auto height_of = [this](bool active) {
        BackupSet sample = BackupSet::make_new();
        sample.active = active;
        std::unique_ptr<QWidget> row(_build_row(sample, 0));
        row->ensurePolished();
        return row->sizeHint().height();
    };
    const int active_height = height_of(true);
    const int inactive_height = height_of(false);
    _table_layout->addWidget(_rows);
    _rows->show();
    _rows->reset(
        static_cast<int>(_sets.size()),
        [this](int index) { return _build_row(_sets[static_cast<std::size_t>(index)], index); },
        [this, active_height, inactive_height](int index, int) {
            return _sets[static_cast<std::size_t>(index)].active ? active_height : inactive_height;
        },
        0);
    auto* separator = make_rule();
    separator->setObjectName("table_separator");
    _table_layout->addWidget(separator);
}

QWidget* ScheduleView::_build_row(const BackupSet& set, int index) {
    QFrame* row = shaded_row("schedule_row", index % 2 == 1 ? &ROW_SHADE : nullptr);
    auto* cells = new QHBoxLayout(row);
    cells->setContentsMargins(14, 6, 14, 6);

    // Elided, with the whole name as its tooltip: a long name never pushes the columns beside
    // it out of the row.
    const QString shown_name = capped_text(set.name);
    auto* name = new ElidedLabel(shown_name);
    // A copy's date stays in view, as on its card.
    name->set_kept_suffix(duplicate_suffix_length(shown_name));
    name->setObjectName("name_label");
    name->setFont(ui_font(11, true));
    name->setMinimumWidth(NAME_MIN_WIDTH);
    cells->addWidget(name, 1);
    QLabel* type = caption(qs(type_label(set.schedule.type.text())), TYPE_WIDTH);
    type->setObjectName("type_label");
    cells->addWidget(type);
    QLabel* next = caption(qs(next_run_cell(set, _now())), NEXT_WIDTH);
    next->setObjectName("next_label");
    // "Not active — will not run by itself" is longer than a time: it takes two lines.
    next->setWordWrap(true);
    cells->addWidget(next);

    auto* holder = new QWidget;
    holder->setFixedWidth(ENABLED_WIDTH);
    auto* holder_layout = new QHBoxLayout(holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    auto* toggle = new SwitchWidget;
    toggle->setObjectName("enabled_switch");
    toggle->setChecked(set.enabled);
    const std::string id = set.id;
    connect(toggle, &SwitchWidget::clicked, this, [this, id] { toggle_enabled(id); });
    holder_layout->addWidget(toggle);
    holder_layout->addStretch(1);
    cells->addWidget(holder);

    auto* edit = new QPushButton("Edit Schedule");
    edit->setObjectName("edit_schedule_button");
    edit->setCursor(Qt::PointingHandCursor);
    edit->setFixedWidth(BUTTON_WIDTH);
    keep_styled(edit, [] { return secondary_button_style(28); });
    connect(edit, &QPushButton::clicked, this, [this, id] { select_set(id); });
    cells->addWidget(edit);
    return row;
}

// ---------------------------------------------------------------------------------------------
// Refreshing and the editor

LocalDateTime ScheduleView::_now() const {
    // _clock, when set, replaces the real time, so the relative texts can be worked out for a
    // chosen moment.
    return _clock ? _clock() : local_now();
}

void ScheduleView::refresh() {
    _build_table();
    if (!_selected_id) {
        return;
    }
    const auto set = _config.get_set_by_id(*_selected_id);
    if (!set) {
        // A panel for a set that is gone could only save into nothing.
        _selected_id.reset();
        _loaded_schedule.reset();
        _editor->hide();
        return;
    }
    if (_editor->isHidden()) {
        return;
    }
    if (_loaded_schedule != set->schedule) {
        // The set editor or an import changed the schedule: what the panel holds is older.
        _populate_editor(*set);
        return;
    }
    // Same schedule: the user's unsaved choices stay; name and next run may have moved on.
    _editor_title->setText("Schedule for: " + capped_text(set->name));
    const std::string next = next_run_cell(*set, _now());
    _next_line->setText(next_line_text(next));
}

void ScheduleView::select_set(const std::string& set_id) {
    _selected_id = set_id;
    const auto set = _config.get_set_by_id(set_id);
    if (!set) {
        return;
    }
    // Filled before it is shown. Calling refresh would not do, as that passes over a hidden panel.
    _populate_editor(*set);
    _editor->show();
}

void ScheduleView::_populate_editor(const BackupSet& set) {
    const Schedule& schedule = set.schedule;
    _loaded_schedule = schedule;
    _editor_title->setText("Schedule for: " + capped_text(set.name));
    // A time the menus cannot show starts again from the default rather than keep the menus of
    // the set loaded before, which a save would then store for this one.
    _schedule->load(schedule, ScheduleEditor::UnshownHour::default_time);

    const std::string next = next_run_cell(set, _now());
    _next_line->setText(next_line_text(next));
}

// ---------------------------------------------------------------------------------------------
// Actions

void ScheduleView::toggle_enabled(const std::string& set_id) {
    auto set = _config.get_set_by_id(set_id);
    if (!set) {
        refresh();
        return;
    }
    const bool enabled = !set->enabled;
    if (enabled) {
        // A schedule that can never come due would otherwise sit switched on, showing nothing.
        if (const auto problem = schedule_problem(set->schedule)) {
            message_box::warning(this, problem->first, problem->second);
            refresh();
            return;
        }
    }
    // Only the switch (and, switched on, the next run it brings) in one store operation: a
    // last run trovalen-cli recorded or a next run the scheduler wrote meanwhile stays.
    std::optional<std::string> next_run;
    const bool computed = enabled && _scheduler != nullptr;
    if (computed) {
        set->enabled = true;
        write_next_run(*set, _scheduler->now());
        next_run = set->next_run;
    }
    // A failed save has shown its box through the store's reporter.
    (void)_config.modify_set(set_id, [enabled, computed, &next_run](BackupSet& stored) {
        stored.enabled = enabled;
        if (computed) {
            stored.next_run = next_run;
        }
    });
    refresh();
}

void ScheduleView::save_schedule() {
    if (!_selected_id) {
        return;
    }
    auto set = _config.get_set_by_id(*_selected_id);
    if (!set) {
        refresh();
        return;
    }
    const Schedule schedule = _schedule->schedule();
    if (const auto problem = schedule_problem(schedule)) {
        message_box::warning(this, problem->first, problem->second);
        return;
    }

    // The schedule and the next run it gives, nothing else: the editor never changes the
    // switch, and a last run recorded since the table was read stays.
    set->schedule = schedule;
    const bool computed = _scheduler != nullptr;
    if (computed) {
        write_next_run(*set, _scheduler->now());
    }
    // A failed save has shown its box through the store's reporter.
    (void)_config.modify_set(set->id, [&set, computed](BackupSet& stored) {
        stored.schedule = set->schedule;
        if (computed) {
            stored.next_run = set->next_run;
        }
    });
    _loaded_schedule.reset();  // the refresh loads the panel again from the store
    refresh();
}

}  // namespace trovalen::ui
