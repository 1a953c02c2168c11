#include "ui/views/version_tree.h"

#include <QDateTime>
#include <algorithm>

#include "core/config/config.h"
#include "ui/shell/background_task.h"

namespace trovalen::ui {

std::string VersionTreeModel::Node::path() const {
    if (parent == nullptr) {
        return {};
    }
    const std::string above = parent->path();
    return above.empty() ? entry.name : above + "/" + entry.name;
}

VersionTreeModel::VersionTreeModel(FolderReader read, QObject* parent)
    : QAbstractItemModel(parent), _read_folder(std::move(read)) {}

VersionTreeModel::~VersionTreeModel() = default;

void VersionTreeModel::clear() {
    beginResetModel();
    ++_generation;
    _reads_pending = 0;
    _read_error.clear();
    _root.reset();
    endResetModel();
}

void VersionTreeModel::show_version(const VersionInfo& version) {
    clear();
    _version = version;
    beginResetModel();
    _root = std::make_unique<Node>();
    _root->entry.folder = true;
    endResetModel();
    _read(_root.get());
}

VersionTreeModel::Node* VersionTreeModel::_node(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : _root.get();
}

QModelIndex VersionTreeModel::_index_of(Node* node, int column) const {
    if (node == nullptr || node == _root.get()) {
        return {};
    }
    return createIndex(node->row, column, node);
}

QModelIndex VersionTreeModel::index(int row, int column, const QModelIndex& parent) const {
    const Node* folder = _node(parent);
    if (folder == nullptr || row < 0 || column < 0 || column >= COLUMNS ||
        row >= static_cast<int>(folder->children.size())) {
        return {};
    }
    return createIndex(row, column, folder->children[static_cast<std::size_t>(row)].get());
}

QModelIndex VersionTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) {
        return {};
    }
    return _index_of(_node(child)->parent);
}

int VersionTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) {
        return 0;
    }
    const Node* folder = _node(parent);
    return folder == nullptr ? 0 : static_cast<int>(folder->children.size());
}

int VersionTreeModel::columnCount(const QModelIndex& /*parent*/) const {
    return COLUMNS;
}

bool VersionTreeModel::hasChildren(const QModelIndex& parent) const {
    const Node* folder = _node(parent);
    if (folder == nullptr || !folder->entry.folder) {
        return false;
    }
    // An unread folder shows its expander: whether it holds anything is learnt on opening it.
    return folder->load != Node::Load::read || !folder->children.empty();
}

bool VersionTreeModel::canFetchMore(const QModelIndex& parent) const {
    const Node* folder = _node(parent);
    return folder != nullptr && folder->entry.folder && folder->load == Node::Load::unread;
}

void VersionTreeModel::fetchMore(const QModelIndex& parent) {
    if (canFetchMore(parent)) {
        _read(_node(parent));
    }
}

void VersionTreeModel::_read(Node* folder) {
    folder->load = Node::Load::reading;
    ++_reads_pending;
    const std::uint64_t generation = _generation;
    run_in_background(
        this,
        [read = _read_folder, version = _version, relative = folder->path()] {
            return read(version, relative);
        },
        [this, generation, folder](Result<std::vector<VersionEntry>> entries) {
            // The nodes of an earlier version are gone; those of this one live as long as it.
            if (generation == _generation) {
                --_reads_pending;
                _arrived(folder, std::move(entries));
            }
        });
}

void VersionTreeModel::_arrived(Node* folder, Result<std::vector<VersionEntry>> entries) {
    folder->load = Node::Load::read;
    if (!entries) {
        _read_error = QString::fromStdString(entries.error().message);
        // Its expander goes: there is nothing to show in it.
        const QModelIndex at = _index_of(folder);
        emit dataChanged(at, at);
        emit folder_loaded();
        return;
    }
    if (!entries->empty()) {
        beginInsertRows(_index_of(folder), 0, static_cast<int>(entries->size()) - 1);
        for (VersionEntry& entry : *entries) {
            auto node = std::make_unique<Node>();
            node->entry = std::move(entry);
            node->parent = folder;
            node->row = static_cast<int>(folder->children.size());
            // A folder ticked whole holds ticked entries; a partly ticked one has been read.
            node->check = folder->check == Qt::Checked ? Qt::Checked : Qt::Unchecked;
            folder->children.push_back(std::move(node));
        }
        endInsertRows();
    }
    emit folder_loaded();
}

QVariant VersionTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) {
        return {};
    }
    const Node* node = _node(index);
    const VersionEntry& entry = node->entry;
    if (role == Qt::CheckStateRole && index.column() == NAME) {
        return node->check;
    }
    if (role == Qt::ToolTipRole && index.column() == NAME) {
        return QString::fromStdString(node->path());
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    switch (index.column()) {
        case NAME:
            return QString::fromStdString(entry.name);
        case SIZE:
            return entry.folder
                       ? QVariant()
                       : QString::fromStdString(format_size(static_cast<double>(entry.size)));
        case MODIFIED: {
            if (entry.mtime_ns == 0) {
                return {};
            }
            const QDateTime time = QDateTime::fromMSecsSinceEpoch(entry.mtime_ns / 1000000);
            return time.toString(QStringLiteral("dd MMM yyyy HH:mm"));
        }
        default:
            return {};
    }
}

bool VersionTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::CheckStateRole || index.column() != NAME) {
        return false;
    }
    Node* node = _node(index);
    // A click on a partly ticked folder ticks all of it.
    const auto state = static_cast<Qt::CheckState>(value.toInt());
    _set_down(node, state == Qt::Unchecked ? Qt::Unchecked : Qt::Checked);
    _update_up(node->parent);
    emit checks_changed();
    return true;
}

void VersionTreeModel::_set_down(Node* node, Qt::CheckState state) {
    node->check = state;
    for (auto& child : node->children) {
        _set_down(child.get(), state);
    }
    if (!node->children.empty()) {
        emit dataChanged(_index_of(node->children.front().get()),
                         _index_of(node->children.back().get()), {Qt::CheckStateRole});
    }
    const QModelIndex at = _index_of(node);
    if (at.isValid()) {
        emit dataChanged(at, at, {Qt::CheckStateRole});
    }
}

void VersionTreeModel::_update_up(Node* node) {
    for (; node != nullptr; node = node->parent) {
        const auto all = [node](Qt::CheckState state) {
            return std::all_of(node->children.begin(), node->children.end(),
                               [state](const auto& child) { return child->check == state; });
        };
        node->check = all(Qt::Checked)     ? Qt::Checked
                      : all(Qt::Unchecked) ? Qt::Unchecked
                                           : Qt::PartiallyChecked;
        const QModelIndex at = _index_of(node);
        if (at.isValid()) {
            emit dataChanged(at, at, {Qt::CheckStateRole});
        }
    }
}

Qt::ItemFlags VersionTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == NAME) {
        flags |= Qt::ItemIsUserCheckable;
    }
    return flags;
}

QVariant VersionTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case NAME:
            return QStringLiteral("Name");
        case SIZE:
            return QStringLiteral("Size");
        case MODIFIED:
            return QStringLiteral("Modified");
        default:
            return {};
    }
}

void VersionTreeModel::_collect(const Node* node, std::vector<std::string>& paths) const {
    for (const auto& child : node->children) {
        if (child->check == Qt::Checked) {
            paths.push_back(child->path());
        } else if (child->check == Qt::PartiallyChecked) {
            _collect(child.get(), paths);
        }
    }
}

std::vector<std::string> VersionTreeModel::checked_paths() const {
    std::vector<std::string> paths;
    if (_root && !all_checked()) {
        _collect(_root.get(), paths);
    }
    return paths;
}

bool VersionTreeModel::all_checked() const {
    return _root && !_root->children.empty() && _root->check == Qt::Checked;
}

bool VersionTreeModel::any_checked() const {
    return _root && _root->check != Qt::Unchecked;
}

QModelIndex VersionTreeModel::index_of(const std::string& relative_path) const {
    const Node* node = _root.get();
    std::size_t start = 0;
    while (node != nullptr && start <= relative_path.size()) {
        const std::size_t end = std::min(relative_path.find('/', start), relative_path.size());
        const std::string name = relative_path.substr(start, end - start);
        const auto it = std::find_if(node->children.begin(), node->children.end(),
                                     [&](const auto& child) { return child->entry.name == name; });
        if (it == node->children.end()) {
            return {};
        }
        node = it->get();
        if (end == relative_path.size()) {
            return _index_of(const_cast<Node*>(node));
        }
        start = end + 1;
    }
    return {};
}

}  // namespace trovalen::ui
