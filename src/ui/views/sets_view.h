// The home view: a header with "+ New Set" and one card per backup set, in store order, with
// the set's actions. Every change reads the sets from the store again and rebuilds the cards;
// only the cards in or near the viewport exist as widgets (a virtual column), so the page costs
// what is on screen however many sets there are.
#pragma once

#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/schedule/schedule_text.h"
#include "ui/views/set_card.h"
#include "ui/views/set_edit_dialog.h"  // QPointer needs the complete type
#include "ui/views/view.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace trovalen {
class SchedulerManager;
}

namespace trovalen::ui {

class VirtualColumn;

class SetsView : public View {
    Q_OBJECT
public:
    static constexpr const char* EMPTY_TEXT =
        "No backup sets yet.\nClick '+ New Set' to get started.";

    // What the page needs of the window around it, handed over when the page is made: the
    // window holds the one "a run goes" flag and the run view.
    struct Window {
        // While a run goes, "+ New Set" and every card control are disabled (the source and
        // destination texts stay clickable), and the card of the set that runs says so.
        std::function<bool()> run_going;
        std::function<std::string()> running_set_id;
        // Shows the run view and starts there a run of the set in that mode, or its verify.
        std::function<void(const std::string& set_id, BackupMode mode)> run;
        std::function<void(const std::string& set_id)> verify;
        // Shows the Restore page of the set.
        std::function<void(const std::string& set_id)> restore;
    };

    SetsView(QWidget* content_area, ConfigManager& config, Window window);
    ~SetsView() override;

    void on_show() override;
    // Also whenever a run starts or ends.
    void refresh() override;
    // Kept only to hand on to the set editor.
    void set_scheduler(SchedulerManager* scheduler) override;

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
    // The card of a set while it exists (in or near the viewport), or null.
    QWidget* card(const std::string& set_id) const;
    // Scrolls the page to the set's card and returns it; null when no set has that id.
    QWidget* show_card(const std::string& set_id);
    QScrollArea* scroll_area() const { return _scroll; }
    // The editor opened last, while it is open.
    SetEditDialog* editor() const { return _editor; }

private:
    SetCard* _build_card(const BackupSet& set, bool enabled, bool running, QWidget* parent);
    // A card's height at a width: that of a card of the same kind, measured once per width.
    int _card_height(const BackupSet& set, int width);
    int _index_of(const std::string& set_id) const;
    void _open_editor(std::optional<BackupSet> existing);

    ConfigManager& _config;
    Window _window;
    SchedulerManager* _scheduler = nullptr;
    QPushButton* _new_button = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _list = nullptr;
    QLabel* _empty = nullptr;
    VirtualColumn* _column = nullptr;
    // The sets as the store held them at the last refresh, and where each id stands.
    std::vector<BackupSet> _sets;
    std::map<std::string, int> _index;
    // Cards never shown, one per kind, that give the others' heights; and those heights.
    std::map<bool, std::unique_ptr<SetCard>> _measures;
    std::map<std::pair<bool, int>, int> _heights;
    QPointer<SetEditDialog> _editor;
};

}  // namespace trovalen::ui
