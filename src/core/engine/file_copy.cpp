// The engine's file-level tools: one interruptible copy through a temporary name, the parallel
// copy pool, deletion with retries, and the transfer speed and time-left estimate.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "core/engine/backup_engine.h"
#include "platform/platform.h"

namespace trovalen {

namespace {

constexpr int DELETE_ATTEMPTS = 3;
constexpr auto DELETE_RETRY_PAUSE = std::chrono::milliseconds(1000);
// Entries one pool task copies at most: enough to keep a thread in one folder for a while, few
// enough that a large folder still spreads over every thread.
constexpr std::size_t TASK_ENTRIES = 32;

double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string error_kind(const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) {
        return "FileNotFoundError";
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return "PermissionError";
    }
    if (error == std::errc::file_exists) {
        return "FileExistsError";
    }
    if (error == std::errc::is_a_directory) {
        return "IsADirectoryError";
    }
    if (error == std::errc::not_a_directory) {
        return "NotADirectoryError";
    }
    return "OSError";
}

std::string failure_kind(const std::exception& failure) {
    if (const auto* file_failure = dynamic_cast<const FileError*>(&failure)) {
        return file_failure->kind();
    }
    return "OSError";
}

FileError file_error(const std::error_code& error, const std::string& path) {
    return FileError(error_kind(error), error.message() + ": '" + path + "'");
}

bool BackupEngine::_copy_file(const std::string& source, const std::string& dest,
                              bool interruptible) {
    auto stop_requested = [&] { return interruptible && _cancel.load(std::memory_order_relaxed); };
    if (stop_requested()) {
        return false;
    }
    const std::string part = dest + PART_SUFFIX;
    platform::CopyProgress progress;
    progress.chunk_size = COPY_CHUNK;
    // Times and permission bits go onto the open temporary file, which spares two look-ups of
    // its path per file on runs of many small files.
    progress.copy_metadata = true;
    if (interruptible) {
        progress.on_chunk = [this](std::uint64_t) {
            return !_cancel.load(std::memory_order_relaxed);
        };
    }
    platform::FileStatus status;
    std::error_code error = platform::copy_file_contents(source, part, progress, status);
    if (error == std::errc::permission_denied && platform::exists(part)) {
        // A temporary file left by an earlier failure carries its source's permission bits and
        // may be read-only; it is ours to replace.
        platform::remove_quietly(part);
        error = platform::copy_file_contents(source, part, progress, status);
    }
    if (error) {
        platform::remove_quietly(part);
        if (error == std::errc::operation_canceled && stop_requested()) {
            return false;
        }
        throw FileError(error_kind(error),
                        error.message() + ": '" + source + "' -> '" + dest + "'");
    }
    if (stop_requested()) {
        platform::remove_quietly(part);
        return false;
    }
    if (auto rename_error = platform::rename_replace(part, dest)) {
        throw file_error(rename_error, dest);
    }
    return true;
}

void BackupEngine::_make_parent(const std::string& path) {
    const std::string parent = platform::parent_path(path);
    if (parent.empty()) {
        return;
    }
    {
        std::lock_guard guard(_dirs_lock);
        if (_made_dirs.count(parent) != 0) {
            return;
        }
    }
    if (auto error = platform::create_directories(parent)) {
        throw file_error(error, parent);
    }
    std::lock_guard guard(_dirs_lock);
    _made_dirs.insert(parent);
}

std::size_t BackupEngine::_copy_parallel(const std::vector<CopyEntry>& entries) {
    // Entries that share a destination path form one task and are copied one after another in
    // list order, so they never write the same temporary file at once and the later one wins,
    // as in a one-by-one run.
    std::vector<std::vector<std::size_t>> groups;
    groups.reserve(entries.size());
    {
        std::unordered_map<std::string_view, std::size_t> group_of;
        group_of.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            auto [it, added] = group_of.try_emplace(entries[i].destination, groups.size());
            if (added) {
                groups.emplace_back();
            }
            groups[it->second].push_back(i);
        }
    }
    // A task takes a run of neighbouring groups of one destination folder: threads that create
    // and rename files in different folders do not queue on one folder's lock in the kernel.
    std::vector<std::vector<std::size_t>> tasks;
    {
        std::string_view task_folder;
        for (auto& group : groups) {
            const std::string& first = entries[group.front()].destination;
            const std::size_t cut = first.find_last_of(platform::path_separator());
            const std::string_view folder(first.data(), cut == std::string::npos ? 0 : cut);
            if (tasks.empty() || folder != task_folder || tasks.back().size() >= TASK_ENTRIES) {
                tasks.emplace_back();
                task_folder = folder;
            }
            tasks.back().insert(tasks.back().end(), group.begin(), group.end());
        }
    }

    struct Result {
        std::size_t index = 0;
        bool failed = false;
        std::string kind;
        std::string text;
    };
    std::mutex results_lock;
    std::condition_variable results_ready;
    std::deque<Result> results;
    std::atomic<std::size_t> next_task{0};

    // Pool threads only create folders and copy files; the record, the log and the callbacks
    // stay with the worker thread below.
    auto work = [&] {
        for (;;) {
            const std::size_t task = next_task.fetch_add(1);
            if (task >= tasks.size()) {
                return;
            }
            for (std::size_t index : tasks[task]) {
                Result result;
                result.index = index;
                if (!_cancel.load(std::memory_order_relaxed)) {
                    try {
                        _make_parent(entries[index].destination);
                        _copy_file(entries[index].source, entries[index].destination, true);
                    } catch (const std::exception& error) {
                        result.failed = true;
                        result.kind = failure_kind(error);
                        result.text = error.what();
                    }
                }
                {
                    std::lock_guard guard(results_lock);
                    results.push_back(std::move(result));
                }
                results_ready.notify_one();
            }
        }
    };

    std::vector<std::thread> pool;
    try {
        for (int i = 0; i < _copy_threads; ++i) {
            pool.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones that started share the work.
    }
    if (pool.empty()) {
        work();
    }

    std::size_t failures = 0;
    for (std::size_t taken = 0; taken < entries.size(); ++taken) {
        Result result;
        {
            std::unique_lock guard(results_lock);
            results_ready.wait(guard, [&] { return !results.empty(); });
            result = std::move(results.front());
            results.pop_front();
        }
        const CopyEntry& entry = entries[result.index];
        _update([&](ProgressInfo& p) { p.current_file = entry.source; });
        if (result.failed) {
            ++failures;
            _report_file_error(entry.source, result.kind, result.text);
        } else if (!_cancel.load()) {
            _count_done(entry.size);
        }
        _emit_progress();
    }
    for (auto& thread : pool) {
        thread.join();
    }
    return failures;
}

void BackupEngine::_remove_with_retry(const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        const platform::DeleteOutcome outcome = platform::delete_file(path);
        if (outcome.result == platform::DeleteResult::deleted) {
            return;
        }
        std::error_code error = outcome.error;
        if (!error) {
            error = std::make_error_code(outcome.result == platform::DeleteResult::not_found
                                             ? std::errc::no_such_file_or_directory
                                         : outcome.result == platform::DeleteResult::access_denied
                                             ? std::errc::permission_denied
                                             : std::errc::io_error);
        }
        if (outcome.result == platform::DeleteResult::access_denied) {
            if (attempt < DELETE_ATTEMPTS) {
                std::this_thread::sleep_for(DELETE_RETRY_PAUSE);
                continue;
            }
            // Told apart from other failures whatever the system's own code says.
            throw FileError("PermissionError", error.message() + ": '" + path + "'");
        }
        throw file_error(error, path);
    }
}

void BackupEngine::_begin_copy_phase(std::int64_t files_total, std::int64_t bytes_total) {
    _update([&](ProgressInfo& p) {
        p.phase = "copying";
        p.files_total = files_total;
        p.bytes_total = bytes_total;
    });
    _emit_progress();
    _copy_start = monotonic_seconds();
    _speed_samples.assign(1, {_copy_start, 0});
}

double BackupEngine::_copy_elapsed() const {
    return monotonic_seconds() - _copy_start;
}

void BackupEngine::_count_done(std::int64_t bytes) {
    _update([&](ProgressInfo& p) {
        p.files_done += 1;
        p.bytes_done += bytes;
    });
    _update_speed();
}

void BackupEngine::_update_speed() {
    const double now = monotonic_seconds();
    std::lock_guard guard(_progress_lock);
    if (_speed_samples.empty()) {
        _speed_samples.emplace_back(_copy_start, 0);
    }
    if (now - _speed_samples.back().first >= SPEED_SAMPLE_SEC) {
        _speed_samples.emplace_back(now, _progress.bytes_done);
        while (_speed_samples.size() > 2 && _speed_samples.front().first < now - SPEED_WINDOW_SEC) {
            _speed_samples.erase(_speed_samples.begin());
        }
        if (_speed_samples.size() >= 2) {
            const auto& oldest = _speed_samples.front();
            const auto& newest = _speed_samples.back();
            const double span = newest.first - oldest.first;
            const double window =
                span > 0 ? static_cast<double>(newest.second - oldest.second) / span : 0.0;
            if (_progress.speed_bps > 0 && window > 0) {
                _progress.speed_bps =
                    SPEED_EMA_ALPHA * window + (1.0 - SPEED_EMA_ALPHA) * _progress.speed_bps;
            } else {
                _progress.speed_bps = window;
            }
        }
    }
    _progress.eta_seconds =
        _progress.speed_bps > 0
            ? static_cast<double>(_progress.bytes_total - _progress.bytes_done) /
                  _progress.speed_bps
            : 0.0;
}

}  // namespace trovalen
