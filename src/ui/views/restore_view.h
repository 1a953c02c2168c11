// The Restore page of one set, opened from its card: the set's versions (newest first, their
// sizes added as a background walk finds them), the tree of the chosen version with a box for
// every file and folder and a filter for names, and the two ways back: to where each file was
// backed up from, or into a folder the user picks. The restore itself runs on the run page,
// which shows its progress and result as for a run.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "core/versions/versions.h"
#include "ui/views/version_tree.h"
#include "ui/views/view.h"

namespace trovalen {
class ConfigManager;
}

namespace trovalen::ui {

// Where the page reads versions and their folders from; tests put their own in place. Both are
// called on worker threads.
struct VersionBrowser {
    std::function<Result<std::vector<VersionInfo>>(const BackupSet& set, bool with_sizes)>
        list_versions;
    VersionTreeModel::FolderReader list_folder;
};
// The versions module's own.
VersionBrowser real_version_browser();

class RestoreView : public View {
    Q_OBJECT
public:
    // What the page needs of the window around it, handed over when the page is made: the
    // window holds the one "a run goes" flag and the run page a restore runs on.
    struct Window {
        // While a run goes, nothing can be restored.
        std::function<bool()> run_going;
        // "Back to Sets".
        std::function<void()> back;
        // Shows the run page and starts there the restore of the set as options say.
        std::function<void(const std::string& set_id, RestoreOptions options)> restore;
    };

    RestoreView(QWidget* parent, ConfigManager& config, Window window,
                VersionBrowser browser = real_version_browser());

    // Whenever a run starts or ends: the restore buttons follow.
    void run_going_changed() { _update_buttons(); }

    // Shows the set's versions, read in the background; an unknown id shows nothing.
    void open_set(const std::string& set_id);
    const std::string& set_id() const { return _set_id; }
    void set_browser(VersionBrowser browser);

    // The two restores of what is ticked; each first asks before anything could be replaced.
    void restore_to_original();
    void restore_to_folder();

    // A version's name in the list: "31 Dec 2026 06:15:55", or "Current backup".
    static QString version_title(const VersionInfo& version);

    // Widgets, for the tests.
    QLabel* set_line() const { return _set_line; }
    QLabel* status_line() const { return _status; }
    QListWidget* version_list() const { return _versions_list; }
    QTreeView* tree() const { return _tree; }
    VersionTreeModel* model() const { return _model; }
    QSortFilterProxyModel* filtered() const { return _filter_model; }
    QLineEdit* filter_box() const { return _filter; }
    QPushButton* restore_button() const { return _restore_original; }
    QPushButton* restore_to_button() const { return _restore_to; }
    // Background reads begun and not yet arrived (the version list and its sizes).
    int reads_pending() const { return _reads_pending; }

private:
    void _build();
    // The set's versions read in the background, with their sizes or without.
    void _read_versions(const BackupSet& set, bool with_sizes);
    void _versions_arrived(Result<std::vector<VersionInfo>> versions);
    void _sizes_arrived(Result<std::vector<VersionInfo>> versions);
    void _choose_version(int row);
    void _update_buttons();
    // Asks whether a file already at target_text that differs may be replaced; the restore
    // then runs on the run page.
    void _start(const std::string& to, const QString& target_text, bool ask);

    ConfigManager& _config;
    Window _window;
    VersionBrowser _browser;
    std::string _set_id;
    std::vector<VersionInfo> _versions;
    // Moves on with every set opened: a listing made for an earlier one is dropped.
    std::uint64_t _generation = 0;
    int _reads_pending = 0;

    QLabel* _set_line = nullptr;
    QLabel* _status = nullptr;
    QListWidget* _versions_list = nullptr;
    QLineEdit* _filter = nullptr;
    QTreeView* _tree = nullptr;
    VersionTreeModel* _model = nullptr;
    QSortFilterProxyModel* _filter_model = nullptr;
    QPushButton* _restore_original = nullptr;
    QPushButton* _restore_to = nullptr;
};

}  // namespace trovalen::ui
