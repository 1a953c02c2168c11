#include "ui/views/set_card.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>

#include "core/common/date_time.h"
#include "core/schedule/schedule_text.h"
#include "ui/style/theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/switch_widget.h"

namespace trovalen::ui {

namespace {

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

QString sync_button_style(int height) {
    return button_style(colours::SYNC_BUTTON, colours::SYNC_BUTTON_HOVER, height);
}

QString look_style(SetCard::Look look, int height) {
    switch (look) {
        case SetCard::Look::accent:
            return accent_button_style(height);
        case SetCard::Look::sync:
            return sync_button_style(height);
        case SetCard::Look::danger:
            return danger_button_style(height);
        case SetCard::Look::secondary:
            break;
    }
    return secondary_button_style(height);
}

const ColourPair& mode_colour(const Choice<BackupMode>& mode) {
    if (mode == BackupMode::incremental) {
        return colours::BADGE_INCREMENTAL;
    }
    return mode == BackupMode::sync ? colours::BADGE_SYNC : colours::BADGE_FULL;
}

const ColourPair& outcome_colour(const BackupSet& set) {
    if (!set.last_result) {
        return colours::TEXT_GREY;
    }
    if (set.last_result->outcome == RunVerdict::failed) {
        return colours::FAILURE_TEXT;
    }
    if (set.last_result->outcome == RunVerdict::with_errors) {
        return colours::WARNING_TEXT;
    }
    return set.last_result->outcome == RunVerdict::completed ? colours::SUCCESS_TEXT
                                                             : colours::TEXT_GREY;
}

}  // namespace

// The buttons of a card: the set's own actions (the switch, Edit, Alias, Duplicate), then the
// run buttons and Delete at the far right. Where one line does not fit, the run buttons and
// Delete go to a second line, Delete still at the right, so no button is ever out of reach.
class CardButtons : public QWidget {
    // Qt asks a widget's layout, not the widget, for its height at a width: the row's lines
    // answer with the row's own rule.
    class Lines : public QBoxLayout {
    public:
        explicit Lines(CardButtons* row) : QBoxLayout(QBoxLayout::LeftToRight, row), _row(row) {}
        bool hasHeightForWidth() const override { return true; }
        int heightForWidth(int width) const override { return _row->heightForWidth(width); }

    private:
        CardButtons* _row;
    };

public:
    CardButtons() {
        _lines = new Lines(this);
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
        return {width, _height(_lines->direction() == QBoxLayout::LeftToRight)};
    }
    QSize sizeHint() const override {
        return {_one_line(), _height(_lines->direction() == QBoxLayout::LeftToRight)};
    }
    // The page lays cards out before it makes them: the height at a width is known without
    // resizing the row.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _height(width >= _one_line()); }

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
    int _height(bool one_line) const {
        const int line = std::max(own->sizeHint().height(), run->sizeHint().height());
        return one_line ? line : 2 * line + SPACING;
    }

    static constexpr int SPACING = 6;
    QBoxLayout* _lines;
};

// ---------------------------------------------------------------------------------------------
// Card texts

std::string last_run_text(const BackupSet& set) {
    // A run that did not move last_run on (it failed) still ended at a time of its own.
    const std::optional<std::string>& stamp =
        set.last_result ? std::optional(set.last_result->at) : set.last_run;
    const auto last = parse_iso(stamp);
    if (!last) {
        return {};
    }
    std::string text = format_local(*last, "Last run: %d %b %Y %H:%M");
    if (!set.last_result) {
        return text;
    }
    const RunResult& result = *set.last_result;
    if (result.outcome == RunVerdict::failed) {
        text += " \u2014 failed";
    } else if (result.outcome == RunVerdict::with_errors) {
        text += result.errors == 1 ? std::string(" \u2014 with 1 error")
                                   : " \u2014 with " + std::to_string(result.errors) + " errors";
    } else if (result.outcome == RunVerdict::completed) {
        text += " \u2014 completed";
    }
    return text;
}

std::string sources_text(const BackupSet& set) {
    if (set.sources.empty()) {
        return "(no sources)";
    }
    const std::string joined =
        join(set.sources, "; ", [](const std::string& source) { return source; });
    // Counted in characters, not bytes, so a path with accents is cut where it is seen.
    const QList<uint> characters = QString::fromStdString(joined).toUcs4();
    if (static_cast<std::size_t>(characters.size()) <= SOURCES_MAX) {
        return joined;
    }
    const QList<uint> kept = characters.first(static_cast<qsizetype>(SOURCES_KEPT));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.data()), kept.size())
               .toStdString() +
           "\u2026";
}

int duplicate_suffix_length(const QString& name) {
    static const QRegularExpression stamp(QStringLiteral(" \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}$"));
    const QRegularExpressionMatch match = stamp.match(name);
    // A name that is nothing but the date has no head to shorten.
    return match.hasMatch() && match.capturedStart() > 0 ? static_cast<int>(match.capturedLength())
                                                         : 0;
}

QString capped_text(const std::string& text) {
    // Decoded only as far as it is shown: a 50 MB name costs no more than a short one.
    if (text.size() <= static_cast<std::size_t>(SHOWN_TEXT_MAX)) {
        return QString::fromStdString(text);
    }
    // 4 bytes per character at most; the cut may split one, which decoding then drops.
    QString head = QString::fromUtf8(text.data(), static_cast<qsizetype>(std::min<std::size_t>(
                                                      text.size(), 4 * SHOWN_TEXT_MAX)));
    if (head.size() <= SHOWN_TEXT_MAX &&
        text.size() <= 4 * static_cast<std::size_t>(SHOWN_TEXT_MAX)) {
        return head;
    }
    head.truncate(SHOWN_TEXT_MAX);
    return head + QStringLiteral("\u2026");
}

// ---------------------------------------------------------------------------------------------
// The card

SetCard::SetCard(const BackupSet& set, bool enabled, bool running, const Actions& actions,
                 QWidget* parent)
    : QFrame(parent), _id(set.id), _enabled(enabled) {
    setObjectName("set_card");
    keep_styled(this, [] { return card_style("set_card"); });
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(16, 12, 16, 12);
    rows->setSpacing(5);
    rows->addLayout(_title_row(set, running));
    _add_path_rows(rows, set, actions.open);
    rows->addLayout(_schedule_row(set));
    rows->addWidget(make_rule());
    _buttons = new CardButtons;
    _buttons->setObjectName("card_buttons");
    rows->addWidget(_buttons);
    _add_buttons(set, actions);
}

QHBoxLayout* SetCard::_title_row(const BackupSet& set, bool running) {
    auto* row = new QHBoxLayout;
    const QString name = capped_text(set.name);
    // A screen reader names the card by its set before it reads the card's texts and controls.
    setAccessibleName(name);
    auto* title = new ElidedLabel(name, Qt::ElideRight);
    title->setObjectName("title_label");
    title->setFont(ui_font(15, true));
    title->set_kept_suffix(duplicate_suffix_length(name));
    row->addWidget(title, 1);
    if (running) {
        auto* running_label = new QLabel("\u25CF Running");
        running_label->setObjectName("running_label");
        running_label->setFont(ui_font(10, true));
        running_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        keep_text_colour(running_label, colours::RUNNING_GREEN);
        row->addWidget(running_label);
    }
    // The mode as stored, an unknown one included: the badge shows what the file says.
    std::string mode_text = set.mode.text();
    std::transform(mode_text.begin(), mode_text.end(), mode_text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    row->addWidget(badge(capped_text(mode_text), mode_colour(set.mode), "mode_badge"));
    if (set.active) {
        row->addWidget(badge("ACTIVE", colours::BADGE_ACTIVE, "active_badge"));
    }
    if (set.background_run) {
        row->addWidget(badge("SILENT", colours::BADGE_SILENT, "silent_badge"));
    }
    return row;
}

void SetCard::_add_path_rows(QVBoxLayout* rows, const BackupSet& set,
                             const std::function<void(const std::string&)>& open) {
    // The paths open with a click even while a run goes.
    std::function<void()> open_sources;
    if (!set.sources.empty() && open) {
        open_sources = [sources = set.sources, open] {
            for (const auto& source : sources) {
                open(source);
            }
        };
    }
    auto* sources = new PathLabel(capped_text("Sources: " + sources_text(set)), open_sources);
    sources->setObjectName("sources_label");
    rows->addWidget(sources);
    std::function<void()> open_destination;
    if (!set.destination.empty() && open) {
        open_destination = [destination = set.destination, open] { open(destination); };
    }
    auto* destination =
        new PathLabel(capped_text("Destination: " +
                                  (set.destination.empty() ? "(no destination)" : set.destination)),
                      open_destination);
    destination->setObjectName("destination_label");
    rows->addWidget(destination);
}

QHBoxLayout* SetCard::_schedule_row(const BackupSet& set) {
    auto* row = new QHBoxLayout;
    // A set whose Active switch is off never runs by itself: no next run is promised for it,
    // and the card says so, as the schedule page does.
    auto* schedule = new ElidedLabel(
        capped_text(set.active ? schedule_line(set) : schedule_summary(set)), Qt::ElideRight);
    schedule->setObjectName("schedule_label");
    keep_text_colour(schedule, colours::TEXT_GREY);
    row->addWidget(schedule, 1);
    if (!set.active) {
        auto* not_active = new QLabel(NOT_ACTIVE_TEXT);
        not_active->setObjectName("not_active_label");
        not_active->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        keep_text_colour(not_active, colours::TEXT_GREY);
        row->addWidget(not_active);
        row->addSpacing(12);
    }
    const std::string last = last_run_text(set);
    if (!last.empty()) {
        auto* last_label = new QLabel(QString::fromStdString(last));
        last_label->setObjectName("last_run_label");
        last_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        keep_text_colour(last_label, outcome_colour(set));
        if (set.last_result && set.last_result->outcome == RunVerdict::failed) {
            if (const auto good = parse_iso(set.last_run)) {
                last_label->setToolTip(QString::fromStdString(
                    format_local(*good, "Last completed run: %d %b %Y %H:%M")));
            }
        }
        row->addWidget(last_label);
    }
    return row;
}

void SetCard::_add_buttons(const BackupSet& set, const Actions& actions) {
    const std::string& id = set.id;
    auto* active = new SwitchWidget("Active");
    active->setObjectName("active_switch");
    active->setToolTip(
        "Run this set by itself: once at every program start, or on its schedule "
        "when the schedule is on");
    active->setChecked(set.active);
    active->setEnabled(_enabled);
    connect(active, &SwitchWidget::toggled, this, [toggle = actions.toggle_active, id](bool on) {
        if (toggle) {
            toggle(id, on);
        }
    });
    _buttons->own->addWidget(active);
    _buttons->own->addSpacing(8);
    // The card is one group in the page's Tab order, entered at its switch: Qt orders a
    // widget with a focus proxy among its children as a whole.
    setFocusPolicy(Qt::TabFocus);
    setFocusProxy(active);
    // On a line of their own the set's buttons stay together at the left; new ones go before
    // the stretch.
    _buttons->own->addStretch(1);
    _run_group = _buttons->run;
    // Delete stays last, at the far right; run buttons and others go before the stretch.
    _buttons->run->addStretch(1);

    // Every button a card has, in Tab order: the set's own actions, the runs, then Delete.
    // An action the page does not give still shows its button, which then does nothing.
    const auto with_id = [id](const std::function<void(const std::string&)>& action) {
        return [action, id] {
            if (action) {
                action(id);
            }
        };
    };
    add_button(Group::own, "Edit", "edit_button", Look::secondary, with_id(actions.edit));
    add_button(
        Group::own, "Alias", "alias_button", Look::secondary,
        [shortcut = actions.shortcut, id, name = set.name] {
            if (shortcut) {
                shortcut(id, name);
            }
        },
        "Create a desktop shortcut that starts Trovalen and runs this set");
    add_button(Group::own, "Duplicate", "duplicate_button", Look::secondary,
               with_id(actions.duplicate));
    const auto run = [run = actions.run, id](BackupMode mode) {
        return [run, id, mode] {
            if (run) {
                run(id, mode);
            }
        };
    };
    if (set.mode == BackupMode::sync) {
        add_button(Group::run, "\u25B6 Sync", "run_sync_button", Look::sync, run(BackupMode::sync));
    } else {
        add_button(Group::run, "\u25B6 Full", "run_full_button", Look::accent,
                   run(BackupMode::full));
        add_button(Group::run, "\u25B6 Incremental", "run_incremental_button", Look::accent,
                   run(BackupMode::incremental));
    }
    // Reading every file and its copy is what proves the backup.
    add_button(Group::run, QStringLiteral("Verify"), "verify_button", Look::secondary,
               with_id(actions.verify),
               QStringLiteral("Compare the contents of every file with its copy"));
    // What a backup is for: its files back, from the version the user picks.
    add_button(Group::run, QStringLiteral("Restore…"), "restore_button", Look::secondary,
               with_id(actions.restore), QStringLiteral("Bring files back from this set's backup"));
    // Delete alone stands after the stretch; buttons added later still go before it, and
    // made last it is the card's last Tab stop.
    _buttons->run->addWidget(
        _make_button("Delete", "delete_button", Look::danger, with_id(actions.remove), {}));
}

QPushButton* SetCard::add_button(Group group, const QString& text, const char* name, Look look,
                                 std::function<void()> on_click, const QString& tooltip) {
    QPushButton* button = _make_button(text, name, look, std::move(on_click), tooltip);
    if (group == Group::own) {
        // Before the stretch that closes the group.
        QHBoxLayout* own = _buttons->own;
        own->insertWidget(own->count() - 1, button);
    } else {
        _run_group->insertWidget(_run_insert++, button);
    }
    return button;
}

QPushButton* SetCard::_make_button(const QString& text, const char* name, Look look,
                                   std::function<void()> on_click, const QString& tooltip) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    keep_styled(button, [look] { return look_style(look, 28); });
    if (!tooltip.isEmpty()) {
        button->setToolTip(tooltip);
    }
    connect(button, &QPushButton::clicked, this, [on_click = std::move(on_click)] {
        if (on_click) {
            on_click();
        }
    });
    button->setEnabled(_enabled);
    return button;
}

int SetCard::heightForWidth(int width) const {
    return layout() == nullptr ? QFrame::heightForWidth(width)
                               : layout()->totalHeightForWidth(width);
}

}  // namespace trovalen::ui
