// The set editor's estimate of how much data a set's sources hold.
#include <string>
#include <unordered_set>
#include <vector>

#include "core/engine/data_folder.h"
#include "core/engine/size_calc.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

class SizeWalk {
public:
    explicit SizeWalk(const std::function<bool()>& cancelled) : _cancelled(cancelled) {}

    std::int64_t total() const { return _total; }

    // Adds one source. False when the walk was cancelled and nothing more may be added.
    bool add_source(const std::string& source) {
        const std::string path = platform::normalize_path(source);
        platform::FileStatus status;
        if (platform::file_status(path, status, true)) {
            return true;
        }
        if (status.type == platform::EntryType::file) {
            _total += static_cast<std::int64_t>(status.size);
            return true;
        }
        if (status.type != platform::EntryType::folder) {
            return true;
        }
        _targets.insert(resolved_key(path));
        return walk(path);
    }

private:
    // The case-folded final target of a path; the path itself when it cannot be resolved.
    static std::string resolved_key(const std::string& path) {
        std::string target;
        if (platform::resolve_final_path(path, target)) {
            return platform::case_fold_path(path);
        }
        return platform::case_fold_path(target);
    }

    bool is_cancelled() const { return _cancelled && _cancelled(); }

    bool walk(const std::string& root) {
        const std::string& data_folder = app_data_dir();
        std::vector<std::string> stack{root};
        std::vector<platform::DirEntry> entries;
        platform::ListOptions options;
        options.file_status = true;
        while (!stack.empty()) {
            // Once per folder, not per entry: the walk stops within one listing of the flag.
            if (is_cancelled()) {
                return false;
            }
            const std::string folder = std::move(stack.back());
            stack.pop_back();
            entries.clear();
            if (platform::list_directory(folder, entries, options)) {
                continue;
            }
            for (const platform::DirEntry& entry : entries) {
                if (entry.type == platform::EntryType::folder) {
                    std::string child = platform::join_path(folder, entry.name);
                    if (platform::case_fold_path(child) == data_folder) {
                        continue;
                    }
                    // Reparse points that share a target, here or in another source of the same
                    // call, are entered once.
                    if (entry.reparse_point && !_targets.insert(resolved_key(child)).second) {
                        continue;
                    }
                    stack.push_back(std::move(child));
                } else if (entry.type == platform::EntryType::file) {
                    add_file(folder, entry);
                }
            }
        }
        return true;
    }

    void add_file(const std::string& folder, const platform::DirEntry& entry) {
        if (entry.has_status) {
            _total += static_cast<std::int64_t>(entry.size);
            return;
        }
        platform::FileStatus status;
        if (!platform::file_status(platform::join_path(folder, entry.name), status, false) &&
            status.type == platform::EntryType::file) {
            _total += static_cast<std::int64_t>(status.size);
        }
    }

    const std::function<bool()>& _cancelled;
    std::int64_t _total = 0;
    std::unordered_set<std::string> _targets;
};

}  // namespace

void calculate_sources_size(const std::vector<std::string>& sources,
                            const std::function<bool()>& cancelled,
                            const std::function<void(std::int64_t)>& on_result) {
    SizeWalk walk(cancelled);
    try {
        for (const std::string& source : sources) {
            if (!walk.add_source(source)) {
                break;
            }
        }
    } catch (...) {
        // Runs on a thread of its own: whatever went wrong, the caller still gets one result,
        // the total reached so far.
    }
    if (on_result) {
        on_result(walk.total());
    }
}

}  // namespace trovalen
