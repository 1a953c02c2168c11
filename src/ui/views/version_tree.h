// The tree of one version as the Restore view shows it: a folder's entries are read only when
// the folder is first opened, on a worker thread, so that a version of a million files costs
// what the user looks at and a slow drive never holds the window. Every entry has a check box;
// a folder's box ticks or clears all of it, and shows partly ticked when only some of what it
// holds is chosen.
#pragma once

#include <QAbstractItemModel>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "core/versions/versions.h"

namespace trovalen::ui {

class VersionTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // Reads the entries of one folder of the version ("" for its root); called on a worker
    // thread.
    using FolderReader = std::function<Result<std::vector<VersionEntry>>(
        const VersionInfo& version, const std::string& relative_folder)>;

    enum Column { NAME, SIZE, MODIFIED, COLUMNS };

    explicit VersionTreeModel(FolderReader read, QObject* parent = nullptr);
    ~VersionTreeModel() override;

    // Where the folders read from now on come from.
    void set_reader(FolderReader read) { _read_folder = std::move(read); }
    // Shows version's root (read in the background); what the last version had loaded is
    // forgotten and a read still on its way for it is dropped when it arrives.
    void show_version(const VersionInfo& version);
    // Nothing shown.
    void clear();

    // The chosen entries, relative to the version and '/' separated, in tree order: a folder
    // ticked whole stands for all it holds and its entries are not listed again. Empty when
    // the whole root is ticked: all of the version.
    std::vector<std::string> checked_paths() const;
    bool all_checked() const;
    bool any_checked() const;
    // The last read that failed, for the view to show; empty when none did.
    const QString& read_error() const { return _read_error; }
    // Reads begun and not yet arrived.
    int reads_pending() const { return _reads_pending; }
    // The model index of a '/' separated path among the loaded entries; invalid when not
    // loaded.
    QModelIndex index_of(const std::string& relative_path) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    // A folder's entries arrived (or its read failed); the view may filter again.
    void folder_loaded();
    // A box was ticked or cleared.
    void checks_changed();

private:
    struct Node {
        VersionEntry entry;
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
        enum class Load { unread, reading, read } load = Load::unread;
        Qt::CheckState check = Qt::Unchecked;
        // Where it stands among its folder's entries, which are only ever added all at once.
        int row = 0;
        std::string path() const;
    };

    Node* _node(const QModelIndex& index) const;
    QModelIndex _index_of(Node* node, int column = 0) const;
    void _read(Node* folder);
    void _arrived(Node* folder, Result<std::vector<VersionEntry>> entries);
    // Gives node and everything loaded below it the state.
    void _set_down(Node* node, Qt::CheckState state);
    // The folders above node take the state their entries add up to.
    void _update_up(Node* node);
    void _collect(const Node* node, std::vector<std::string>& paths) const;

    FolderReader _read_folder;
    VersionInfo _version;
    std::unique_ptr<Node> _root;
    // Moves on with every version shown: a read made for an earlier one is dropped.
    std::uint64_t _generation = 0;
    int _reads_pending = 0;
    QString _read_error;
};

}  // namespace trovalen::ui
