/*
 * Runs one backup, verify or restore at a time and shows its progress, errors and result. A start
 * method looks the set up, resets the page, opens a fresh Channel and builds an engine whose
 * callbacks write to that channel from the engine's threads. The channel posts to the UI thread,
 * where update_progress(), on_error() and on_difference() gather the counts that on_complete()
 * turns into a title, a colour and a message. These methods share the fields of the active run, so
 * the start methods set them before _reset() and start the engine last.
 */
#include "ui/views/run_view.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "core/backup/backup_engine.h"
#include "core/common/date_time.h"
#include "core/common/whole_number.h"
#include "core/config/config.h"
#include "core/run/last_run.h"
#include "ui/qt_text.h"
#include "ui/shell/background_task.h"
#include "ui/style/theme.h"
#include "ui/widgets/elided_label.h"

namespace trovalen::ui {

namespace {

const QString ELLIPSIS = QStringLiteral("…");
const QString DASH = QStringLiteral("—");

QString grouped(std::int64_t value) {
    return QString::fromStdString(grouped_number(value));
}

// The four tiles side by side, or two above two when a row of four would leave a tile too
// narrow for its longest value's longest word ("1,234,567", "1023.9 GB"), as at scale 2.
class TileGrid : public QWidget {
public:
    explicit TileGrid(QWidget* parent) : QWidget(parent), _grid(new QGridLayout(this)) {
        _grid->setContentsMargins(0, 0, 0, 0);
        _grid->setSpacing(10);
    }
    // The new tile changes the count that _place() compares, so the grid is laid out again even
    // though four columns were already set. The next resize event goes back to two columns if the
    // width asks for it.
    void add(QWidget* tile) {
        _tiles.push_back(tile);
        _place(4);
    }
    int columns() const { return _columns; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Four tiles have three gaps between them. With the spacing of 10, a width of 630 gives
        // (630 - 30) / 4 = 150 and keeps four columns; 629 gives 149 after the integer division
        // and falls back to two.
        const int four_wide = (width() - 3 * _grid->spacing()) / 4;
        _place(four_wide >= TILE_MIN_WIDTH ? 4 : 2);
    }

private:
    // Room for "1023.9 GB /" in the values' font and a tile's inner margins.
    static constexpr int TILE_MIN_WIDTH = 150;

    void _place(int columns) {
        // Resize events come in quick succession while the window is dragged; the layout is
        // touched only when the column count or the number of tiles has changed.
        if (columns == _columns && _placed == _tiles.size()) {
            return;
        }
        _columns = columns;
        _placed = _tiles.size();
        // removeWidget() only takes the tile out of the layout; the tile remains a child of this
        // widget and is added again below at its new cell.
        for (QWidget* tile : _tiles) {
            _grid->removeWidget(tile);
        }
        // All four columns are set each time, not just those in use: after a change from four to
        // two, columns 2 and 3 must lose their stretch or they would go on claiming half the width
        // while empty.
        for (int column = 0; column < 4; ++column) {
            _grid->setColumnStretch(column, column < columns ? 1 : 0);
        }
        for (std::size_t i = 0; i < _tiles.size(); ++i) {
            // Tiles fill the rows in the order they were added: with two columns, index 3 lands in
            // row 1, column 1; with four, in row 0, column 3.
            const int index = static_cast<int>(i);
            _grid->addWidget(_tiles[i], index / columns, index % columns);
        }
    }

    QGridLayout* _grid;
    std::vector<QWidget*> _tiles;
    int _columns = 0;
    // How many tiles the last layout covered; it differs from _tiles.size() just after add().
    std::size_t _placed = 0;
};

}  // namespace

// The hand-over from the engine's threads to the UI thread, shared by the engine's callbacks
// and the view. What arrives there looks the view up under the lock, so a notification made
// while the view is being destroyed is dropped instead of reaching a dead object.
struct RunView::Channel {
    // Guards every field below. They are written by the engine's threads and by the UI thread.
    std::mutex lock;
    RunView* view = nullptr;  // null once the view is gone
    // The newest progress record not yet shown. A newer one overwrites it, so a fast engine cannot
    // fill the UI thread's queue with records.
    std::optional<ProgressInfo> pending;
    bool drain_posted = false;
    bool closed = false;  // the completion was made; nothing may follow it

    // UI thread: nothing on its way through this channel reaches the view any more.
    void detach() {
        // Once this returns, a posted call finds view null and does nothing. Because detach() and
        // the posted calls both run on the UI thread, the view cannot vanish between a call's
        // check and its use.
        std::lock_guard guard(lock);
        view = nullptr;
    }

    // UI thread: the newest pending progress, if any.
    void drain() {
        std::optional<ProgressInfo> info;
        RunView* target = nullptr;
        {
            std::lock_guard guard(lock);
            // Only the hand-over happens under the lock. The view is updated after it is released,
            // so an engine thread never waits for widgets to be changed. Clearing drain_posted
            // together with the swap lets the next record queue a drain of its own.
            info.swap(pending);
            drain_posted = false;
            target = view;
        }
        if (info && target != nullptr) {
            target->update_progress(*info);
        }
    }

    // Any engine thread. Keeps only the newest record; one drain is queued at a time.
    void progress(const std::shared_ptr<Channel>& self, const ProgressInfo& info) {
        std::lock_guard guard(lock);
        if (view == nullptr || closed) {
            return;
        }
        pending = info;
        // The flag goes up under the same lock that stores the record. Three records arriving
        // before the UI thread gets to work therefore cost one posted call, which shows the third.
        // The lambda holds the shared pointer, so the channel outlives the view and the engine if
        // it has to.
        if (!drain_posted) {
            drain_posted = true;
            post_to_ui([self] { self->drain(); });
        }
    }

    // Any engine thread. The progress pending now was made before this notification, so it
    // travels with it and is applied first; a drain already queued then finds nothing.
    template <class F>
    void ordered(const std::shared_ptr<Channel>& self, bool last, F&& handler) {
        // The lock is held until post_to_ui() has been called, so notifications from several
        // engine threads are posted in the order in which they passed this check.
        std::lock_guard guard(lock);
        if (view == nullptr || closed) {
            return;
        }
        std::optional<ProgressInfo> before;
        before.swap(pending);
        drain_posted = false;
        // Set in the same locked step that posts the completion, so no other thread can slip a
        // notification in behind it. From here on progress() and ordered() both return at once.
        closed = last;
        post_to_ui([self, before = std::move(before), handler = std::forward<F>(handler)] {
            RunView* target = nullptr;
            {
                // The lock is released before the handler runs. A handler can lead to detach(),
                // for example when a new run opens its channel, and a std::mutex must not be
                // locked twice by the same thread.
                std::lock_guard inner(self->lock);
                target = self->view;
            }
            if (target == nullptr) {
                return;
            }
            if (before) {
                target->update_progress(*before);
            }
            handler(*target);
        });
    }
};

// An empty factory is replaced by make_backup_engine, so _make_engine can be called without a
// check. A test passes its own factory to drive the page without a real run.
RunView::RunView(QWidget* parent, ConfigManager& config, Window window, EngineFactory make_engine)
    : View(parent),
      _config(config),
      _window(std::move(window)),
      _make_engine(make_engine ? std::move(make_engine) : EngineFactory(make_backup_engine)) {
    _build();
}

RunView::~RunView() {
    // Comes before the members are destroyed: whatever the engine's threads still report while the
    // engine is torn down then finds no view. The channel itself lives on for as long as a
    // callback or a posted call holds it.
    if (_channel) {
        _channel->detach();
    }
}

// Builds the page once. The progress card and the completion panel share one place in the column:
// _reset() shows the card and hides the panel, and on_complete() does the reverse.
void RunView::_build() {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    QHBoxLayout* title_row = add_page_heading(column, QStringLiteral("Run Backup"));
    _cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    _cancel_button->setObjectName(QStringLiteral("cancel"));
    _cancel_button->setMinimumWidth(110);
    keep_styled(_cancel_button, [] { return danger_button_style(32); });
    // There is nothing to cancel yet. _reset() enables the button for each run and on_complete()
    // disables it again.
    _cancel_button->setEnabled(false);
    connect(_cancel_button, &QPushButton::clicked, this, [this] { cancel(); });
    title_row->addWidget(_cancel_button);

    _set_line =
        new QLabel(QStringLiteral("Select a backup set from 'Backup Sets' and click Run"), this);
    _set_line->setWordWrap(true);
    _set_line->setMaximumWidth(700);
    keep_text_colour(_set_line, colours::TEXT_GREY);
    column->addWidget(_set_line);
    _queue_line = new QLabel(QString(), this);
    _queue_line->setObjectName(QStringLiteral("queue_line"));
    _queue_line->setWordWrap(true);
    _queue_line->setMaximumWidth(700);
    keep_text_colour(_queue_line, colours::WARNING_TEXT);
    _queue_line->hide();
    column->addWidget(_queue_line);

    // The progress card.
    _progress_card = new QFrame(this);
    _progress_card->setObjectName(QStringLiteral("progress_card"));
    keep_styled(_progress_card, [] { return card_style(QStringLiteral("progress_card")); });
    auto* card = new QVBoxLayout(_progress_card);
    card->setContentsMargins(20, 18, 20, 18);
    card->setSpacing(10);
    _phase_line = new QLabel(QStringLiteral("Idle"), _progress_card);
    _phase_line->setFont(ui_font(14, true));
    card->addWidget(_phase_line);
    // A path has few blanks to wrap at: shortened in its middle, whole in the tooltip, so that
    // neither its drive nor its file name is lost and the page never widens for it.
    _file_line = new ElidedLabel(QString(), Qt::ElideMiddle, _progress_card);
    _file_line->setObjectName(QStringLiteral("file_line"));
    _file_line->setFont(mono_font(9));
    _file_line->setMaximumWidth(800);
    keep_text_colour(_file_line, colours::TEXT_GREY);
    card->addWidget(_file_line);
    auto* bar_row = new QHBoxLayout();
    _bar = new QProgressBar(_progress_card);
    // The bar counts in hundredths of a percent so that it moves smoothly in long runs: 12.34 % is
    // the value 1234.
    _bar->setRange(0, 10000);
    _bar->setValue(0);
    _bar->setTextVisible(false);
    _bar->setFixedHeight(14);
    keep_styled(_bar, [] {
        return QStringLiteral(
                   "QProgressBar { background-color: %1; border: none; border-radius: 7px; }"
                   "QProgressBar::chunk { background-color: %2; border-radius: 7px; }")
            .arg(css(colours::TRACK), css(colours::ACCENT));
    });
    bar_row->addWidget(_bar, 1);
    _percent = new QLabel(QStringLiteral("0%"), _progress_card);
    _percent->setMinimumWidth(44);
    _percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bar_row->addWidget(_percent);
    card->addLayout(bar_row);

    auto* tiles = new TileGrid(_progress_card);
    // Builds one tile and returns only its value label, since that is the part that changes later;
    // the caption and the frame belong to their Qt parents.
    auto make_tile = [this, tiles](const QString& caption, const QString& value) {
        auto* tile = new QFrame(tiles);
        tile->setObjectName(QStringLiteral("tile"));
        // The four share the row equally whatever their values: a growing value never moves
        // the tiles beside it.
        tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        keep_styled(tile, [] {
            return QStringLiteral("QFrame#tile { background-color: %1; border-radius: 8px; }")
                .arg(css(colours::WINDOW_BG));
        });
        auto* inner = new QVBoxLayout(tile);
        inner->setContentsMargins(12, 8, 12, 8);
        auto* caption_label = new QLabel(caption, tile);
        caption_label->setFont(ui_font(9));
        keep_text_colour(caption_label, colours::TEXT_GREY);
        // Wrapped at its blanks ("268.1 KB /" above "11.9 GB") rather than cut: every value is
        // read whole at any width.
        auto* value_label = new QLabel(value, tile);
        value_label->setObjectName(QStringLiteral("tile_value"));
        value_label->setTextFormat(Qt::PlainText);
        value_label->setWordWrap(true);
        value_label->setFont(ui_font(13, true));
        inner->addWidget(caption_label);
        inner->addWidget(value_label, 1, Qt::AlignTop);
        tiles->add(tile);
        return value_label;
    };
    _files_value = make_tile(QStringLiteral("Files"), QStringLiteral("0 / 0"));
    _size_value = make_tile(QStringLiteral("Size"), QStringLiteral("0 B / 0 B"));
    _speed_value = make_tile(QStringLiteral("Speed"), DASH);
    _eta_value = make_tile(QStringLiteral("ETA"), DASH);
    card->addWidget(tiles);
    column->addWidget(_progress_card);

    // The completion panel, in the same place.
    _completion_panel = new QFrame(this);
    _completion_panel->setObjectName(QStringLiteral("completion_panel"));
    keep_styled(_completion_panel, [] { return card_style(QStringLiteral("completion_panel")); });
    auto* panel = new QVBoxLayout(_completion_panel);
    panel->setContentsMargins(20, 18, 20, 18);
    panel->setSpacing(10);
    // The title, and beside it in the same colour what kept a completed run from being clean.
    auto* outcome_row = new QHBoxLayout();
    _completion_title = new QLabel(QString(), _completion_panel);
    _completion_title->setFont(ui_font(18, true));
    _completion_note = new QLabel(QString(), _completion_panel);
    _completion_note->setObjectName(QStringLiteral("completion_note"));
    _completion_note->setFont(ui_font(18, true));
    outcome_row->addWidget(_completion_title);
    outcome_row->addWidget(_completion_note);
    outcome_row->addStretch(1);
    panel->addLayout(outcome_row);
    _completion_detail = new QLabel(QString(), _completion_panel);
    _completion_detail->setWordWrap(true);
    _completion_detail->setMaximumWidth(750);
    _completion_detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    keep_text_colour(_completion_detail, colours::TEXT_GREY);
    panel->addWidget(_completion_detail);
    _difference_list = new QListWidget(_completion_panel);
    _difference_list->setObjectName(QStringLiteral("difference_list"));
    _difference_list->setFont(mono_font(9));
    _difference_list->setMinimumHeight(160);
    // Long paths are cut in the middle, where they differ least; each line's tooltip is whole.
    _difference_list->setTextElideMode(Qt::ElideMiddle);
    _difference_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _difference_list->hide();
    panel->addWidget(_difference_list);
    auto* buttons = new QHBoxLayout();
    _repair_button = new QPushButton(QStringLiteral("&Repair"), _completion_panel);
    _repair_button->setObjectName(QStringLiteral("repair_button"));
    _repair_button->setToolTip(
        QStringLiteral("Copy the files whose copy differs or is missing again"));
    keep_styled(_repair_button, [] { return accent_button_style(32); });
    // Repairs the set that was verified last, whose id is still in _active_set_id. The button is
    // shown only after a verify that finished and found something a repair can write.
    connect(_repair_button, &QPushButton::clicked, this,
            [this] { start_verify(_active_set_id, true); });
    _repair_button->hide();
    buttons->addWidget(_repair_button);
    _view_logs_button = new QPushButton(QStringLiteral("View &Logs"), _completion_panel);
    keep_styled(_view_logs_button, [] { return secondary_button_style(32); });
    connect(_view_logs_button, &QPushButton::clicked, this, [this] { _window.show_view("logs"); });
    _back_button = new QPushButton(QStringLiteral("&Back to Sets"), _completion_panel);
    keep_styled(_back_button, [] { return accent_button_style(32); });
    connect(_back_button, &QPushButton::clicked, this, [this] { _window.show_view("sets"); });
    _stay_button = new QPushButton(QStringLiteral("Stay &Open"), _completion_panel);
    _stay_button->setObjectName(QStringLiteral("stay_button"));
    keep_styled(_stay_button, [] { return secondary_button_style(32); });
    connect(_stay_button, &QPushButton::clicked, this, [this] { stay_open(); });
    _stay_button->hide();
    buttons->addWidget(_view_logs_button);
    buttons->addWidget(_back_button);
    buttons->addWidget(_stay_button);
    buttons->addStretch(1);
    panel->addLayout(buttons);
    column->addWidget(_completion_panel);
    _completion_panel->hide();
    // The colour of the title and its note depends on _outcome, so it is worked out again for the
    // new appearance instead of being fixed here.
    on_appearance_change(this, [this] { _set_completion_colour(); });

    _error_line = new QLabel(QString(), this);
    _error_line->setObjectName(QStringLiteral("error_line"));
    _error_line->setWordWrap(true);
    keep_text_colour(_error_line, colours::ERROR_ORANGE);
    column->addWidget(_error_line);
    column->addStretch(1);
}

// Starts a backup of the set, or does nothing while another run goes or when the id is unknown.
// honour_quit says whether this run may close the program at its end; the set's own
// quit_on_complete must be on as well.
void RunView::start_backup(const std::string& set_id, BackupMode mode, bool honour_quit) {
    if (_run_active) {
        return;
    }
    const std::optional<BackupSet> set = _config.get_set_by_id(set_id);
    if (!set) {
        return;
    }
    const Settings settings = _config.get_settings();
    // The kind of run must be settled before _reset(), which picks its first phase text by these
    // flags.
    _verifying = false;
    _restoring = false;
    _repairing = false;
    _active_mode = mode;
    _honour_quit = honour_quit;
    _active_turbo = settings.turbo_threads;
    _reset(*set, qs(std::string(to_text(mode))).toUpper());

    // The engine of the last run has completed; replacing it only joins its ended worker.
    RunRequest request;
    request.set = *set;
    request.mode = mode;
    // Opening the channel also detaches the last run's. This happens before the assignment to
    // _engine destroys the old engine, so nothing from it can mix with the counts _reset() has
    // just cleared.
    request.callbacks = open_channel();
    request.log_file = settings.log_file_path;
    request.copy_threads = _active_turbo;
    _engine = _make_engine(std::move(request));
    // Both flags are up before start(), so even a run that ends at once finds them set when
    // on_complete() takes them down.
    _run_active = true;
    _window.set_run_going(true);
    _engine->start();
}

// Clears everything the last run left behind and puts the page into its starting state. Call it
// after the kind of run is set and before open_channel(), so that the first record of the new run
// meets zeroed counts.
void RunView::_reset(const BackupSet& set, const QString& mode_text) {
    _active_set_id = set.id;
    _active_set_name = set.name;
    // Errors are counted in two ways: _error_count by the calls of on_error(), _engine_error_count
    // by the highest number a progress record has carried. The result weighs both.
    _error_count = 0;
    _engine_error_count = 0;
    _unrepaired = 0;
    _repairable = 0;
    _files_total = 0;
    _files_done = 0;
    _cancel_asked = false;
    // Without this, a run cancelled during its scan would report the file counts of the run before
    // it.
    _last_progress.reset();
    // A run started during the countdown (a scheduled one) keeps the program open.
    if (closing()) {
        _quit_countdown->stop();
    }
    _stay_button->hide();

    // Both texts go in with one arg() call, which replaces them in a single pass: a set name that
    // itself contains "%2" is shown as it is.
    _set_line->setText(QStringLiteral("Set: %1   |   Mode: %2").arg(qs(set.name), mode_text));
    _phase_line->setText(_verifying || _restoring ? QStringLiteral("Listing files…")
                                                  : QStringLiteral("Scanning files…"));
    _file_line->clear();
    _set_fraction(0.0);
    _files_value->setText(QStringLiteral("0 / 0"));
    _size_value->setText(QStringLiteral("0 B / 0 B"));
    _speed_value->setText(DASH);
    _eta_value->setText(DASH);
    _error_line->clear();
    _cancel_button->setText(QStringLiteral("Cancel"));
    _cancel_button->setEnabled(true);
    _difference_list->clear();
    _difference_list->hide();
    _repair_button->hide();
    _completion_panel->hide();
    _progress_card->show();
}

// Starts a verify, which with repair also writes again the copies that differ. The checks and the
// order of steps are those of start_backup(), but no last run is recorded at the end and the
// program is never closed.
void RunView::start_verify(const std::string& set_id, bool repair) {
    if (_run_active) {
        return;
    }
    const std::optional<BackupSet> set = _config.get_set_by_id(set_id);
    if (!set) {
        return;
    }
    const Settings settings = _config.get_settings();
    _verifying = true;
    _restoring = false;
    _repairing = repair;
    // A verify needs the set's mode too: on_difference() treats a sync set differently from a
    // one-way set.
    _active_mode = run_mode(set->mode);
    _honour_quit = false;
    // A verify reads with the copy threads, one at least.
    _active_turbo = std::max(1, settings.turbo_threads);
    _reset(*set, repair ? QStringLiteral("VERIFY AND REPAIR") : QStringLiteral("VERIFY"));

    RunRequest request;
    request.set = *set;
    request.mode = _active_mode;
    request.callbacks = open_channel();
    request.log_file = settings.log_file_path;
    request.copy_threads = _active_turbo;
    request.verify = true;
    request.repair = repair;
    // Must come after open_channel(): it takes the channel that _channel holds at this moment, and
    // the earlier one has been detached.
    request.on_difference = difference_channel();
    _engine = _make_engine(std::move(request));
    _run_active = true;
    _window.set_run_going(true);
    _engine->start();
}

// Starts a restore of what the options describe. An empty options.to means that each file goes
// back to where it was backed up from; otherwise it names the target folder.
void RunView::start_restore(const std::string& set_id, RestoreOptions options) {
    if (_run_active) {
        return;
    }
    const std::optional<BackupSet> set = _config.get_set_by_id(set_id);
    if (!set) {
        return;
    }
    const Settings settings = _config.get_settings();
    _verifying = false;
    _restoring = true;
    _repairing = false;
    _active_mode = run_mode(set->mode);
    _honour_quit = false;
    _active_turbo = settings.turbo_threads;
    // The mode text is made from options.to here, before the options are moved into the request
    // further down.
    _reset(*set, options.to.empty() ? QStringLiteral("RESTORE TO ORIGINAL LOCATION")
                                    : QStringLiteral("RESTORE TO %1").arg(qs(options.to)));

    RunRequest request;
    request.set = *set;
    request.mode = _active_mode;
    request.callbacks = open_channel();
    request.log_file = settings.log_file_path;
    request.copy_threads = _active_turbo;
    request.restore = true;
    request.restore_options = std::move(options);
    _engine = _make_engine(std::move(request));
    _run_active = true;
    _window.set_run_going(true);
    _engine->start();
}

// The callback a verify calls for each difference. It goes through ordered(), so no difference is
// dropped in favour of a newer one, as happens with progress records.
DifferenceCallback RunView::difference_channel() {
    std::shared_ptr<Channel> channel = _channel;
    return [channel](const VerifyDifference& difference) {
        if (channel) {
            // The difference is copied into the handler, because the engine's reference need not
            // be valid by the time the UI thread runs it.
            channel->ordered(channel, false,
                             [difference](RunView& view) { view.on_difference(difference); });
        }
    };
}

// Lists the difference and counts it for the result. In a one-way set, a differing copy, an
// unreadable file and a file found only in the backup, none repaired, give three lines,
// _unrepaired 2 and _repairable 1.
void RunView::on_difference(const VerifyDifference& difference) {
    const bool sync = _active_mode == BackupMode::sync;
    const QString line = qs(difference_line(difference, sync));
    // Passing the list to the constructor appends the item and gives the list ownership; clear()
    // in _reset() deletes it.
    auto* item = new QListWidgetItem(line, _difference_list);
    item->setToolTip(line);
    // These stay in the list for the user to see but do not count against the result: a verify
    // that repaired every difference still ends as a success.
    if (difference.kind == DifferenceKind::only_in_backup || difference.repaired) {
        return;
    }
    ++_unrepaired;
    // What a repair writes again: a one-way copy that differs or is missing, and whose repair
    // has not already failed.
    if (!sync && difference.kind != DifferenceKind::unreadable && difference.repair_error.empty()) {
        ++_repairable;
    }
}

// Makes the channel for a new run and the callbacks that feed it. The callbacks hold the channel
// and not the view, so an engine may keep them longer than the view lives.
RunCallbacks RunView::open_channel() {
    if (_channel) {
        // The last run's channel: anything still on its way from that run is stale now.
        _channel->detach();
    }
    auto channel = std::make_shared<Channel>();
    // No lock is needed yet, as no other thread knows this channel before the callbacks are handed
    // out.
    channel->view = this;
    _channel = channel;
    RunCallbacks callbacks;
    callbacks.on_progress = [channel](const ProgressInfo& info) {
        channel->progress(channel, info);
    };
    callbacks.on_complete = [channel](bool success, const std::string& message) {
        // The only notification sent as the last one. It closes the channel, so whatever the
        // engine reports afterwards is dropped.
        channel->ordered(channel, true,
                         [success, message](RunView& view) { view.on_complete(success, message); });
    };
    callbacks.on_error = [channel](const std::string& set_name, const std::string& path,
                                   const std::string& message) {
        // The strings are captured by value: the engine's references end with its call, and the
        // handler runs later.
        channel->ordered(channel, false, [set_name, path, message](RunView& view) {
            view.on_error(set_name, path, message);
        });
    };
    return callbacks;
}

// Hands the engine over to the caller, who must then see to its end. The view hears nothing more
// of the run, so on_complete() will not be called for it, and _engine is left null, which makes
// cancel() do nothing.
std::unique_ptr<RunEngine> RunView::release_engine() {
    if (_channel) {
        _channel->detach();
    }
    return std::move(_engine);
}

void RunView::set_queue_note(const QString& note) {
    _queue_line->setText(note);
    _queue_line->setVisible(!note.isEmpty());
}

// Sets the bar and its label from a share between 0 and 1; values outside are clamped. The bar is
// rounded but the label is cut, so 0.99996 fills the bar while the label still says 99%: 100%
// appears only when all is done.
void RunView::_set_fraction(double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    _bar->setValue(static_cast<int>(std::lround(fraction * 10000.0)));
    const int pct = static_cast<int>(fraction * 100.0);
    _percent->setText(QStringLiteral("%1%").arg(pct));
}

// Shows one progress record. Records of the scanning phase change only the phase, file and status
// lines and return early; later ones also fill the bar, the tiles and the error line.
void RunView::update_progress(const ProgressInfo& info) {
    ++_progress_applied;
    // Only records from after the scan are kept, since the text shown after a cancel tells how
    // many files were done.
    if (info.phase != RunPhase::scanning) {
        _last_progress = info;
    }
    // The highest count seen is kept, so a record that carries a lower one cannot lower it.
    _engine_error_count = std::max<std::int64_t>(_engine_error_count, info.error_count);
    _files_total = info.files_total;
    _files_done = info.files_done;
    const QString name = qs(_active_set_name);
    if ((_verifying || _restoring) && info.phase == RunPhase::scanning) {
        _phase_line->setText(QStringLiteral("Listing files…"));
        if (info.files_scanned > 0) {
            _file_line->setText(
                QStringLiteral("Listing… %1 files").arg(grouped(info.files_scanned)));
        }
        _window.status((name + (_restoring ? QStringLiteral(" — Restoring…")
                                           : QStringLiteral(" — Verifying…")))
                           .toStdString());
        return;
    }
    if (info.phase == RunPhase::scanning) {
        _phase_line->setText(QStringLiteral("Scanning files…"));
        // The branches go from the most telling count to the least: files scanned, then files
        // indexed at the destination, then bare totals. If no count has come yet, the line keeps
        // its text.
        if (info.files_scanned > 0) {
            _file_line->setText(
                info.files_scan_total > 0
                    ? QStringLiteral("Scanning source… %1 / %2 files")
                          .arg(grouped(info.files_scanned), grouped(info.files_scan_total))
                    : QStringLiteral("Scanning source… %1 files").arg(grouped(info.files_scanned)));
        } else if (info.files_dest_indexed > 0) {
            _file_line->setText(
                info.files_dest_total > 0
                    ? QStringLiteral("Indexing destination… %1 / %2 files")
                          .arg(grouped(info.files_dest_indexed), grouped(info.files_dest_total))
                    : QStringLiteral("Indexing destination… %1 files")
                          .arg(grouped(info.files_dest_indexed)));
        } else if (info.files_scan_total > 0 || info.files_dest_total > 0) {
            // One side may be counted before the other; the side still unknown shows an ellipsis.
            // With 12 source files and no destination total the line reads "Counting…  source 12
            // files  ·  dest … files".
            const QString source =
                info.files_scan_total > 0
                    ? QStringLiteral("source %1").arg(grouped(info.files_scan_total))
                    : QStringLiteral("source …");
            const QString dest = info.files_dest_total > 0
                                     ? QStringLiteral("dest %1").arg(grouped(info.files_dest_total))
                                     : QStringLiteral("dest …");
            _file_line->setText(
                QStringLiteral("Counting…  %1 files  ·  %2 files").arg(source, dest));
        }
        _window.status((name + QStringLiteral(" — Scanning…")).toStdString());
        return;
    }

    const double fraction = info.progress_fraction();
    // Cut and not rounded, as in _set_fraction(), so that the status line and the label beside the
    // bar show the same number.
    const int pct = static_cast<int>(fraction * 100.0);
    if (info.phase == RunPhase::copying) {
        // Restores and verifies also report their work as the copying phase. They are tested
        // before the mode, because _active_mode holds the set's mode for them too and a verify of
        // a sync set would otherwise read "Syncing".
        const QString verb = _restoring                         ? QStringLiteral("Restoring")
                             : _verifying                       ? QStringLiteral("Comparing")
                             : _active_mode == BackupMode::sync ? QStringLiteral("Syncing")
                                                                : QStringLiteral("Copying");
        const QString tag =
            _active_turbo > 1 ? QStringLiteral("  [%1 threads]").arg(_active_turbo) : QString();
        _phase_line->setText(QStringLiteral("%1 files…%2").arg(verb, tag));
        _window.status(QStringLiteral("%1 — %2 %3%").arg(name, verb).arg(pct).toStdString());
    } else if (info.phase == RunPhase::done || info.phase == RunPhase::cancelled) {
        QString phase = qs(std::string(to_text(info.phase)));
        phase[0] = phase[0].toUpper();
        _phase_line->setText(phase + QLatin1Char('.'));
    }

    const QString file = qs(info.current_file);
    // Keeps the end of a very long path, where the file name is.
    _file_line->setText(file.size() > CURRENT_FILE_MAX ? ELLIPSIS + file.right(CURRENT_FILE_MAX - 3)
                                                       : file);
    _set_fraction(fraction);
    _files_value->setText(
        QStringLiteral("%1 / %2").arg(grouped(info.files_done), grouped(info.files_total)));
    _size_value->setText(qs(format_size(static_cast<double>(info.bytes_done)) + " / " +
                            format_size(static_cast<double>(info.bytes_total))));
    // Bytes per second divided by 1024 * 1024: 5,242,880 is shown as "5.0 MB/s". A speed or
    // remaining time of zero means there is nothing to tell yet and shows a dash.
    _speed_value->setText(info.speed_bps > 0 ? QString::number(info.speed_bps / 1048576.0, 'f', 1) +
                                                   QStringLiteral(" MB/s")
                                             : DASH);
    _eta_value->setText(info.eta_seconds > 0 ? qs(format_time(info.eta_seconds)) : DASH);
    // In a verify the record's error count is shown as differences. At zero the line is left
    // alone: _reset() has emptied it, and on_error() may have written to it since.
    if (info.error_count > 0 && _verifying) {
        _error_line->setText(QStringLiteral("Differences: %1").arg(info.error_count));
    } else if (info.error_count > 0) {
        _error_line->setText(
            info.log_unwritten
                ? QStringLiteral("Errors: %1  (the log could not be written)").arg(info.error_count)
                : QStringLiteral("Errors: %1  (see Logs view for details)").arg(info.error_count));
    }
}

// Counts the error and shows its message, cut at the end when it is too long. The set's name and
// the path are not shown here.
void RunView::on_error(const std::string& /*set_name*/, const std::string& /*file_path*/,
                       const std::string& error_msg) {
    ++_error_count;
    const QString message = qs(error_msg);
    const QString shown =
        message.size() > ERROR_TEXT_MAX ? message.left(ERROR_TEXT_MAX - 3) + ELLIPSIS : message;
    // The number goes in first and the message last, so a "%1" inside the message is not taken for
    // a place to fill.
    _error_line->setText(QStringLiteral("Errors: %1 — %2").arg(_error_count).arg(shown));
}

// Ends the run on the page: records it if it was a backup, lifts the running flags, swaps the card
// for the panel and tells the window. By now the channel has applied the last pending progress, so
// the file and error counts are as the engine last gave them.
void RunView::on_complete(bool success, const std::string& message) {
    _cancel_button->setEnabled(false);
    _cancel_button->setText(QStringLiteral("Cancel"));

    // A verify records no last run: it copied nothing of what a run would; nor does a restore:
    // the set's backup is what it read, not what it wrote. A run's last_run is stored before
    // anything is told that the run is over: the sets view rebuilds its cards at that moment
    // and must find the new value.
    std::optional<FinishedRun> run;
    if (!_verifying && !_restoring) {
        run = FinishedRun{.success = success,
                          .mode = _active_mode,
                          .files_total = _files_total,
                          .files_done = _files_done,
                          .errors_reported = _error_count,
                          .errors_counted = _engine_error_count,
                          .stopped = _cancel_asked};
        record_finished_run(_config, _active_set_id, *run, local_now());
    }
    _run_active = false;
    _window.set_run_going(false);
    _window.status({});

    _progress_card->hide();
    _completion_panel->show();
    // The result methods set the note only in some cases; without this, a stopped run could show
    // the note of the one before it.
    _completion_note->clear();
    const std::string detail =
        run          ? _show_run_result(success, message, run->verdict(), run->errors())
        : _restoring ? _show_restore_result(success, message)
                     : _show_verify_result(success, message);
    // Must follow the result method, which is what sets _outcome.
    _set_completion_colour();
    _completion_detail->setText(qs(detail));
    if (run) {
        // Comes last, when the page is complete: if the window starts another run from this call,
        // _reset() changes these fields, and nothing after it may rely on them.
        _window.run_ended(
            RunEnd{_active_set_id, _active_set_name, run->verdict(), run->errors(), message});
        return;
    }
    if (_verifying) {
        // The differences found are shown even if the verify was stopped, but a repair is offered
        // only after one that went to its end.
        _difference_list->setVisible(_difference_list->count() > 0);
        _repair_button->setVisible(success && _repairable > 0);
    }
    if (_window.work_ended) {
        _window.work_ended();
    }
}

// Sets the outcome, title and note of a finished backup, may begin the countdown to closing, and
// returns the text for the detail line.
std::string RunView::_show_run_result(bool success, const std::string& message, RunVerdict outcome,
                                      std::int64_t errors) {
    // Read again because the set may have been edited or removed during the run. It can be empty,
    // so each use below checks it, and the quit_on_complete that counts is the one stored now.
    const std::optional<BackupSet> set = _config.get_set_by_id(_active_set_id);
    std::string detail = message;
    // success says only that the run went to its end, so the verdict is asked as well. This branch
    // comes first, and so a run in which everything failed never closes the program.
    if (success && outcome == RunVerdict::failed) {
        // Every file it had to copy failed: nothing the user asked for was done.
        _outcome = Outcome::failure;
        _completion_title->setText(QStringLiteral("Backup Failed"));
        _completion_note->setText(errors == 1 ? QStringLiteral("— 1 error")
                                              : QStringLiteral("— %1 errors").arg(errors));
    } else if (success) {
        // Green only for a run that did all it was asked: per-file errors, or a set with
        // nothing to back up, are told in the warning colour.
        _outcome = Outcome::success;
        QString note;
        if (errors > 0) {
            note = errors == 1 ? QStringLiteral("— 1 error")
                               : QStringLiteral("— %1 errors").arg(errors);
        } else if (set && set->sources.empty()) {
            note = QStringLiteral("— no sources");
        }
        if (!note.isEmpty()) {
            _outcome = Outcome::with_errors;
        }
        _completion_title->setText(QStringLiteral("Backup Complete"));
        _completion_note->setText(note);
        if (_honour_quit && set && set->quit_on_complete) {
            // Counted down second by second, with a button to stay: the user who came back to
            // look at the result is not shut out.
            _detail_before_closing = qs(detail);
            _closing_seconds = QUIT_DELAY_MS / 1000;
            detail += "\n\n" + _closing_line().toStdString();
            // The timer is made once and used again for later runs. Connecting it each time would
            // make _count_down() run twice a second after the second countdown.
            if (_quit_countdown == nullptr) {
                _quit_countdown = new QTimer(this);
                _quit_countdown->setInterval(1000);
                connect(_quit_countdown, &QTimer::timeout, this, [this] { _count_down(); });
            }
            _quit_countdown->start();
            _stay_button->show();
        }
    } else {
        _outcome = Outcome::failure;
        _completion_title->setText(QStringLiteral("Backup Stopped"));
        // _cancel_asked tells a cancel by the user from a run that stopped by itself; the latter
        // shows the engine's message alone.
        if (_cancel_asked) {
            // How far the run had come; a cancel during the scan copied nothing, as the engine's
            // own message says.
            const QString verb = _active_mode == BackupMode::sync ? QStringLiteral("synced")
                                                                  : QStringLiteral("copied");
            // Empty when no record came after the scan. Otherwise 120 files done out of 400 adds
            // "120 of 400 files", with their sizes, to the message.
            if (_last_progress && _last_progress->files_total > 0) {
                const ProgressInfo& done = *_last_progress;
                detail += QStringLiteral("\n\n%1 of %2 files (%3 of %4) were %5 before the cancel.")
                              .arg(grouped(done.files_done), grouped(done.files_total),
                                   qs(format_size(static_cast<double>(done.bytes_done))),
                                   qs(format_size(static_cast<double>(done.bytes_total))), verb)
                              .toStdString();
            }
        }
    }
    return detail;
}

// Judges by _unrepaired and not by the error count: after a repair that fixed two of three
// differences the note says "— 1 difference", and after one that fixed all three the result is a
// plain success.
std::string RunView::_show_verify_result(bool success, const std::string& message) {
    if (success) {
        _outcome = _unrepaired > 0 ? Outcome::with_errors : Outcome::success;
        _completion_title->setText(QStringLiteral("Verify Complete"));
        if (_unrepaired > 0) {
            _completion_note->setText(_unrepaired == 1
                                          ? QStringLiteral("— 1 difference")
                                          : QStringLiteral("— %1 differences").arg(_unrepaired));
        }
    } else {
        _outcome = Outcome::failure;
        _completion_title->setText(QStringLiteral("Verify Stopped"));
    }
    return message;
}

std::string RunView::_show_restore_result(bool success, const std::string& message) {
    // The two counts can cover the same errors, so the larger is taken and not their sum: 2
    // reported through on_error() and 3 in the progress records make 3.
    const std::int64_t errors = std::max<std::int64_t>(_error_count, _engine_error_count);
    std::string detail = message;
    if (success) {
        _outcome = errors > 0 ? Outcome::with_errors : Outcome::success;
        _completion_title->setText(QStringLiteral("Restore Complete"));
        _completion_note->setText(errors == 0   ? QString()
                                  : errors == 1 ? QStringLiteral("— 1 error")
                                                : QStringLiteral("— %1 errors").arg(errors));
    } else {
        _outcome = Outcome::failure;
        _completion_title->setText(QStringLiteral("Restore Stopped"));
        if (_cancel_asked && _last_progress && _last_progress->files_total > 0) {
            const ProgressInfo& done = *_last_progress;
            detail += QStringLiteral("\n\n%1 of %2 files were restored before the cancel.")
                          .arg(grouped(done.files_done), grouped(done.files_total))
                          .toStdString();
        }
    }
    return detail;
}

// Used for the first text and for each tick, so that both read alike, with the singular at 1.
QString RunView::_closing_line() const {
    return _closing_seconds == 1 ? QStringLiteral("Closing in 1 second…")
                                 : QStringLiteral("Closing in %1 seconds…").arg(_closing_seconds);
}

// Runs once a second. Starting from 3, the ticks show 2 and 1, and the third one quits, so the
// program closes three seconds after the result appeared.
void RunView::_count_down() {
    --_closing_seconds;
    if (_closing_seconds <= 0) {
        // Stopped before quit(), so that no further tick can ask to quit a second time.
        _quit_countdown->stop();
        _stay_button->hide();
        _window.quit();
        return;
    }
    _completion_detail->setText(_detail_before_closing + QStringLiteral("\n\n") + _closing_line());
}

void RunView::stay_open() {
    // The timer does not exist before the first countdown, so it must not be touched unless
    // closing() says that one is going.
    if (!closing()) {
        return;
    }
    _quit_countdown->stop();
    _stay_button->hide();
    _completion_detail->setText(_detail_before_closing +
                                QStringLiteral("\n\nStaying open: the program was not closed."));
}

// Applies the colour of _outcome to the title and its note. An outcome that is neither a success
// nor one with errors gets the failure colour.
void RunView::_set_completion_colour() {
    const ColourPair& colour = _outcome == Outcome::success       ? colours::SUCCESS_TEXT
                               : _outcome == Outcome::with_errors ? colours::WARNING_TEXT
                                                                  : colours::FAILURE_TEXT;
    _completion_title->setStyleSheet(text_colour_style(colour));
    _completion_note->setStyleSheet(text_colour_style(colour));
}

// Only asks the engine to stop; the run counts as active until on_complete() arrives and gives the
// button its usual text back. Before the first run, or after release_engine(), there is no engine
// and nothing happens.
void RunView::cancel() {
    if (!_engine) {
        return;
    }
    _cancel_asked = true;
    // Disabled at once, so a second click cannot ask again while the engine is still winding down.
    _cancel_button->setEnabled(false);
    _cancel_button->setText(QStringLiteral("Cancelling…"));
    _engine->cancel();
}

}  // namespace trovalen::ui
