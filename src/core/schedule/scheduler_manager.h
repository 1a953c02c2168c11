// Makes backup sets run by themselves: computes each set's next run from its schedule and keeps
// one background thread that compares the stored next runs with the clock once a minute.
//
// The scheduler never runs a backup. It reports every set that has come due through its trigger
// callback and moves that set's next run on at once, whether or not a run follows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/common/date_time.h"
#include "core/config/config.h"

namespace trovalen {

class SchedulerManager {
public:
    // Called on the scheduler thread with the id of a set that came due. It must return quickly
    // and touch neither widgets nor the store.
    using TriggerCallback = std::function<void(const std::string& set_id)>;
    // The local wall clock.
    using Clock = std::function<LocalDateTime()>;
    // Waits about the given number of seconds. The thread tests its flag before every wait, so
    // a wait only needs to be short for stop() to take effect promptly.
    using Wait = std::function<void(int seconds)>;

    // Seconds between passes, waited as that many one-second waits.
    static constexpr int PASS_INTERVAL_SECONDS = 60;

    // Nothing runs yet. An empty clock means the local wall clock; an empty wait means a
    // one-second wait that stop() cuts short.
    SchedulerManager(ConfigManager& config, TriggerCallback on_trigger, Clock clock = {},
                     Wait wait = {});
    // Stops the thread and gives it a moment to end; a thread still busy then is left to end on
    // its own, so a scheduler never keeps the program from closing.
    ~SchedulerManager();
    SchedulerManager(const SchedulerManager&) = delete;
    SchedulerManager& operator=(const SchedulerManager&) = delete;

    // Starts the background thread, whose first pass runs at once. A manager runs once: start
    // after start or after stop does nothing.
    void start();
    // Clears the running flag and returns at once. No trigger is made after this.
    void stop();
    bool running() const;
    // True once a started thread has ended.
    bool finished() const;

    // Computes the set's next run from the current minute, writes it into set.next_run (absent
    // when the schedule yields none), stores the set with update_set and returns the result.
    std::optional<LocalDateTime> recompute_next_run(BackupSet& set);

    // One polling pass over the stored sets: every active, enabled set whose next run has
    // passed is triggered and moved on. The thread calls it once a minute; tests call it
    // directly at chosen instants.
    void run_pass();

    // The first date-time strictly after `from` that the schedule allows, or none. Results have
    // zero seconds and lie within the years the stored form can hold.
    static std::optional<LocalDateTime> _compute_next(const Schedule& schedule,
                                                      const LocalDateTime& from);
    // Hour and minute of a stored time of day, as read; "", absent and malformed texts give
    // 00:00. The values are not range-checked here: _compute_next treats an hour or minute out
    // of range as a time that never comes.
    static std::pair<int, int> _parse_time(const std::optional<std::string>& text);

private:
    // Everything the thread uses. The thread holds its own reference, so a thread that outlives
    // a destroyed manager still finds it; only the store must live on, as the program's one
    // store does until the process ends.
    struct Core;

    std::shared_ptr<Core> _core;
    std::thread _thread;
    bool _started = false;
};

}  // namespace trovalen
