#include "core/schedule/scheduler_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/run/run_log.h"

namespace trovalen {

namespace {

// How long the destructor waits for a thread that is in the middle of a pass before leaving it
// to finish on its own.
constexpr auto THREAD_END_GRACE = std::chrono::seconds(2);

}  // namespace

struct SchedulerManager::Core {
    Core(ConfigManager& store, TriggerCallback trigger, Clock local_clock, Wait wait_function)
        : config(store),
          on_trigger(std::move(trigger)),
          clock(std::move(local_clock)),
          wait(std::move(wait_function)) {}

    // Borrowed from the manager's owner: used only through borrow().
    ConfigManager& config;
    TriggerCallback on_trigger;
    Clock clock;
    Wait wait;

    std::atomic<bool> running{false};
    // Set by stop() and never cleared: no trigger is made once it is set.
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> finished{false};
    std::mutex lock;
    std::condition_variable wake;

    // Held for every use of the store and the trigger. The destructor of a manager whose thread
    // is held up takes it to set `released`: it waits out a use in progress (a save or a
    // trigger, both short) and no use follows.
    std::mutex borrow_lock;
    bool released = false;

    LocalDateTime now() const { return clock ? clock() : local_now(); }

    void wait_one_second() {
        if (wait) {
            wait(1);
            return;
        }
        std::unique_lock guard(lock);
        wake.wait_for(guard, std::chrono::seconds(1), [this] { return !running.load(); });
    }

    // Runs use() unless the manager has gone; false when it has.
    template <class Use>
    bool borrow(Use&& use) {
        std::lock_guard guard(borrow_lock);
        if (released) {
            return false;
        }
        use();
        return true;
    }

    void recompute_stored(const std::string& id) {
        const LocalDateTime current = now();
        // Computed from the schedule as stored at this moment and changing only next_run, so an
        // edit the user saved since the pass took its snapshot stays; a set deleted meanwhile
        // is not stored again. A failed save reaches the store's failure reporter.
        borrow([&] {
            (void)config.modify_set(id,
                                    [&](BackupSet& stored) { write_next_run(stored, current); });
        });
    }

    // What a pass caught goes to the log, under the set it concerns (none: the scheduler's own
    // name), as the thread must go on; a log that cannot be written loses it.
    void note(const std::string& set_name, const std::string& what) noexcept {
        try {
            std::string log;
            borrow([&] { log = config.get_settings().log_file_path; });
            if (!log.empty()) {
                (void)append_to_log(log, run_log_entry(set_name.empty() ? "Scheduler" : set_name,
                                                       "Scheduler: " + what));
            }
        } catch (...) {
        }
    }

    static std::string caught_text() {
        try {
            throw;
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "unknown error";
        }
    }

    void pass() {
        LocalDateTime current;
        std::vector<BackupSet> sets;
        try {
            current = now();
            if (!borrow([&] { sets = config.get_sets(); })) {
                return;
            }
        } catch (...) {
            note({}, "could not read the sets: " + caught_text());
            return;
        }
        for (const BackupSet& set : sets) {
            // One set's trouble must neither end the thread nor keep the others from their turn.
            try {
                if (!set.active || !set.enabled || !set.next_run || set.next_run->empty()) {
                    continue;
                }
                // Unreadable texts (an offset included) are skipped and left as they are.
                const auto due = parse_iso(std::string_view(*set.next_run));
                if (!due || current < *due) {
                    continue;
                }
                if (stop_requested.load()) {
                    return;
                }
                try {
                    borrow([&] {
                        if (on_trigger) {
                            on_trigger(set.id);
                        }
                    });
                } catch (...) {
                    // The trigger was made; the set still moves on below, as it does when the
                    // receiving side refuses to run it.
                    note(set.name, "starting the scheduled run failed: " + caught_text());
                }
                recompute_stored(set.id);
            } catch (...) {
                note(set.name, "the set was skipped in this pass: " + caught_text());
            }
        }
    }

    void thread_main() {
        while (running.load()) {
            pass();
            for (int i = 0; i < PASS_INTERVAL_SECONDS; ++i) {
                if (!running.load()) {
                    break;
                }
                try {
                    wait_one_second();
                } catch (...) {
                    note({}, "waiting failed: " + caught_text());
                }
            }
        }
        {
            std::lock_guard guard(lock);
            finished.store(true);
        }
        wake.notify_all();
    }
};

SchedulerManager::SchedulerManager(ConfigManager& config, TriggerCallback on_trigger, Clock clock,
                                   Wait wait)
    : _core(std::make_shared<Core>(config, std::move(on_trigger), std::move(clock),
                                   std::move(wait))) {}

SchedulerManager::~SchedulerManager() {
    if (!_thread.joinable()) {
        return;
    }
    stop();
    bool ended = false;
    {
        std::unique_lock guard(_core->lock);
        ended = _core->wake.wait_for(guard, THREAD_END_GRACE,
                                     [this] { return _core->finished.load(); });
    }
    if (ended) {
        _thread.join();
        return;
    }
    // Still held up (a slow wait, a slow clock): it ends on its own at its next check of the
    // flag, holding its own reference to the core but no longer the store or the trigger, which
    // may go with their owner as soon as this returns.
    {
        std::lock_guard guard(_core->borrow_lock);
        _core->released = true;
    }
    _thread.detach();
}

void SchedulerManager::start() {
    if (_started) {
        return;
    }
    _started = true;
    _core->running.store(true);
    _thread = std::thread([core = _core] { core->thread_main(); });
}

void SchedulerManager::stop() {
    _core->stop_requested.store(true);
    {
        // Taken so that a thread between its test of the flag and its wait cannot miss the
        // wake-up.
        std::lock_guard guard(_core->lock);
        _core->running.store(false);
    }
    _core->wake.notify_all();
}

bool SchedulerManager::running() const {
    return _core->running.load();
}

bool SchedulerManager::finished() const {
    return _core->finished.load();
}

LocalDateTime SchedulerManager::now() const {
    return _core->now();
}

std::optional<LocalDateTime> SchedulerManager::recompute_next_run(BackupSet& set) {
    const auto next = write_next_run(set, _core->now());
    // A failed save reaches the store's reporter; the caller still gets the next run it shows.
    (void)_core->config.update_set(set);
    return next;
}

void SchedulerManager::run_pass() {
    _core->pass();
}

}  // namespace trovalen
