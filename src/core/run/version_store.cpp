/*
 * Names, lists, thins out and deletes the version folders of a set. list_version_folders turns the
 * names under a root into a newest-first list, stamp_seconds turns a stamp into a number, and
 * versions_to_keep decides from such numbers, in that same order, which ones stay. Choosing and
 * deleting are separate: remove_tree works on the one folder it is given. It goes in two passes,
 * first the files and links during a shared walk, then the emptied folders from the longest path
 * to the shortest, and it keeps the first error while going on with the rest.
 */
#include "core/run/version_store.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "core/common/date_time.h"
#include "core/common/thread_group.h"
#include "core/fs/engine_constants.h"
#include "core/fs/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr std::int64_t DAY = 86400;
constexpr std::int64_t SMART_DAYS = 30;
constexpr std::int64_t SMART_WEEKS = 52;
// Fewer folders of one length than this per thread are removed by fewer threads: starting one
// costs more than the removals it would take over.
constexpr std::size_t FOLDERS_PER_THREAD = 64;

}  // namespace

// Reads the digits after the 19 characters of the plain stamp and the dash, so
// "2024-01-01_10-00-00-12" gives 12. It does not check them: the text must already have passed
// is_stamp.
int stamp_run(std::string_view stamp) {
    constexpr std::size_t plain = std::string_view("0000-00-00_00-00-00").size();
    if (stamp.size() <= plain + 1) {
        return 1;
    }
    int run = 0;
    for (const char c : stamp.substr(plain + 1)) {
        // Once above 100000000 the number stops growing. The largest value reached is 1000000009,
        // which still fits an int of 32 bits.
        run = run > 100000000 ? run : run * 10 + (c - '0');
    }
    return run;
}

namespace {

// Days since 1970-01-01 (a Thursday) to the Monday that starts the week of day.
std::int64_t week_of(std::int64_t day) {
    // The second remainder keeps the result within 0 to 6 for days before 1970 as well. Day 0, a
    // Thursday, gives 3, so its week starts on day -3.
    const std::int64_t since_monday = ((day + 3) % 7 + 7) % 7;
    return day - since_monday;
}

// Division that rounds down, where the language rounds toward zero: one second before 1970 is day
// -1, not day 0. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

std::string snapshot_root(const BackupSet& set) {
    if (!set.timestamp_dest.empty()) {
        return platform::absolute_path(set.timestamp_dest);
    }
    const std::string dest =
        set.destination.empty() ? std::string() : platform::absolute_path(set.destination);
    std::string parent = platform::parent_path(dest);
    if (parent.empty()) {
        parent = dest;  // a root is its own parent: E:\ gives E:\Timestamp_
    }
    return platform::join_path(parent, "Timestamp_" + platform::file_name(dest));
}

std::vector<VersionFolder> list_version_folders(const std::string& root) {
    std::vector<platform::DirEntry> entries;
    std::vector<VersionFolder> out;
    // A root that cannot be listed gives the same empty list as one without versions; the caller
    // cannot tell them apart.
    if (root.empty() || platform::list_directory(root, entries)) {
        return out;
    }
    const std::string_view in_progress = SNAPSHOT_IN_PROGRESS_SUFFIX;
    for (const auto& entry : entries) {
        // A reparse point is left out even when its name is a stamp, so a tree it leads to is not
        // counted as a version.
        if (entry.type != platform::EntryType::folder || entry.reparse_point) {
            continue;
        }
        VersionFolder version;
        version.folder = platform::join_path(root, entry.name);
        std::string_view name = entry.name;
        if (name.ends_with(in_progress)) {
            name.remove_suffix(in_progress.size());
            version.in_progress = true;
        }
        // Checked after the suffix is cut off, so finished and unfinished folders pass the same
        // test.
        if (!engine_name_detail::is_stamp(name)) {
            continue;
        }
        version.stamp = std::string(name);
        out.push_back(std::move(version));
    }
    std::sort(out.begin(), out.end(), [](const VersionFolder& a, const VersionFolder& b) {
        // The fields have fixed widths and run from year to second, so comparing the text compares
        // the times.
        const std::string_view plain_a = std::string_view(a.stamp).substr(0, 19);
        const std::string_view plain_b = std::string_view(b.stamp).substr(0, 19);
        if (plain_a != plain_b) {
            return plain_a > plain_b;
        }
        // Compared as numbers, since as text "-10" would sort before "-2".
        const int run_a = stamp_run(a.stamp);
        const int run_b = stamp_run(b.stamp);
        if (run_a != run_b) {
            return run_a > run_b;
        }
        // With equal stamps the finished folder comes before the one in progress.
        return !a.in_progress && b.in_progress;
    });
    return out;
}

std::optional<std::int64_t> stamp_seconds(std::string_view stamp) {
    if (!engine_name_detail::is_stamp(stamp)) {
        return std::nullopt;
    }
    // Reads digits at a fixed position without checking them, which relies on the is_stamp test
    // above.
    auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            value = value * 10 + (stamp[i] - '0');
        }
        return value;
    };
    LocalDateTime t;
    t.year = number(0, 4);
    t.month = number(5, 2);
    t.day = number(8, 2);
    t.hour = number(11, 2);
    t.minute = number(14, 2);
    t.second = number(17, 2);
    // Text can have the form of a stamp and still name no real date, such as month 13.
    if (!is_valid(t)) {
        return std::nullopt;
    }
    // "1970-01-02_01-00-00" gives 86400 + 3600 = 90000. A run number at the end is not counted, so
    // "-2" has the same seconds as the plain stamp.
    return days_from_civil(t.year, t.month, t.day) * DAY + t.hour * 3600 + t.minute * 60 + t.second;
}

std::vector<bool> versions_to_keep(const std::vector<std::int64_t>& newest_first, std::int64_t now,
                                   const RetentionRule& rule) {
    std::vector<bool> keep(newest_first.size(), rule.keep == VersionsKeep::all);
    if (newest_first.empty()) {
        return keep;
    }
    if (rule.keep == VersionsKeep::last) {
        // A count below 1 is taken as 1.
        const std::size_t count = static_cast<std::size_t>(std::max(1, rule.last));
        for (std::size_t i = 0; i < keep.size() && i < count; ++i) {
            keep[i] = true;
        }
    } else if (rule.keep == VersionsKeep::smart) {
        // Each version falls in one period by its age; the newest of each period stays. A
        // period is the version itself within a day, then its day, its week (from Monday) and
        // its month.
        std::map<std::pair<int, std::int64_t>, bool> taken;
        // The order of the input matters here: the first version met in a period is the one kept,
        // so the newest must come first.
        for (std::size_t i = 0; i < newest_first.size(); ++i) {
            const std::int64_t t = newest_first[i];
            const std::int64_t age = now - t;
            // A stamp later than now has a negative age and is kept by this test too.
            if (age < DAY) {
                keep[i] = true;
                continue;
            }
            const std::int64_t day = floor_div(t, DAY);
            // The first number tells days, weeks and months apart, so that a Monday's day number
            // cannot be mistaken for the week it starts. A week cut by the 30-day limit can keep
            // its daily versions and a weekly one besides.
            std::pair<int, std::int64_t> period;
            if (age < SMART_DAYS * DAY) {
                period = {1, day};
            } else if (age < SMART_WEEKS * 7 * DAY) {
                period = {2, week_of(day)};
            } else {
                int year = 0;
                int month = 0;
                int day_of_month = 0;
                civil_from_days(day, year, month, day_of_month);
                // Month numbers run on across years: December 2023 is 24288 and January 2024 is
                // 24289.
                period = {3, static_cast<std::int64_t>(year) * 12 + month};
            }
            // emplace reports true only when the period was not there yet, which is the case for
            // its newest version alone.
            keep[i] = taken.emplace(period, true).second;
        }
    }
    keep[0] = true;
    return keep;
}

std::error_code remove_tree(const std::string& folder, int threads,
                            const std::atomic<bool>* cancel) {
    // At least one, as the lists below have one slot per thread and threads - 1 further down would
    // wrap around at 0.
    threads = std::max(1, threads);
    std::mutex lock;
    std::error_code first;
    // Called from several threads at once, hence the lock.
    auto note = [&](const std::error_code& error) {
        std::lock_guard guard(lock);
        if (!first) {
            first = error;
        }
    };
    // Each thread writes only to the slot of its own index, so the walk gathers paths without a
    // lock.
    std::vector<std::vector<std::string>> folders(static_cast<std::size_t>(threads));
    WalkOptions options;
    options.skip_data_folder = false;
    options.once_per_reparse_target = false;
    options.cancel = cancel;
    // Each thread gathers the names of the folder it is visiting and deletes them together,
    // relative to the folder: its files and links are visited one after another right after
    // its listing, by the thread that listed it.
    struct Batch {
        std::string folder;
        std::vector<std::string> names;
    };
    std::vector<Batch> batches(static_cast<std::size_t>(threads));
    auto flush = [&](Batch& batch) {
        if (std::error_code error = platform::delete_folder_entries(batch.folder, batch.names)) {
            note(error);
        }
        batch.names.clear();
    };
    WalkFolder root;
    root.path = folder;
    const bool walked = walk_tree_shared(root, options, threads, [&](int i) {
        WalkHooks hooks;
        auto& mine = folders[static_cast<std::size_t>(i)];
        Batch& batch = batches[static_cast<std::size_t>(i)];
        hooks.on_folder = [&mine, &batch, &flush](const WalkFolder& at, const FolderListing&) {
            // Entering a folder ends the batch of the one before. The names must go out before
            // batch.folder changes, or they would be deleted relative to the wrong folder.
            flush(batch);
            batch.folder = at.path;
            mine.push_back(at.path);
        };
        auto remove_entry = [&batch](const WalkFolder&, const platform::DirEntry& entry) {
            batch.names.push_back(entry.name);
        };
        hooks.on_file = remove_entry;
        hooks.on_other = remove_entry;
        hooks.on_error = [&](const WalkFolder&, const std::string&, const std::error_code& error) {
            // An entry that is already gone is what the removal wants, so it is no failure.
            if (error != std::errc::no_such_file_or_directory) {
                note(error);
            }
        };
        // A junction or mount point is removed as the name it is, never entered.
        hooks.on_subfolder = [&](const WalkFolder& at, const platform::DirEntry& entry,
                                 WalkFolder&) {
            if (!entry.reparse_point) {
                return true;
            }
            if (std::error_code error =
                    platform::remove_empty_directory(platform::join_path(at.path, entry.name))) {
                note(error);
            }
            return false;
        };
        return hooks;
    });
    // The last folder of each thread has no next folder to send its batch off.
    for (auto& batch : batches) {
        flush(batch);
    }
    // A walk that did not finish returns here, even over an error noted earlier, and the gathered
    // folders stay. From here on cancel is no longer read.
    if (!walked) {
        return std::make_error_code(std::errc::operation_canceled);
    }
    std::vector<std::string> all;
    for (auto& part : folders) {
        all.insert(all.end(), part.begin(), part.end());
    }
    // Deepest first: a folder is empty once everything longer below it has gone. Folders of
    // one length never hold one another, so each length is removed on all the threads.
    std::sort(all.begin(), all.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    auto remove_folder = [&](const std::string& path) {
        if (std::error_code error = platform::remove_empty_directory(path);
            error && error != std::errc::no_such_file_or_directory) {
            note(error);
        }
    };
    for (std::size_t begin = 0; begin < all.size();) {
        std::size_t end = begin;
        while (end < all.size() && all[end].size() == all[begin].size()) {
            ++end;
        }
        // Shared by this thread and the helpers; each index is handed out once.
        std::atomic<std::size_t> next{begin};
        auto work = [&] {
            for (std::size_t i = next.fetch_add(1); i < end; i = next.fetch_add(1)) {
                remove_folder(all[i]);
            }
        };
        {
            // The group goes out of scope before begin moves on to shorter paths, which may be the
            // parents of these folders. Its threads also use next and end by reference.
            ThreadGroup helpers;
            // This thread works too, so 200 folders with 8 threads start min(7, 200 / 64) = 3
            // helpers, and fewer than 64 folders start none.
            const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(threads) - 1,
                                                             (end - begin) / FOLDERS_PER_THREAD);
            try {
                for (std::size_t t = 0; t < wanted; ++t) {
                    helpers.start(work);
                }
            } catch (const std::system_error&) {
                // Fewer threads: the ones started and this one share the folders.
            }
            work();
        }
        begin = end;
    }
    return first;
}

}  // namespace trovalen
