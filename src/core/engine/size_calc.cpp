#include "core/engine/size_calc.h"

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/config/config.h"
#include "core/fs/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

class SizeWalk {
public:
    SizeWalk(const std::function<bool()>& cancelled, const std::vector<std::string>& exclude)
        : _exclude(exclude) {
        _options.file_status = true;
        _options.reparse_targets = &_targets;
        // Once per folder, not per entry: the walk stops within one listing of the flag.
        _options.cancel_between_entries = false;
        if (cancelled) {
            _options.cancel_test = cancelled;
        }
        _hooks.on_file = [this](const WalkFolder& folder, const platform::DirEntry& entry) {
            add_file(folder.path, entry);
        };
        _hooks.on_error = [this](const WalkFolder&, const std::string&, const std::error_code&) {
            _size.unreadable += 1;
        };
        _hooks.on_excluded = [this](const WalkFolder& folder, const platform::DirEntry& entry) {
            add_left_out(folder.path, entry);
        };
    }

    const SourcesSize& size() const { return _size; }

    // Adds one source. False when the walk was cancelled and nothing more may be added.
    bool add_source(const std::string& source) {
        if (source.empty()) {
            return true;
        }
        const std::string path = platform::absolute_path(source);
        platform::FileStatus status;
        if (std::error_code error = platform::file_status(path, status, true)) {
            if (error != std::errc::no_such_file_or_directory) {
                _size.unreadable += 1;
            }
            return true;
        }
        if (status.type == platform::EntryType::file) {
            _size.bytes += static_cast<std::int64_t>(status.size);
            return true;
        }
        if (status.type != platform::EntryType::folder) {
            return true;
        }
        // Reparse points that share a target, here or in another source of the same call, are
        // entered once.
        _targets.record(path);
        WalkFolder root;
        root.path = path;
        // The data folder is left out also where this source reaches it through a link.
        WalkOptions options = _options;
        skip_folders_inside(path, {ensure_data_folder()}, options);
        ExcludePatterns patterns;
        try {
            patterns = exclude_patterns_for(_exclude, path);
        } catch (const std::invalid_argument&) {
            // Counted as if there were none; the editor shows the fault.
        }
        options.exclude = &patterns;
        return walk_tree(root, options, _hooks);
    }

private:
    void add_file(const std::string& folder, const platform::DirEntry& entry) {
        if (entry.has_status) {
            _size.bytes += static_cast<std::int64_t>(entry.size);
            return;
        }
        platform::FileStatus status;
        if (!platform::file_status(platform::join_path(folder, entry.name), status, false) &&
            status.type == platform::EntryType::file) {
            _size.bytes += static_cast<std::int64_t>(status.size);
        }
    }

    // What the patterns leave out: a file as it is, a folder with everything inside it, walked
    // by the same rules without patterns.
    void add_left_out(const std::string& folder, const platform::DirEntry& entry) {
        if (entry.type == platform::EntryType::file) {
            add_left_out_file(folder, entry);
            return;
        }
        if (entry.type != platform::EntryType::folder) {
            return;
        }
        WalkFolder root;
        root.path = platform::join_path(folder, entry.name);
        WalkOptions options = _options;
        skip_folders_inside(root.path, {ensure_data_folder()}, options);
        WalkHooks hooks;
        hooks.on_file = [this](const WalkFolder& inside, const platform::DirEntry& file) {
            add_left_out_file(inside.path, file);
        };
        walk_tree(root, options, hooks);
    }

    void add_left_out_file(const std::string& folder, const platform::DirEntry& entry) {
        const std::int64_t counted = _size.bytes;
        add_file(folder, entry);
        _size.left_out_bytes += _size.bytes - counted;
        _size.bytes = counted;
        _size.left_out_files += 1;
    }

    const std::vector<std::string>& _exclude;
    SourcesSize _size;
    // A target that cannot be resolved is recorded by its own path.
    ReparseTargets _targets{true};
    WalkOptions _options;
    WalkHooks _hooks;
};

}  // namespace

void calculate_sources_size(const std::vector<std::string>& sources,
                            const std::function<bool()>& cancelled,
                            const std::function<void(std::int64_t)>& on_result) {
    measure_sources_size(sources, cancelled, [&](const SourcesSize& size) {
        if (on_result) {
            on_result(size.bytes);
        }
    });
}

void measure_sources_size(const std::vector<std::string>& sources,
                          const std::function<bool()>& cancelled,
                          const std::function<void(const SourcesSize&)>& on_result,
                          const std::vector<std::string>& exclude) {
    SizeWalk walk(cancelled, exclude);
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
        on_result(walk.size());
    }
}

}  // namespace trovalen
