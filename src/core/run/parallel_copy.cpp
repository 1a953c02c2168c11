// The parallel copy path: a pool of threads copies, the run's worker thread takes the results.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/run/run_context.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// Entries one pool task copies at most: enough to keep a thread in one folder for a while, few
// enough that a large folder still spreads over every thread.
constexpr std::size_t TASK_ENTRIES = 32;
// Bytes one pool task copies at most before the next entry starts a new task: small files are
// grouped, and every large file is a task of its own, so a folder of large files spreads over
// every thread too.
constexpr std::int64_t TASK_BYTES = 8 << 20;
// Hard links into one folder (a version's unchanged files) cost no bytes, and several threads
// adding names to one folder queue on its lock: a folder's links stay on one thread.
constexpr std::size_t LINK_TASK_ENTRIES = 4096;

}  // namespace

std::size_t RunContext::copy_parallel(const std::vector<CopyEntry>& entries,
                                      const std::function<void(std::size_t)>& on_copied) {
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
        std::string task_folder;
        std::int64_t task_bytes = 0;
        for (auto& group : groups) {
            std::string folder = platform::parent_path(entries[group.front()].destination);
            std::int64_t group_bytes = 0;
            for (std::size_t index : group) {
                group_bytes += entries[index].size;
            }
            const std::size_t limit =
                entries[group.front()].link_from.empty() ? TASK_ENTRIES : LINK_TASK_ENTRIES;
            if (tasks.empty() || folder != task_folder || tasks.back().size() >= limit ||
                task_bytes + group_bytes > TASK_BYTES) {
                tasks.emplace_back();
                task_folder = std::move(folder);
                task_bytes = 0;
            }
            tasks.back().insert(tasks.back().end(), group.begin(), group.end());
            task_bytes += group_bytes;
        }
    }

    struct Result {
        std::size_t index = 0;
        bool failed = false;
        bool copied = false;
        ErrorKind kind = ErrorKind::os;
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
                        make_parent(entries[index].destination);
                        result.copied =
                            copy_entry(entries[index], entries[index].destination, true);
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
        update([&](ProgressInfo& p) { p.current_file = entry.source; });
        if (result.failed) {
            ++failures;
            report_file_error(entry.source, result.kind, result.text);
        } else if (!_cancel.load()) {
            count_done(entry.size);
        }
        if (result.copied && on_copied) {
            on_copied(result.index);
        }
        emit_progress();
    }
    for (auto& thread : pool) {
        thread.join();
    }
    return failures;
}

}  // namespace trovalen
