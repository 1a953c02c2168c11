// The scheduler: polling passes driven by a test clock, and the background thread's start and
// stop.
#include "core/schedule/scheduler_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "schedule_builders.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// A clock the test sets; the scheduler thread may read it while the test moves it.
class TestClock {
public:
    explicit TestClock(LocalDateTime t) : _now(t) {}
    LocalDateTime now() const {
        std::lock_guard guard(_lock);
        return _now;
    }
    void set(LocalDateTime t) {
        std::lock_guard guard(_lock);
        _now = t;
    }

private:
    mutable std::mutex _lock;
    LocalDateTime _now;
};

// Trigger ids as they arrive, from any thread.
class Triggers {
public:
    void add(const std::string& id) {
        {
            std::lock_guard guard(_lock);
            _ids.push_back(id);
        }
        _changed.notify_all();
    }
    std::vector<std::string> ids() const {
        std::lock_guard guard(_lock);
        return _ids;
    }
    // Waits for at least n triggers; generous, since only a broken scheduler runs out of it.
    bool wait_for(std::size_t n) {
        std::unique_lock guard(_lock);
        return _changed.wait_for(guard, std::chrono::seconds(30), [&] { return _ids.size() >= n; });
    }

private:
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::vector<std::string> _ids;
};

class SchedulerPass : public ::testing::Test {
protected:
    SchedulerPass()
        : config(dir.str("backup_config.json"),
                 [this](const std::string& title, const std::string&) {
                     std::lock_guard guard(reports_lock);
                     reports.push_back(title);
                 }),
          clock(std::make_shared<TestClock>(at("2025-03-10T09:15:30.250000"))) {}

    // A stored set with the given flags, schedule and next run.
    BackupSet add(const std::string& name, bool active, bool enabled,
                  std::optional<std::string> next_run, Schedule schedule = daily("02:00")) {
        BackupSet set = BackupSet::make_new();
        set.name = name;
        set.active = active;
        set.enabled = enabled;
        set.next_run = std::move(next_run);
        set.schedule = std::move(schedule);
        EXPECT_TRUE(config.add_set(set));
        return set;
    }

    std::unique_ptr<SchedulerManager> make(SchedulerManager::TriggerCallback on_trigger = {},
                                           SchedulerManager::Wait wait = {}) {
        if (!on_trigger) {
            on_trigger = [this](const std::string& id) { triggers.add(id); };
        }
        auto c = clock;
        return std::make_unique<SchedulerManager>(
            config, std::move(on_trigger), [c] { return c->now(); }, std::move(wait));
    }

    std::optional<std::string> stored_next_run(const std::string& id) const {
        const auto set = config.get_set_by_id(id);
        EXPECT_TRUE(set);
        return set ? set->next_run : std::nullopt;
    }

    // The file as another program start would read it.
    std::optional<BackupSet> reread(const std::string& id) const {
        ConfigManager other(config.file_path());
        other.load();
        return other.get_set_by_id(id);
    }

    test::TempDir dir;
    ConfigManager config;
    std::shared_ptr<TestClock> clock;
    Triggers triggers;
    std::mutex reports_lock;
    std::vector<std::string> reports;
};

TEST_F(SchedulerPass, FiresDueSetsInStoreOrderAndMovesEachOn) {
    const BackupSet first = add("first", true, true, "2025-03-10T09:00:00");
    const BackupSet later = add("not yet", true, true, "2025-03-10T09:16:00");
    const BackupSet second = add("second", true, true, "2025-03-10T02:00:00");
    const BackupSet exact = add("due this very second", true, true, "2025-03-10T09:15:30");
    auto scheduler = make();

    scheduler->run_pass();

    EXPECT_EQ(triggers.ids(), (std::vector<std::string>{first.id, second.id, exact.id}));
    for (const BackupSet* set : {&first, &second, &exact}) {
        SCOPED_TRACE(set->name);
        EXPECT_EQ(stored_next_run(set->id), "2025-03-11T02:00:00");
        EXPECT_EQ(reread(set->id)->next_run, "2025-03-11T02:00:00");
    }
    EXPECT_EQ(stored_next_run(later.id), "2025-03-10T09:16:00");

    // A minute later only the set that has come due since fires.
    clock->set(at("2025-03-10T09:16:31"));
    scheduler->run_pass();
    EXPECT_EQ(triggers.ids(), (std::vector<std::string>{first.id, second.id, exact.id, later.id}));
    EXPECT_EQ(stored_next_run(later.id), "2025-03-11T02:00:00");
}

TEST_F(SchedulerPass, FiresOnlySetsThatAreBothActiveAndEnabled) {
    const BackupSet inactive = add("enabled, not active", false, true, "2025-03-01T02:00:00");
    const BackupSet off = add("active, schedule off", true, false, "2025-03-01T02:00:00");
    const BackupSet neither = add("neither", false, false, "2025-03-01T02:00:00");
    auto scheduler = make();

    // However long ago the next run passed, and however many passes follow.
    for (const char* when : {"2025-03-10T09:15:30", "2025-04-10T09:15:30", "2026-03-10T00:00:00"}) {
        clock->set(at(when));
        scheduler->run_pass();
    }
    EXPECT_TRUE(triggers.ids().empty());
    for (const BackupSet* set : {&inactive, &off, &neither}) {
        EXPECT_EQ(stored_next_run(set->id), "2025-03-01T02:00:00") << set->name;
    }
}

TEST_F(SchedulerPass, SetOverdueForDaysFiresOnceAndMovesOnFromTheStartMinute) {
    // Due on the 7th, 8th and 9th while the program was closed.
    const BackupSet set = add("daily", true, true, "2025-03-07T02:00:00");
    clock->set(at("2025-03-10T02:00:40"));
    auto scheduler = make();

    scheduler->run_pass();
    EXPECT_EQ(triggers.ids(), std::vector<std::string>{set.id});
    // From 02:00 (the start minute) the next daily 02:00 is tomorrow's.
    EXPECT_EQ(stored_next_run(set.id), "2025-03-11T02:00:00");

    clock->set(at("2025-03-10T02:01:41"));
    scheduler->run_pass();
    EXPECT_EQ(triggers.ids().size(), 1u);
}

TEST_F(SchedulerPass, IntervalSetMovesOnFromTheMinuteItFired) {
    const BackupSet set =
        add("every 90 min", true, true, "2025-03-10T08:00:00", interval(90, "minutes"));
    auto scheduler = make();
    scheduler->run_pass();
    EXPECT_EQ(triggers.ids(), std::vector<std::string>{set.id});
    // Missed intervals are not caught up: counted from 09:15, not from 08:00.
    EXPECT_EQ(stored_next_run(set.id), "2025-03-10T10:45:00");
}

TEST_F(SchedulerPass, UnreadableNextRunIsSkippedAndLeftAsItIs) {
    const char* texts[] = {"2025-03-07T02:00:00+01:00", "2025-03-07T02:00:00Z", "yesterday",
                           "2025-02-30T02:00:00",       "2025-03-07 02:00:00",  ""};
    std::vector<BackupSet> sets;
    for (const char* text : texts) {
        sets.push_back(add(text, true, true, std::string(text)));
    }
    const BackupSet absent = add("absent", true, true, std::nullopt);
    auto scheduler = make();

    scheduler->run_pass();
    EXPECT_TRUE(triggers.ids().empty());
    for (const BackupSet& set : sets) {
        EXPECT_EQ(stored_next_run(set.id), set.next_run) << set.name;
    }
    EXPECT_EQ(stored_next_run(absent.id), std::nullopt);
}

TEST_F(SchedulerPass, ScheduleWithoutNextTimeStoresNoneAndStopsFiring) {
    const BackupSet bad_days = add("weekly [7]", true, true, "2025-03-10T09:00:00", weekly({{7}}));
    const BackupSet bad_time =
        add("daily 25:00", true, true, "2025-03-10T09:00:00", daily("25:00"));
    const BackupSet after = add("after them", true, true, "2025-03-10T09:00:00");
    auto scheduler = make();

    scheduler->run_pass();
    EXPECT_EQ(triggers.ids(), (std::vector<std::string>{bad_days.id, bad_time.id, after.id}));
    EXPECT_EQ(stored_next_run(bad_days.id), std::nullopt);
    EXPECT_EQ(stored_next_run(bad_time.id), std::nullopt);
    EXPECT_EQ(reread(bad_days.id)->next_run, std::nullopt);
    EXPECT_EQ(stored_next_run(after.id), "2025-03-11T02:00:00");

    clock->set(at("2025-03-20T09:00:00"));
    scheduler->run_pass();
    EXPECT_EQ(triggers.ids(),
              (std::vector<std::string>{bad_days.id, bad_time.id, after.id, after.id}));
}

TEST_F(SchedulerPass, EditMadeBetweenTriggerAndRecomputeSurvives) {
    const BackupSet set = add("original", true, true, "2025-03-10T02:00:00");
    // The user saves an edit of this set, and a run records its last run, while the pass is
    // between the trigger and the recompute.
    auto scheduler = make([&](const std::string& id) {
        triggers.add(id);
        BackupSet edited = *config.get_set_by_id(id);
        edited.name = "renamed meanwhile";
        edited.sources = {"/data/photos"};
        edited.schedule = daily("05:30");
        ASSERT_TRUE(config.update_set(edited));
        ASSERT_TRUE(
            config.modify_set(id, [](BackupSet& s) { s.last_run = "2025-03-10T09:15:31.000001"; }));
    });

    scheduler->run_pass();

    const auto stored = config.get_set_by_id(set.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "renamed meanwhile");
    EXPECT_EQ(stored->sources, std::vector<std::string>{"/data/photos"});
    EXPECT_EQ(stored->last_run, "2025-03-10T09:15:31.000001");
    // Computed from the schedule as stored after the edit.
    EXPECT_EQ(stored->next_run, "2025-03-11T05:30:00");
    EXPECT_EQ(reread(set.id)->name, "renamed meanwhile");
}

TEST_F(SchedulerPass, SetDeletedBetweenTriggerAndRecomputeIsNotStoredAgain) {
    const BackupSet doomed = add("doomed", true, true, "2025-03-10T02:00:00");
    const BackupSet kept = add("kept", true, true, "2025-03-10T02:00:00");
    auto scheduler = make([&](const std::string& id) {
        triggers.add(id);
        if (id == doomed.id) {
            ASSERT_TRUE(config.delete_set(id));
        }
    });

    scheduler->run_pass();

    EXPECT_EQ(triggers.ids(), (std::vector<std::string>{doomed.id, kept.id}));
    EXPECT_FALSE(config.get_set_by_id(doomed.id));
    EXPECT_FALSE(reread(doomed.id));
    ASSERT_EQ(config.get_sets().size(), 1u);
    EXPECT_EQ(stored_next_run(kept.id), "2025-03-11T02:00:00");
}

TEST_F(SchedulerPass, ThrowingTriggerKeepsThePassGoingAndIsLogged) {
    const std::string log = dir.str("scheduler.log");
    ASSERT_TRUE(config.modify_settings([&](Settings& s) { s.log_file_path = log; }));
    const BackupSet first = add("first", true, true, "2025-03-10T02:00:00");
    const BackupSet second = add("second", true, true, "2025-03-10T02:00:00");
    auto scheduler = make([&](const std::string& id) {
        triggers.add(id);
        throw std::runtime_error("receiver failed");
    });

    EXPECT_NO_THROW(scheduler->run_pass());
    EXPECT_EQ(triggers.ids(), (std::vector<std::string>{first.id, second.id}));
    EXPECT_EQ(stored_next_run(first.id), "2025-03-11T02:00:00");
    EXPECT_EQ(stored_next_run(second.id), "2025-03-11T02:00:00");
    // Each caught failure is one entry under its set, with the thrown text.
    const std::string text = test::read_file(log);
    for (const char* name : {"first", "second"}) {
        EXPECT_NE(text.find(std::string("[") + name +
                            "] Scheduler: starting the scheduled run failed: receiver failed"),
                  std::string::npos)
            << text;
    }
}

TEST_F(SchedulerPass, FailedSaveReachesTheStoresReporter) {
    const BackupSet set = add("due", true, true, "2025-03-10T02:00:00");
    // The configuration's folder becomes a file: every save from now on fails, even as root.
    test::fs::remove_all(dir.path());
    test::write_file(dir.path(), "not a folder");
    auto scheduler = make();

    scheduler->run_pass();

    EXPECT_EQ(triggers.ids(), std::vector<std::string>{set.id});
    {
        std::lock_guard guard(reports_lock);
        EXPECT_EQ(reports, std::vector<std::string>{"Settings Error"});
    }
    // The store keeps the change in memory for the next successful save.
    EXPECT_EQ(stored_next_run(set.id), "2025-03-11T02:00:00");
    test::fs::remove(dir.path());
    test::fs::create_directories(dir.path());
}

TEST_F(SchedulerPass, StopDuringAPassMakesNoFurtherTrigger) {
    const BackupSet first = add("first", true, true, "2025-03-10T02:00:00");
    const BackupSet second = add("second", true, true, "2025-03-10T02:00:00");
    std::unique_ptr<SchedulerManager> scheduler;
    scheduler = make([&](const std::string& id) {
        triggers.add(id);
        scheduler->stop();
    });

    scheduler->run_pass();
    EXPECT_EQ(triggers.ids(), std::vector<std::string>{first.id});
    // The set that fired still moves on; the quitting program leaves the other for next time.
    EXPECT_EQ(stored_next_run(first.id), "2025-03-11T02:00:00");
    EXPECT_EQ(stored_next_run(second.id), "2025-03-10T02:00:00");

    scheduler->run_pass();
    EXPECT_EQ(triggers.ids().size(), 1u);
}

TEST_F(SchedulerPass, RecomputeStoresTheSetAndReturnsItsNextRun) {
    auto scheduler = make();
    BackupSet set = BackupSet::make_new();
    set.schedule = weekly({{0}});

    // Not yet stored: appended, as the set editor's save relies on.
    const auto next = scheduler->recompute_next_run(set);
    ASSERT_TRUE(next);
    EXPECT_EQ(to_iso(*next), "2025-03-17T09:00:00");
    EXPECT_EQ(set.next_run, "2025-03-17T09:00:00");
    EXPECT_EQ(reread(set.id)->next_run, "2025-03-17T09:00:00");

    set.schedule = weekly(std::vector<int>{});
    EXPECT_FALSE(scheduler->recompute_next_run(set));
    EXPECT_EQ(set.next_run, std::nullopt);
    EXPECT_EQ(config.get_sets().size(), 1u);
    EXPECT_EQ(reread(set.id)->next_run, std::nullopt);
}

// A wait the test opens: the scheduler thread stays inside it until then.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;

    void pass_through() {
        std::unique_lock guard(lock);
        ++entered;
        changed.notify_all();
        changed.wait(guard, [&] { return open; });
    }
    bool wait_entered(int n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return entered >= n; });
    }
    void release() {
        {
            std::lock_guard guard(lock);
            open = true;
        }
        changed.notify_all();
    }
};

bool wait_until_finished(const SchedulerManager& scheduler) {
    for (int i = 0; i < 3000 && !scheduler.finished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return scheduler.finished();
}

TEST_F(SchedulerPass, ThreadPassesEverySixtyOneSecondWaits) {
    const BackupSet early = add("early", true, true, "2025-03-10T09:00:00");
    const BackupSet late = add("late", true, true, "2025-03-10T09:16:00");
    std::vector<int> waits;
    std::vector<std::string> seen_before_second_pass;
    std::unique_ptr<SchedulerManager> scheduler;
    scheduler = make({}, [&](int seconds) {
        waits.push_back(seconds);
        if (waits.size() == SchedulerManager::PASS_INTERVAL_SECONDS) {
            seen_before_second_pass = triggers.ids();
            clock->set(at("2025-03-10T09:16:30"));
        } else if (waits.size() == SchedulerManager::PASS_INTERVAL_SECONDS + 1) {
            scheduler->stop();
        }
    });

    scheduler->start();
    ASSERT_TRUE(wait_until_finished(*scheduler));
    EXPECT_EQ(waits, std::vector<int>(SchedulerManager::PASS_INTERVAL_SECONDS + 1, 1));
    EXPECT_EQ(seen_before_second_pass, std::vector<std::string>{early.id});
    EXPECT_EQ(triggers.ids(), (std::vector<std::string>{early.id, late.id}));
}

TEST_F(SchedulerPass, StopReturnsAtOnceAndNoTriggerFollowsTheClearedFlag) {
    const BackupSet now_due = add("due at start", true, true, "2025-03-10T09:00:00");
    const BackupSet later = add("due later", true, true, "2025-03-10T09:20:00");
    auto gate = std::make_shared<Gate>();
    auto scheduler = make({}, [gate](int) { gate->pass_through(); });

    scheduler->start();
    EXPECT_TRUE(scheduler->running());
    // The first pass runs at once, then the thread sits in its wait.
    ASSERT_TRUE(triggers.wait_for(1));
    ASSERT_TRUE(gate->wait_entered(1));

    clock->set(at("2025-03-10T10:00:00"));
    // stop() must not wait for the thread: it is still held inside the wait here.
    scheduler->stop();
    EXPECT_FALSE(scheduler->running());
    EXPECT_FALSE(scheduler->finished());

    gate->release();
    ASSERT_TRUE(wait_until_finished(*scheduler));
    EXPECT_EQ(triggers.ids(), std::vector<std::string>{now_due.id});
    EXPECT_EQ(stored_next_run(later.id), "2025-03-10T09:20:00");

    // A manager runs once.
    scheduler->start();
    EXPECT_FALSE(scheduler->running());
}

TEST_F(SchedulerPass, StopWakesTheProductionWait) {
    const BackupSet set = add("due", true, true, "2025-03-10T09:00:00");
    auto scheduler = make();  // the one-second waits on the condition variable
    scheduler->start();
    ASSERT_TRUE(triggers.wait_for(1));
    scheduler->stop();
    EXPECT_TRUE(wait_until_finished(*scheduler));
    EXPECT_EQ(triggers.ids(), std::vector<std::string>{set.id});
}

TEST_F(SchedulerPass, DestroyingTheManagerNeverWaitsForAStuckThread) {
    add("due", true, true, "2025-03-10T09:00:00");
    auto gate = std::make_shared<Gate>();
    auto scheduler = make({}, [gate](int) { gate->pass_through(); });
    scheduler->start();
    ASSERT_TRUE(gate->wait_entered(1));
    // The thread is held in its wait: the destructor gives up after a moment and leaves it.
    scheduler.reset();
    gate->release();
    EXPECT_EQ(triggers.ids().size(), 1u);
}

TEST(SchedulerLifetime, AThreadLeftBehindNeverTouchesTheStoreAgain) {
    test::TempDir dir;
    auto config = std::make_unique<ConfigManager>(dir.str("backup_config.json"));
    BackupSet set = BackupSet::make_new();
    set.active = true;
    set.enabled = true;
    set.next_run = "2025-03-10T02:00:00";
    ASSERT_TRUE(config->add_set(set));
    auto gate = std::make_shared<Gate>();
    // Held by the thread's clock: it expires when the thread has let go of everything it held.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> thread_holds = token;
    std::atomic<int> triggered{0};
    auto scheduler = std::make_unique<SchedulerManager>(
        *config, [&triggered](const std::string&) { ++triggered; },
        [gate, token] {
            gate->pass_through();
            return LocalDateTime{2025, 3, 10, 9, 15, 30, 0};
        });
    token.reset();
    scheduler->start();
    // Held inside the first pass, before it has read the store.
    ASSERT_TRUE(gate->wait_entered(1));
    scheduler.reset();
    // The program's store goes with the program; the thread must not reach it afterwards.
    config.reset();
    gate->release();
    for (int i = 0; i < 3000 && !thread_holds.expired(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(thread_holds.expired());
    EXPECT_EQ(triggered.load(), 0);
}

}  // namespace
}  // namespace trovalen
