#include "ui/views/sets_view.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/common/date_time.h"
#include "core/shortcut/shortcut.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "ui/qt_text.h"
#include "ui/shell/message_box.h"
#include "ui/style/icon_factory.h"
#include "ui/style/theme.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/widgets/virtual_column.h"

namespace trovalen::ui {

namespace {

// One opener is shared by all views, since open_folder is static and has no view to ask. It is
// created on the first call and stays empty until set_folder_opener fills it. The reference
// returned is what lets that method replace it.
SetsView::FolderOpener& folder_opener() {
    static SetsView::FolderOpener opener;
    return opener;
}

constexpr int CARD_GAP = 10;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The view

SetsView::SetsView(QWidget* content_area, ConfigManager& config, Window window)
    : View(content_area), _config(config), _window(std::move(window)) {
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
    auto* list_layout = new QVBoxLayout(_list);
    list_layout->setContentsMargins(0, 0, 6, 0);
    list_layout->setSpacing(0);
    _column = new VirtualColumn;
    _column->setObjectName("set_column");
    list_layout->addWidget(_column);
    list_layout->addStretch(1);
    _scroll->setWidget(_list);
    _scroll->viewport()->setAutoFillBackground(false);
    _list->setAutoFillBackground(false);
    layout->addWidget(_scroll, 1);

    refresh();
}

SetsView::~SetsView() {
    // The column outlives the sets its rows are made from (children go after members): it
    // must make nothing more once they are gone.
    _column->reset(0, {}, {}, 0);
}

void SetsView::on_show() {
    refresh();
}

// The pointer is passed on when an editor is opened, so an editor that is already open keeps the
// one it was given. The cards do not use it and need no rebuild.
void SetsView::set_scheduler(SchedulerManager* scheduler) {
    _scheduler = scheduler;
}

// The opener applies to all views at once. Passing an empty function brings back the desktop's
// default action.
void SetsView::set_folder_opener(FolderOpener opener) {
    folder_opener() = std::move(opener);
}

int SetsView::_index_of(const std::string& set_id) const {
    const auto it = _index.find(set_id);
    return it == _index.end() ? -1 : it->second;
}

QWidget* SetsView::card(const std::string& set_id) const {
    const int index = _index_of(set_id);
    return index < 0 ? nullptr : _column->row_widget(index);
}

QWidget* SetsView::show_card(const std::string& set_id) {
    const int index = _index_of(set_id);
    return index < 0 ? nullptr : _column->bring_into_view(index);
}

void SetsView::refresh() {
    const bool enabled = !_window.run_going();
    _new_button->setEnabled(enabled);
    _sets = _config.get_sets();
    _index.clear();
    for (std::size_t i = 0; i < _sets.size(); ++i) {
        // The first of a repeated id, as the store's look-up finds it.
        _index.emplace(_sets[i].id, static_cast<int>(i));
    }
    _heights.clear();
    _measures.clear();

    // The invitation exists only while there is no set, so that nothing finds it otherwise.
    if (_sets.empty() && _empty == nullptr) {
        _empty = new QLabel(EMPTY_TEXT);
        _empty->setObjectName("empty_label");
        _empty->setAlignment(Qt::AlignCenter);
        _empty->setFont(ui_font(13));
        // Generous space above the text.
        _empty->setContentsMargins(0, 60, 0, 0);
        keep_text_colour(_empty, colours::TEXT_GREY);
        static_cast<QVBoxLayout*>(_list->layout())->insertWidget(0, _empty);
    } else if (!_sets.empty() && _empty != nullptr) {
        _empty->hide();
        _empty->setParent(nullptr);
        _empty->deleteLater();
        _empty = nullptr;
    }
    const std::string running = _window.running_set_id();
    _column->reset(
        static_cast<int>(_sets.size()),
        [this, enabled, running](int index) -> QWidget* {
            const BackupSet& set = _sets[static_cast<std::size_t>(index)];
            return _build_card(set, enabled, !set.id.empty() && set.id == running, nullptr);
        },
        [this](int index, int width) {
            return _card_height(_sets[static_cast<std::size_t>(index)], width);
        },
        CARD_GAP);
}

int SetsView::_card_height(const BackupSet& set, int width) {
    // Cards differ in height only by their buttons, which wrap to a second line at a width
    // that depends on how many run buttons the mode gives.
    const bool sync = set.mode == BackupMode::sync;
    const auto key = std::make_pair(sync, width);
    if (const auto it = _heights.find(key); it != _heights.end()) {
        return it->second;
    }
    auto& measure = _measures[sync];
    if (!measure) {
        BackupSet sample = BackupSet::make_new();
        sample.mode = sync ? Choice<BackupMode>(BackupMode::sync)
                           : Choice<BackupMode>(BackupMode::incremental);
        sample.last_run = "2000-01-01T00:00:00";
        // Not a child of the page, where a search for a card's control would find it; the
        // application's style sheet gives it the same sizes all the same.
        measure.reset(_build_card(sample, true, false, nullptr));
        measure->hide();
        measure->ensurePolished();
    }
    const int height = measure->heightForWidth(width);
    _heights.emplace(key, height);
    return height;
}

SetCard* SetsView::_build_card(const BackupSet& set, bool enabled, bool running, QWidget* parent) {
    SetCard::Actions actions;
    actions.toggle_active = [this](const std::string& id, bool on) { toggle_active(id, on); };
    actions.edit = [this](const std::string& id) { edit_set(id); };
    actions.shortcut = [this](const std::string& id, const std::string& name) {
        create_shortcut(id, name);
    };
    actions.duplicate = [this](const std::string& id) { duplicate_set(id); };
    actions.run = _window.run;
    actions.verify = _window.verify;
    actions.restore = _window.restore;
    actions.remove = [this](const std::string& id) { delete_set(id); };
    actions.open = [](const std::string& path) { open_folder(path); };
    return new SetCard(set, enabled, running, actions, parent);
}

// ---------------------------------------------------------------------------------------------
// Actions

void SetsView::_open_editor(std::optional<BackupSet> existing) {
    // The finished set comes back only through the callback. _editor is a QPointer and turns null
    // by itself when the dialog is destroyed, so this view must not delete the dialog.
    _editor = new SetEditDialog(
        this, _config, [this](const BackupSet& set) { on_saved(set); }, std::move(existing),
        _scheduler);
}

void SetsView::new_set() {
    _open_editor(std::nullopt);
}

void SetsView::edit_set(const std::string& set_id) {
    // The editor gets the record as stored at the moment of the click. If the id is no longer in
    // the store, nothing opens.
    if (auto set = _config.get_set_by_id(set_id)) {
        _open_editor(std::move(set));
    }
}

void SetsView::on_saved(const BackupSet& set) {
    // The editor computes a next run only for a switched-on schedule, and only with a scheduler.
    // A failed save has shown its box through the store's reporter.
    (void)store_edited_set(_config, set, set.enabled && _scheduler != nullptr);
    refresh();
}

void SetsView::delete_set(const std::string& set_id) {
    const auto set = _config.get_set_by_id(set_id);
    const std::string name = set ? set->name : set_id;
    if (message_box::ask_yes_no(nullptr, "Delete Set",
                                qs("Delete '" + name + "'?\nThis cannot be undone."),
                                message_box::Default::no)) {
        // A failed save has shown its box through the store's reporter.
        (void)_config.delete_set(set_id);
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
    // A failed save has shown its box through the store's reporter.
    (void)_config.add_set(copy);
    refresh();
}

void SetsView::toggle_active(const std::string& set_id, bool active) {
    // One store operation on the one field, so a next run the scheduler writes meanwhile stays.
    // A failed save has shown its box through the store's reporter.
    (void)_config.modify_set(set_id, [active](BackupSet& set) { set.active = active; });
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
    // A replacement opener gets the path exactly as the set holds it; normalizing happens only on
    // the way to the desktop.
    if (folder_opener()) {
        folder_opener()(path);
        return;
    }
    // Failures are silent: the file manager reports what it cannot open.
    (void)platform::open_with_default_app(platform::normalize_path(path));
}

}  // namespace trovalen::ui
