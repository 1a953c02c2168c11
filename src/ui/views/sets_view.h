// The home view: a header with "+ New Set" and one card per backup set, in store order, with
// the set's actions. The view keeps no copies of sets: every change rebuilds all cards from the
// store.
#pragma once

#include <QPointer>
#include <functional>
#include <string>

#include "core/config/config.h"
#include "core/schedule/schedule_text.h"
#include "ui/views/set_edit_dialog.h"  // QPointer needs the complete type
#include "ui/views/view.h"

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace trovalen {
class SchedulerManager;
}

namespace trovalen::ui {

class App;

// Card texts beside the schedule line of core/schedule/schedule_text.h.
// "Last run: 05 Mar 2025 14:07", or empty.
std::string last_run_text(const BackupSet& set);
// The joined sources, "(no sources)", or the first 77 characters and "…" beyond 80.
std::string sources_text(const BackupSet& set);

class SetsView : public View {
    Q_OBJECT
public:
    static constexpr const char* EMPTY_TEXT =
        "No backup sets yet.\nClick '+ New Set' to get started.";

    SetsView(QWidget* content_area, ConfigManager& config, App& app);

    void on_show() override;
    void refresh() override;
    // Kept only to hand on to the set editor.
    void set_scheduler(SchedulerManager* scheduler) override;
    // Off while a backup runs: "+ New Set" and every card control are disabled; the source and
    // destination texts stay clickable.
    void set_buttons_enabled(bool enabled);
    bool buttons_enabled() const { return _buttons_enabled; }

    // Opens a folder or file with the desktop's default action. Tests replace it.
    using FolderOpener = std::function<void(const std::string& path)>;
    static void set_folder_opener(FolderOpener opener);

    // The actions of the header and the cards.
    void new_set();
    void edit_set(const std::string& set_id);
    void on_saved(const BackupSet& set);
    void delete_set(const std::string& set_id);
    void duplicate_set(const std::string& set_id);
    void toggle_active(const std::string& set_id, bool active);
    void create_shortcut(const std::string& set_id, const std::string& set_name);
    static void open_folder(const std::string& path);

    // For the tests.
    QPushButton* new_set_button() const { return _new_button; }
    QWidget* list_widget() const { return _list; }
    // The card of a set, or null.
    QWidget* card(const std::string& set_id) const;
    // The editor opened last, while it is open.
    SetEditDialog* editor() const { return _editor; }

private:
    QWidget* _build_card(const BackupSet& set, bool enabled);
    void _open_editor(std::optional<BackupSet> existing);

    ConfigManager& _config;
    App& _app;
    SchedulerManager* _scheduler = nullptr;
    bool _buttons_enabled = true;
    QPushButton* _new_button = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _list = nullptr;
    QVBoxLayout* _list_layout = nullptr;
    QPointer<SetEditDialog> _editor;
};

}  // namespace trovalen::ui
