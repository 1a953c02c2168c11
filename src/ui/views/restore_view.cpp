/*
 * Shows the versions of one backup set beside a tree of the chosen version's files, and passes the
 * ticked ones on to be restored. open_set() starts a quick background read of the versions; its
 * result fills the list and selects the first row, which loads the tree, and a second read then
 * adds the sizes. Row i of the list always stands for _versions[i], and _generation drops results
 * that belong to a set opened earlier. Both restore actions meet in _start(), which checks the
 * state again, asks about replacing files where needed and calls _window.restore().
 */
#include "ui/views/restore_view.h"

#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QVBoxLayout>

#include "core/config/config.h"
#include "ui/shell/background_task.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"
#include "ui/views/set_card.h"

namespace trovalen::ui {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The English locale is fixed, so 1234567 reads "1,234,567" whatever the system's language.
QString grouped(std::int64_t value) {
    return QLocale(QLocale::English).toString(static_cast<qlonglong>(value));
}

// "1,234 files, 12.3 MB", and for a version what it holds beyond the one before.
QString size_text(const VersionInfo& version) {
    // All three values go into one arg() call, which fills the places in a single pass. Only a
    // count of exactly 1 takes "file"; 0 gives "0 files".
    QString text = QStringLiteral("%1 %2, %3")
                       .arg(grouped(version.files),
                            version.files == 1 ? QStringLiteral("file") : QStringLiteral("files"),
                            qs(format_size(static_cast<double>(version.bytes))));
    if (!version.current) {
        text += QStringLiteral(" (%1 new)")
                    .arg(qs(format_size(static_cast<double>(version.bytes_not_shared))));
    }
    return text;
}

}  // namespace

// The order follows the struct's members: first the function that lists a set's versions, then the
// one that lists a folder within a version. The view reads versions through this pair alone, so
// another pair can replace it.
VersionBrowser real_version_browser() {
    return {list_versions, list_version_folder};
}

QString RestoreView::version_title(const VersionInfo& version) {
    if (version.current) {
        return QStringLiteral("Current backup");
    }
    // The run's start stamp, "2026-12-31_06-15-55".
    const QString stamp = qs(version.stamp);
    // The first 19 characters are the date and time: 10 for "2026-12-31", one underscore and 8 for
    // "06-15-55".
    const QDateTime time =
        QDateTime::fromString(stamp.left(19), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    // A stamp in another form is shown as it is, so the version can still be told apart and
    // chosen.
    if (!time.isValid()) {
        return stamp;
    }
    QString title =
        QLocale(QLocale::English).toString(time, QStringLiteral("dd MMM yyyy HH:mm:ss"));
    // A second run in the same second has its number after the stamp: "…_06-15-55_2".
    if (stamp.size() > 20) {
        // For "2026-12-31_06-15-55_2", index 19 is the second underscore and mid(20) is "2", which
        // gives "31 Dec 2026 06:15:55 (2)".
        title += QStringLiteral(" (%1)").arg(stamp.mid(20));
    }
    return title;
}

RestoreView::RestoreView(QWidget* parent, ConfigManager& config, Window window,
                         VersionBrowser browser)
    : View(parent), _config(config), _window(std::move(window)), _browser(std::move(browser)) {
    _build();
}

// Builds the page once, from the constructor body, when _browser is already set; the tree model
// takes its folder reader from it here.
void RestoreView::_build() {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    QHBoxLayout* title_row = add_page_heading(column, QStringLiteral("Restore"));
    auto* back = new QPushButton(QStringLiteral("&Back to Sets"), this);
    back->setObjectName(QStringLiteral("back_button"));
    keep_styled(back, [] { return secondary_button_style(32); });
    connect(back, &QPushButton::clicked, this, [this] { _window.back(); });
    title_row->addWidget(back);

    _set_line = new QLabel(QString(), this);
    _set_line->setWordWrap(true);
    _set_line->setMaximumWidth(700);
    keep_text_colour(_set_line, colours::TEXT_GREY);
    column->addWidget(_set_line);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    auto* left = new QWidget(split);
    auto* left_column = new QVBoxLayout(left);
    left_column->setContentsMargins(0, 0, 0, 0);
    auto* versions_caption = new QLabel(QStringLiteral("Versions"), left);
    versions_caption->setFont(ui_font(11, true));
    left_column->addWidget(versions_caption);
    _versions_list = new QListWidget(left);
    _versions_list->setObjectName(QStringLiteral("version_list"));
    _versions_list->setMinimumWidth(230);
    _versions_list->setSpacing(3);
    // Fires for a click and for setCurrentRow() in code alike, so both load the tree by the same
    // path. It also fires with -1 when the list loses its current row.
    connect(_versions_list, &QListWidget::currentRowChanged, this,
            [this](int row) { _choose_version(row); });
    left_column->addWidget(_versions_list, 1);

    auto* right = new QWidget(split);
    auto* right_column = new QVBoxLayout(right);
    right_column->setContentsMargins(0, 0, 0, 0);
    _filter = new QLineEdit(right);
    _filter->setObjectName(QStringLiteral("filter_box"));
    _filter->setPlaceholderText(QStringLiteral("Filter names in the opened folders"));
    _filter->setClearButtonEnabled(true);
    right_column->addWidget(_filter);
    _model = new VersionTreeModel(_browser.list_folder, this);
    _filter_model = new QSortFilterProxyModel(this);
    // The filter only changes what the tree shows. Ticks are asked of _model itself, so a ticked
    // file the filter hides still counts and is restored.
    _filter_model->setSourceModel(_model);
    _filter_model->setFilterKeyColumn(VersionTreeModel::NAME);
    _filter_model->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // A folder stays while something in it matches.
    _filter_model->setRecursiveFilteringEnabled(true);
    // The typed text is matched literally, so "." or "*" finds just that character.
    connect(_filter, &QLineEdit::textChanged, _filter_model,
            &QSortFilterProxyModel::setFilterFixedString);
    _tree = new QTreeView(right);
    _tree->setObjectName(QStringLiteral("version_tree"));
    _tree->setModel(_filter_model);
    // Lets the view measure one row instead of every row, which keeps large folders quick. It
    // holds only while all rows have the same height.
    _tree->setUniformRowHeights(true);
    _tree->header()->setStretchLastSection(false);
    _tree->header()->setSectionResizeMode(VersionTreeModel::NAME, QHeaderView::Stretch);
    _tree->header()->setSectionResizeMode(VersionTreeModel::SIZE, QHeaderView::ResizeToContents);
    _tree->header()->setSectionResizeMode(VersionTreeModel::MODIFIED,
                                          QHeaderView::ResizeToContents);
    right_column->addWidget(_tree, 1);
    // This slot and the next use _status and the restore buttons, which are made further down, so
    // nothing may load the model until _build() is done.
    connect(_model, &VersionTreeModel::checks_changed, this, [this] { _update_buttons(); });
    connect(_model, &VersionTreeModel::folder_loaded, this, [this] {
        if (!_model->read_error().isEmpty()) {
            _status->setText(_model->read_error());
        }
    });
    split->addWidget(left);
    split->addWidget(right);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 3);
    column->addWidget(split, 1);

    _status = new QLabel(QString(), this);
    _status->setObjectName(QStringLiteral("restore_status"));
    _status->setWordWrap(true);
    keep_text_colour(_status, colours::TEXT_GREY);
    column->addWidget(_status);

    auto* buttons = new QHBoxLayout();
    _restore_original = new QPushButton(QStringLiteral("Restore to &original location"), this);
    _restore_original->setObjectName(QStringLiteral("restore_original_button"));
    _restore_original->setToolTip(
        QStringLiteral("Put each ticked file back where it was backed up from"));
    keep_styled(_restore_original, [] { return accent_button_style(32); });
    connect(_restore_original, &QPushButton::clicked, this, [this] { restore_to_original(); });
    _restore_to = new QPushButton(QStringLiteral("Restore &to…"), this);
    _restore_to->setObjectName(QStringLiteral("restore_to_button"));
    _restore_to->setToolTip(QStringLiteral("Put the ticked files into a folder you choose"));
    keep_styled(_restore_to, [] { return secondary_button_style(32); });
    connect(_restore_to, &QPushButton::clicked, this, [this] { restore_to_folder(); });
    buttons->addWidget(_restore_original);
    buttons->addWidget(_restore_to);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // Sets the buttons' first state, and so has to follow the creation of the model and both
    // buttons.
    _update_buttons();
}

// The model was given its folder reader in _build() and has to be told of the new one as well.
// Version reads pick theirs up from _browser when they start, so one already running finishes with
// the old function.
void RestoreView::set_browser(VersionBrowser browser) {
    _browser = std::move(browser);
    _model->set_reader(_browser.list_folder);
}

// The new generation number comes first, making every read still under way stale. Such reads
// return without lowering _reads_pending, which is why it is set to 0 here. _versions is emptied
// before the list, so a row change caused by clearing the list finds no version and just empties
// the tree.
void RestoreView::open_set(const std::string& set_id) {
    ++_generation;
    _reads_pending = 0;
    _set_id = set_id;
    _versions.clear();
    _versions_list->clear();
    _model->clear();
    _filter->clear();
    const std::optional<BackupSet> set = _config.get_set_by_id(set_id);
    if (!set) {
        _set_line->clear();
        _status->clear();
        _update_buttons();
        return;
    }
    _set_line->setText(QStringLiteral("Set: %1").arg(capped_text(set->name)));
    // Has to follow the clearing of the list above, since a row change runs _choose_version(),
    // which wipes the status line.
    _status->setText(QStringLiteral("Reading versions…"));
    _update_buttons();
    // First the list alone, which is quick; then, once it is shown, each version walked for
    // its sizes.
    _read_versions(*set, false);
}

// Runs up to twice for each opened set, first without sizes and then with them. The worker holds
// its own copies of the reader function and the set and does not touch the view.
void RestoreView::_read_versions(const BackupSet& set, bool with_sizes) {
    const std::uint64_t generation = _generation;
    ++_reads_pending;
    run_in_background(
        this, [list = _browser.list_versions, set, with_sizes] { return list(set, with_sizes); },
        [this, generation, set, with_sizes](Result<std::vector<VersionInfo>> versions) {
            // Leaves before the count is lowered: open_set() has already reset it. Otherwise an
            // old result would take the new set's count from 1 to 0 while its read was still
            // running.
            if (generation != _generation) {
                return;
            }
            --_reads_pending;
            if (with_sizes) {
                _sizes_arrived(std::move(versions));
                return;
            }
            _versions_arrived(std::move(versions));
            // _versions is still empty after a failed read or for a set with no complete version,
            // so no walk for sizes is started then.
            if (!_versions.empty()) {
                _read_versions(set, true);
            }
        });
}

void RestoreView::_versions_arrived(Result<std::vector<VersionInfo>> versions) {
    if (!versions) {
        _status->setText(qs(versions.error().message));
        return;
    }
    _versions = std::move(*versions);
    if (_versions.empty()) {
        _status->setText(QStringLiteral("No complete version yet: run the set first."));
        return;
    }
    _status->clear();
    for (const VersionInfo& version : _versions) {
        auto* item = new QListWidgetItem(version_title(version), _versions_list);
        item->setToolTip(qs(version.folder));
    }
    // Selecting the row runs _choose_version(0), which loads the tree, so _versions and the list
    // have to be filled by now.
    _versions_list->setCurrentRow(0);
}

void RestoreView::_sizes_arrived(Result<std::vector<VersionInfo>> versions) {
    // Without sizes the list still serves: the walk's failure is no reason to say more.
    if (!versions) {
        return;
    }
    // Matched by stamp and not by position, because versions may have come or gone between the two
    // reads. One found only in the second read is passed over, and one missing from it keeps its
    // title without sizes. Only the size fields are copied, so the rows and the selection stay as
    // they are.
    for (const VersionInfo& sized : *versions) {
        for (std::size_t i = 0; i < _versions.size(); ++i) {
            if (_versions[i].stamp != sized.stamp) {
                continue;
            }
            _versions[i].files = sized.files;
            _versions[i].bytes = sized.bytes;
            _versions[i].bytes_not_shared = sized.bytes_not_shared;
            if (QListWidgetItem* item = _versions_list->item(static_cast<int>(i))) {
                item->setText(version_title(_versions[i]) + QStringLiteral("\n") +
                              size_text(_versions[i]));
            }
        }
    }
}

void RestoreView::_choose_version(int row) {
    // What the last version's reads said is no longer news.
    _status->clear();
    // With three versions, rows 0 to 2 pass. A row of -1, meaning none is selected, empties the
    // tree. The check also makes the cast to an unsigned index below valid.
    if (row < 0 || row >= static_cast<int>(_versions.size())) {
        _model->clear();
    } else {
        _model->show_version(_versions[static_cast<std::size_t>(row)]);
    }
    _update_buttons();
}

// Runs when ticks change, when another version is chosen and when a set is opened. A run can begin
// after the last of these, so _start() tests the same two conditions again.
void RestoreView::_update_buttons() {
    const bool can = _model->any_checked() && !_window.run_going();
    _restore_original->setEnabled(can);
    _restore_to->setEnabled(can);
}

// An empty destination stands for the original location. The question is always asked here, since
// the files backed up may well still be there.
void RestoreView::restore_to_original() {
    _start({}, QStringLiteral("the original location"), true);
}

void RestoreView::restore_to_folder() {
    const QString folder =
        message_box::choose_folder(this, QStringLiteral("Restore to folder"), QDir::homePath());
    if (folder.isEmpty()) {
        return;
    }
    // A folder with nothing in it has nothing to replace.
    const QDir dir(folder);
    // Hidden and system entries count, so a folder holding nothing but a dotfile still leads to
    // the question. "." and ".." are left out, as otherwise no folder would ever be empty.
    const bool empty =
        dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    _start(QDir::toNativeSeparators(folder).toStdString(),
           QStringLiteral("'%1'").arg(QDir::toNativeSeparators(folder)), !empty);
}

// target_text only words the question; the destination itself is to. The row, the ticks and the
// run state are checked afresh because the folder dialog may have been open for some time since
// the button was pressed.
void RestoreView::_start(const std::string& to, const QString& target_text, bool ask) {
    const int row = _versions_list->currentRow();
    if (row < 0 || row >= static_cast<int>(_versions.size()) || !_model->any_checked() ||
        _window.run_going()) {
        return;
    }
    // Deleted from another window meanwhile: nothing to restore for.
    if (!_config.get_set_by_id(_set_id)) {
        _status->setText(QStringLiteral("This set no longer exists."));
        return;
    }
    RestoreOptions options;
    // The version is named by its stamp and not by its row, so the request does not depend on the
    // list's order.
    options.version = _versions[static_cast<std::size_t>(row)].stamp;
    options.to = to;
    // Collected before the question opens, so the answer applies to the files ticked at that
    // moment.
    options.paths = _model->checked_paths();
    // When nothing is asked, as for an empty folder, overwrite keeps the default that
    // RestoreOptions gives it. Yes and No both go on to the restore; the answer only sets this
    // flag.
    if (ask) {
        // Nothing that differs is replaced unasked; No still restores everything else.
        options.overwrite = message_box::ask_yes_no(
            this, QStringLiteral("Replace Files?"),
            QStringLiteral("Files at %1 that differ from the backup would be replaced by it.\n\n"
                           "Replace them? No keeps them as they are and restores the rest.")
                .arg(target_text));
    }
    _window.restore(_set_id, std::move(options));
}

}  // namespace trovalen::ui
