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

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "core/schedule/next_run.h"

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
    // Stops the thread and gives it a moment to end. A thread still held up then (in a wait,
    // say) is left to end on its own, so a scheduler never keeps the program from closing; but
    // first the destructor waits out any store operation or trigger the thread is inside, and
    // from then on the thread touches neither again. So the store and whatever the trigger
    // reaches need only outlive the manager.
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

    // The scheduler's clock: the local wall clock, or the one the manager was made with. The
    // editors compute next runs against it (write_next_run, next_run.h) and store the set once.
    LocalDateTime now() const;
    // For a set whose schedule was just switched on: writes its next run from the current minute
    // into set.next_run (absent when the schedule yields none), stores the set with update_set
    // (its one save) and returns the result.
    std::optional<LocalDateTime> recompute_next_run(BackupSet& set);

    // One polling pass over the stored sets: every active, enabled set whose next run has
    // passed is triggered and moved on. The thread calls it once a minute; tests call it
    // directly at chosen instants.
    void run_pass();

private:
    // Everything the thread uses. The thread holds its own reference, so a thread that outlives
    // a destroyed manager still finds it; what it only borrows (the store, the trigger's
    // receiver) it gives up when the manager goes.
    struct Core;

    std::shared_ptr<Core> _core;
    std::thread _thread;
    bool _started = false;
};

}  // namespace trovalen
