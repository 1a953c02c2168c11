/*
 * Finds the versions of a backup set, lists one folder of a version and restores chosen files from
 * a version on several threads. Lookup and listing return a Result whose error is a text for the
 * user. A restore resolves the version, turns the chosen paths into a full list of source and
 * target pairs, and only then starts copying, so a wrong path ends it before anything is written.
 * The copying threads share one index into that list, a few atomic counters and a progress record
 * under a mutex. The run ends by filling the summary, calling the completion and waking those who
 * wait, in that order.
 */
#include "core/versions/versions.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/fs/engine_constants.h"
#include "core/fs/file_error.h"
#include "core/fs/file_ops.h"
#include "core/fs/tree_walk.h"
#include "core/run/run_log.h"
#include "core/run/version_store.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// Counted in files handled by all copying threads together, not per thread.
constexpr std::int64_t PROGRESS_EVERY = 200;
constexpr int DEFAULT_RESTORE_THREADS = 4;
// 1 MiB. A comparison holds two such buffers, so four threads comparing at once use 8 MiB.
constexpr std::size_t COMPARE_CHUNK = 1 << 20;

bool keeps_versions(const BackupSet& set) {
    return set.timestamp_mode == SnapshotMode::versions;
}

// A '/'-separated path below a version in the system's form under base; none when a step
// would leave the version (".."), or names nothing.
std::optional<std::string> below(const std::string& base, const std::string& relative) {
    // Splits at each '/' and joins the steps to base one at a time. Empty steps and "." are passed
    // over, so "" gives base itself and "docs//a.txt" gives the same path as "docs/a.txt".
    std::string path = base;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        const std::string step = relative.substr(start, end - start);
        // Refused wherever it stands, even where the path would end up inside again, as in
        // "docs/../a.txt".
        if (step == "..") {
            return std::nullopt;
        }
        // A step can't hold '/' here, but it may hold another separator the system knows, such as
        // a backslash on Windows. Such a step would be several steps in one and could carry a ".."
        // past the check above, so the whole path is refused.
        if (!step.empty() && step != "." &&
            step.find_first_of(platform::path_separators()) == std::string::npos) {
            path = platform::join_path(path, step);
        } else if (!step.empty() && step != ".") {
            return std::nullopt;
        }
        start = end + 1;
    }
    return path;
}

struct FileOfVersion {
    std::string path;      // in the version
    std::string relative;  // below the version, system separators
    std::int64_t size = 0;
    // A link is restored with copy_link and its content is never compared with what stands at the
    // target.
    bool link = false;
};

// Every file (and symbolic link) below folder in the version, the engine's own files left out.
void walk_version(const std::string& version_root, const std::string& folder,
                  const std::atomic<bool>* cancel, std::vector<FileOfVersion>& out,
                  const std::function<void(const std::string&, const std::error_code&)>& on_error) {
    WalkOptions options;
    options.skip_data_folder = false;
    options.skip_engine_files = true;
    options.file_status = true;
    options.read_ahead_threads = 2;
    options.cancel = cancel;
    WalkHooks hooks;
    auto add = [&](const WalkFolder& at, const platform::DirEntry& entry, bool link) {
        FileOfVersion file;
        file.path = platform::join_path(at.path, entry.name);
        file.relative = platform::relative_path(file.path, version_root).value_or(entry.name);
        file.size = static_cast<std::int64_t>(entry.size);
        file.link = link;
        out.push_back(std::move(file));
    };
    hooks.on_file = [&](const WalkFolder& at, const platform::DirEntry& entry) {
        add(at, entry, false);
    };
    // Of the entries that are neither file nor folder, just symbolic links are taken; the other
    // kinds are passed over without an error.
    hooks.on_other = [&](const WalkFolder& at, const platform::DirEntry& entry) {
        if (entry.type == platform::EntryType::symlink) {
            add(at, entry, true);
        }
    };
    hooks.on_error = [&](const WalkFolder& at, const std::string& name,
                         const std::error_code& error) {
        if (on_error) {
            // An empty name means the error concerns the folder being walked rather than an entry
            // in it.
            on_error(name.empty() ? at.path : platform::join_path(at.path, name), error);
        }
    };
    WalkFolder root;
    root.path = folder;
    walk_tree(root, options, hooks);
}

// Expects the versions newest first, as list_versions builds them. A file counts as shared when
// the version just before holds the same relative path with the same file identity. A 10 MB file
// hard-linked through three versions adds 10 MB to bytes in each, but to bytes_not_shared only in
// the oldest.
void count_sizes(std::vector<VersionInfo>& versions) {
    // Oldest first, so that each version is compared with the one before it.
    std::unordered_map<std::string, platform::FileIdentity> before;
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
        std::vector<FileOfVersion> files;
        walk_version(it->folder, it->folder, nullptr, files, {});
        std::unordered_map<std::string, platform::FileIdentity> now;
        now.reserve(files.size());
        for (const auto& file : files) {
            it->files += 1;
            it->bytes += file.size;
            platform::FileIdentity identity;
            const bool known = !platform::file_identity(file.path, identity, false);
            const auto old = before.find(file.relative);
            // A file whose identity can't be read counts as not shared. It is also left out of the
            // map below, so the next newer version counts its own copy as not shared too.
            if (!known || old == before.end() || !(old->second == identity)) {
                it->bytes_not_shared += file.size;
            }
            if (known) {
                now.emplace(file.relative, identity);
            }
        }
        // Only the neighbouring version is remembered. A file that is missing from one version and
        // back in the next counts as not shared there, even if an older version holds the same
        // one.
        before = std::move(now);
    }
}

// Whether the two files hold the same bytes.
bool same_content(const std::string& a, const std::string& b, std::int64_t size) {
    platform::FileStatus status;
    if (platform::file_status(b, status, false) || status.type != platform::EntryType::file ||
        static_cast<std::int64_t>(status.size) != size) {
        return false;
    }
    // The paths are UTF-8. A plain narrow string would be read in the system's code page on
    // Windows, and names with other letters would not open.
    std::ifstream in_a(std::filesystem::u8path(a), std::ios::binary);
    std::ifstream in_b(std::filesystem::u8path(b), std::ios::binary);
    if (!in_a || !in_b) {
        return false;
    }
    std::vector<char> buffer_a(COMPARE_CHUNK);
    std::vector<char> buffer_b(COMPARE_CHUNK);
    for (;;) {
        in_a.read(buffer_a.data(), static_cast<std::streamsize>(buffer_a.size()));
        in_b.read(buffer_b.data(), static_cast<std::streamsize>(buffer_b.size()));
        const std::streamsize got_a = in_a.gcount();
        if (got_a != in_b.gcount() ||
            std::memcmp(buffer_a.data(), buffer_b.data(), static_cast<std::size_t>(got_a)) != 0) {
            return false;
        }
        // A short read sets both eof and fail, which ends the loop. With 2.5 MiB files, two full
        // chunks match, the third read gets 0.5 MiB and the comparison ends there. With files of
        // exactly 1 MiB the first read is full without reaching the end, so a second read of 0
        // bytes ends it.
        if (got_a == 0 || !in_a || !in_b) {
            return in_a.eof() == in_b.eof() && got_a == in_b.gcount();
        }
    }
}

}  // namespace

Result<std::vector<VersionInfo>> list_versions(const BackupSet& set, bool with_sizes) {
    std::vector<VersionInfo> out;
    if (keeps_versions(set)) {
        for (const auto& folder : list_version_folders(snapshot_root(set))) {
            if (folder.in_progress) {
                continue;
            }
            VersionInfo version;
            version.stamp = folder.stamp;
            version.folder = folder.folder;
            out.push_back(std::move(version));
        }
    } else {
        if (set.destination.empty()) {
            return fail("The set has no destination folder.");
        }
        VersionInfo version;
        version.stamp = "current";
        version.folder = platform::absolute_path(set.destination);
        version.current = true;
        out.push_back(std::move(version));
    }
    if (with_sizes) {
        count_sizes(out);
        for (auto& version : out) {
            // The destination has no earlier version to share files with, so all its bytes are its
            // own.
            if (version.current) {
                version.bytes_not_shared = version.bytes;
            }
        }
    }
    return out;
}

Result<VersionInfo> find_version(const BackupSet& set, const std::string& which) {
    // Answered before the list is read, so the destination can be restored from even when the set
    // keeps versions and the list would not contain it.
    if (which == "current") {
        if (set.destination.empty()) {
            return fail("The set has no destination folder.");
        }
        VersionInfo version;
        version.stamp = "current";
        version.folder = platform::absolute_path(set.destination);
        version.current = true;
        return version;
    }
    auto versions = list_versions(set, false);
    if (!versions) {
        return fail(versions.error().message);
    }
    if (versions->empty()) {
        return fail("The set has no complete version yet.");
    }
    // Relies on the list being newest first. For a set that keeps no versions the list has the
    // destination as its one entry, so "latest" gives that.
    if (which == "latest" || which.empty()) {
        return versions->front();
    }
    for (const auto& version : *versions) {
        if (version.stamp == which) {
            return version;
        }
    }
    return fail("No version '" + which + "' of the set.");
}

Result<std::vector<VersionEntry>> list_version_folder(const VersionInfo& version,
                                                      const std::string& relative_folder) {
    const auto folder = below(version.folder, relative_folder);
    if (!folder) {
        return fail("Not a folder of the version: '" + relative_folder + "'");
    }
    std::vector<platform::DirEntry> entries;
    platform::ListOptions options;
    options.file_status = true;
    if (std::error_code error = platform::list_directory(*folder, entries, options)) {
        return fail("'" + *folder + "' could not be read: " + error.message());
    }
    std::vector<VersionEntry> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        if (engine_file_kind(entry.name) != EngineFile::none) {
            continue;
        }
        if (entry.type != platform::EntryType::file && entry.type != platform::EntryType::folder &&
            entry.type != platform::EntryType::symlink) {
            continue;
        }
        VersionEntry item;
        item.name = entry.name;
        // A symbolic link is listed as a non-folder, whatever it points to.
        item.folder = entry.type == platform::EntryType::folder;
        item.size = static_cast<std::int64_t>(entry.size);
        item.mtime_ns = entry.mtime;
        out.push_back(std::move(item));
    }
    std::sort(out.begin(), out.end(), [](const VersionEntry& a, const VersionEntry& b) {
        if (a.folder != b.folder) {
            return a.folder;
        }
        // Names compare byte by byte, so capitals come before small ASCII letters: "Zoo" stands
        // before "apple".
        return a.name < b.name;
    });
    return out;
}

RestoreEngine::RestoreEngine(BackupSet set, RestoreOptions options, RunCallbacks callbacks,
                             std::string log_file, int copy_threads)
    : _set(std::move(set)),
      _options(std::move(options)),
      _callbacks(std::move(callbacks)),
      _log_file(std::move(log_file)),
      _copy_threads(copy_threads) {}

// The worker uses this object's members, so it has to be joined before they go. A restore still
// under way is cancelled first, which keeps the wait short. The join is needed even after
// _finished is set, because run still closes its log and frees its locals after that.
RestoreEngine::~RestoreEngine() {
    std::thread worker;
    {
        std::lock_guard guard(_worker_lock);
        worker = std::move(_worker);
        if (!_finished && worker.joinable()) {
            _cancel.store(true);
        }
    }
    // Outside the lock: the worker takes it to say it has finished.
    if (worker.joinable()) {
        worker.join();
    }
}

void RestoreEngine::start() {
    std::lock_guard guard(_worker_lock);
    // A thread that has ended stays joinable until it is joined, which happens in the destructor.
    // A second start is therefore ignored even after the first restore is over.
    if (_worker.joinable()) {
        return;
    }
    _worker = std::thread([this] { run(); });
}

// A negative timeout waits without limit and 0 just asks. False means the time ran out while the
// restore goes on; nothing is cancelled. Something must have started the restore, or a wait
// without limit does not return.
bool RestoreEngine::wait(int timeout_ms) {
    std::unique_lock guard(_worker_lock);
    if (timeout_ms < 0) {
        _finished_cv.wait(guard, [this] { return _finished; });
    } else if (!_finished_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                      [this] { return _finished; })) {
        return false;
    }
    return true;
}

namespace {

// One unit of work for the copying threads. The list of these is complete before the first thread
// starts and is not changed afterwards, so the threads read it without a lock.
struct RestoreItem {
    FileOfVersion file;
    std::string target;
};

// Where a file of the version came from: a source that is a file went in under its own name, a
// source that is a folder with its contents at the version's top. A top name another source
// does not hold goes back into the first folder source that has it, or else the first one.
std::optional<std::string> original_place(const std::vector<std::string>& sources,
                                          const std::string& relative) {
    const std::string separators(platform::path_separators());
    const std::size_t cut = relative.find_first_of(separators);
    const std::string top = relative.substr(0, cut);
    std::vector<std::string> folders;
    for (const auto& source : sources) {
        if (source.empty()) {
            continue;
        }
        const std::string absolute = platform::absolute_path(source);
        platform::FileStatus status;
        const bool is_file = !platform::file_status(absolute, status, true) &&
                             status.type == platform::EntryType::file;
        if (cut == std::string::npos && platform::file_name(absolute) == top &&
            (is_file || !platform::is_directory(absolute))) {
            // A source that no longer exists could have been a file or a folder. When it is the
            // only source, a matching name is enough to take it for the file: a deleted
            // /home/a/notes.txt comes back at that path and not as /home/a/notes.txt/notes.txt.
            // With several sources it is treated as a folder instead.
            if (is_file || sources.size() == 1) {
                return absolute;
            }
        }
        if (!is_file) {
            folders.push_back(absolute);
        }
    }
    for (const auto& folder : folders) {
        if (platform::exists(platform::join_path(folder, top))) {
            return platform::join_path(folder, relative);
        }
    }
    if (!folders.empty()) {
        return platform::join_path(folders.front(), relative);
    }
    // Reached when there is no folder source and no file source matches; the caller reports the
    // file and goes on with the others.
    return std::nullopt;
}

}  // namespace

void RestoreEngine::run() {
    RunLog log(_log_file, _set.name);
    ProgressInfo progress;
    std::mutex progress_lock;
    // The receiver gets a copy and is called with the lock released, so a slow one does not hold
    // up threads that update the counts. The copying threads call this themselves, so on_progress
    // can run on several threads at once.
    auto emit = [&] {
        ProgressInfo copy;
        {
            std::lock_guard guard(progress_lock);
            copy = progress;
        }
        if (_callbacks.on_progress) {
            try {
                _callbacks.on_progress(copy);
            } catch (...) {
                // A receiver's failure must not end the restore.
            }
        }
    };
    // Adds to the error count that ends up in the summary. The copying threads call it too, so
    // on_error can come from several threads at once.
    auto report = [&](const std::string& path, ErrorKind kind, const std::string& text) {
        {
            std::lock_guard guard(progress_lock);
            progress.error_count += 1;
        }
        log.error(path, std::string(to_text(kind)), text);
        if (_callbacks.on_error) {
            try {
                _callbacks.on_error(_set.name, path, std::string(to_text(kind)) + ": " + text);
            } catch (...) {
                // A receiver's failure must not end the restore.
            }
        }
    };
    // Each return path of run goes through here once. Success means the run reached its end;
    // single files may still have failed.
    auto finish = [&](bool success, const std::string& message) {
        log.info(message);
        _summary.finished = success;
        if (_callbacks.on_complete) {
            _callbacks.on_complete(success, message);
        }
        // Taken after on_complete has returned, so a wait that returns true means the completion
        // is over and the summary is set. The callback itself must not wait without limit for this
        // restore, as the flag is still unset while it runs.
        std::lock_guard guard(_worker_lock);
        _finished = true;
        _finished_cv.notify_all();
    };
    emit();

    auto version = find_version(_set, _options.version);
    if (!version) {
        finish(false, "Restore failed: " + version.error().message);
        return;
    }
    const std::string to =
        _options.to.empty() ? std::string() : platform::absolute_path(_options.to);
    std::vector<std::string> chosen = _options.paths;
    if (chosen.empty()) {
        // The empty path resolves to the version's own folder, so the walk below takes in the
        // whole version.
        chosen.push_back("");
    }
    std::vector<RestoreItem> items;
    for (const auto& relative : chosen) {
        const auto path = below(version->folder, relative);
        if (!path) {
            finish(false, "Restore failed: not a path of the version: '" + relative + "'");
            return;
        }
        platform::FileStatus status;
        if (platform::file_status(*path, status, false)) {
            finish(false,
                   "Restore failed: '" + relative + "' is not in the version " + version->stamp);
            return;
        }
        std::vector<FileOfVersion> files;
        if (status.type == platform::EntryType::folder) {
            walk_version(version->folder, *path, &_cancel, files,
                         [&](const std::string& at, const std::error_code& error) {
                             report(at, error_kind(error), file_error(error, at).what());
                         });
        } else {
            FileOfVersion file;
            file.path = *path;
            file.relative = platform::relative_path(*path, version->folder).value_or(relative);
            file.size = static_cast<std::int64_t>(status.size);
            file.link = status.type == platform::EntryType::symlink;
            files.push_back(std::move(file));
        }
        for (auto& file : files) {
            RestoreItem item;
            if (!to.empty()) {
                // The path below the version is kept in full: restoring "docs/a.txt" to /tmp/out
                // writes /tmp/out/docs/a.txt, even if just that one file was chosen.
                item.target = platform::join_path(to, file.relative);
            } else if (auto place = original_place(_set.sources, file.relative)) {
                item.target = std::move(*place);
            } else {
                report(file.path, ErrorKind::file_not_found,
                       "no source of the set to restore '" + file.relative + "' to");
                continue;
            }
            item.file = std::move(file);
            items.push_back(std::move(item));
        }
    }
    // A cancelled walk can leave the list incomplete, so it must not reach the copying. No copying
    // thread runs yet, which is why the phase is set without the lock.
    if (_cancel.load()) {
        progress.phase = RunPhase::cancelled;
        emit();
        finish(false, "Restore cancelled.");
        return;
    }

    MadeFolders made;
    if (!to.empty()) {
        made.add_root(to);
    }
    for (const auto& source : _set.sources) {
        if (!source.empty()) {
            const std::string absolute = platform::absolute_path(source);
            // A source that is a folder now is its own root. For a file, or a source that is gone,
            // the root is the folder above it: /home/a/notes.txt gives /home/a.
            made.add_root(platform::is_directory(absolute) ? absolute
                                                           : platform::parent_path(absolute));
        }
    }
    {
        std::lock_guard guard(progress_lock);
        progress.phase = RunPhase::copying;
        progress.files_total = static_cast<std::int64_t>(items.size());
        for (const auto& item : items) {
            progress.bytes_total += item.file.size;
        }
    }
    emit();

    std::atomic<std::int64_t> restored{0};
    std::atomic<std::int64_t> identical{0};
    std::atomic<std::int64_t> kept{0};
    // Index of the next item to hand out. fetch_add gives each index to one thread only, so no two
    // threads work on the same list entry.
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> since_progress{0};
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            // Relaxed is enough, since the flag only says stop and no other data is read on the
            // strength of it.
            if (i >= items.size() || _cancel.load(std::memory_order_relaxed)) {
                return;
            }
            const RestoreItem& item = items[i];
            try {
                // A folder this restore made holds only what it put there, and every target is
                // restored once: no status read for the files after the first of such a folder.
                platform::FileStatus there;
                const bool exists = !made.made(platform::parent_path(item.target)) &&
                                    !platform::file_status(item.target, there, false);
                // Compared before overwrite is considered, so a file with the same content is not
                // written again even with overwrite. A link is not compared: whatever stands in
                // its place is kept, or replaced with overwrite.
                if (exists && !item.file.link &&
                    same_content(item.file.path, item.target, item.file.size)) {
                    identical.fetch_add(1);
                } else if (exists && !_options.overwrite) {
                    // A kept file counts in both kept and errors, because report raises the error
                    // count.
                    kept.fetch_add(1);
                    report(item.target, ErrorKind::file_exists,
                           "kept: it differs from the backed-up file, which is restored only "
                           "with overwrite");
                } else {
                    made.make_parent(item.target);
                    const bool done = item.file.link
                                          ? copy_link(item.file.path, item.target)
                                          : copy_file(item.file.path, item.target, &_cancel);
                    // A copy that was not carried through ends this thread's work. Its file is
                    // counted neither as restored nor in the progress.
                    if (!done) {
                        return;
                    }
                    restored.fetch_add(1);
                }
            } catch (const std::exception& error) {
                report(item.file.path, failure_kind(error), error.what());
            }
            {
                std::lock_guard guard(progress_lock);
                // Counts files handled, not files written: identical, kept and failed ones are
                // included, so a run that isn't cancelled reaches its totals.
                progress.files_done += 1;
                progress.bytes_done += item.file.size;
                progress.current_file = item.target;
            }
            // fetch_add returns the value before the addition, so progress goes out after the 1st,
            // 201st, 401st file and so on.
            if (since_progress.fetch_add(1) % PROGRESS_EVERY == 0) {
                emit();
            }
        }
    };
    const int threads = std::clamp(_copy_threads > 0 ? _copy_threads : DEFAULT_RESTORE_THREADS, 1,
                                   MAX_COPY_THREADS);
    std::vector<std::thread> pool;
    try {
        // Starts at 1 because the calling thread is one of the workers. With four threads and two
        // items, one extra thread starts; with an empty list none does.
        for (int i = 1; i < threads && static_cast<std::size_t>(i) < items.size(); ++i) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones that started share the work.
    }
    work();
    // Every started thread has to be joined before the pool and the locals that work refers to go
    // out of scope. The counters read below are final only after this.
    for (auto& thread : pool) {
        thread.join();
    }

    _summary.restored = restored.load();
    _summary.identical = identical.load();
    _summary.kept = kept.load();
    {
        std::lock_guard guard(progress_lock);
        _summary.errors = progress.error_count;
    }
    // The summary counts are filled by now, so a cancelled restore still tells what it did. A
    // cancel that arrives after the last file also ends the run as cancelled.
    if (_cancel.load()) {
        {
            std::lock_guard guard(progress_lock);
            progress.phase = RunPhase::cancelled;
        }
        emit();
        finish(false, "Restore cancelled.");
        return;
    }
    {
        std::lock_guard guard(progress_lock);
        progress.phase = RunPhase::done;
    }
    emit();
    finish(true, "Restore completed \xE2\x80\x94 " + std::to_string(_summary.restored) +
                     " files restored, " + std::to_string(_summary.identical) + " already there, " +
                     std::to_string(_summary.kept) + " kept, " + std::to_string(_summary.errors) +
                     " errors");
}

}  // namespace trovalen
