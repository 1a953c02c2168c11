#include "core/schedule/scheduler_manager.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

namespace trovalen {

namespace {

// How long the destructor waits for a thread that is in the middle of a pass before leaving it
// to finish on its own.
constexpr auto THREAD_END_GRACE = std::chrono::seconds(2);

// The stored form has four-digit years; a next run beyond them could not be read back.
constexpr int LAST_STORABLE_YEAR = 9999;

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A decimal whole number with an optional sign and surrounding blanks. A number too large for
// an int saturates, so that it still reads as a number (and later as out of range).
std::optional<int> parse_whole_number(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = std::min<long long>(value * 10 + (c - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    if (negative) {
        value = -value;
    }
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

bool valid_time_of_day(int hour, int minute) {
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
}

LocalDateTime at_time(LocalDateTime date, int hour, int minute) {
    date.hour = hour;
    date.minute = minute;
    date.second = 0;
    date.microsecond = 0;
    return date;
}

std::optional<LocalDateTime> storable(const LocalDateTime& t) {
    if (t.year < 1 || t.year > LAST_STORABLE_YEAR) {
        return std::nullopt;
    }
    return t;
}

// Writes the schedule's next run after `from` into the set (absent when there is none).
std::optional<LocalDateTime> set_next_run(BackupSet& set, const LocalDateTime& from) {
    const auto next = SchedulerManager::_compute_next(set.schedule, from);
    set.next_run = next ? std::optional<std::string>(to_iso(*next)) : std::nullopt;
    return next;
}

std::optional<LocalDateTime> next_interval(const Schedule& schedule, const LocalDateTime& from) {
    std::int64_t value = schedule.interval_value.value_or(0);
    if (value == 0) {
        value = 1;
    }
    // A negative count would put the next run before now, and the set would fire on every pass
    // from then on; such a schedule can only come from a hand-edited file, so it never fires.
    if (value < 0) {
        return std::nullopt;
    }
    const std::string unit = schedule.interval_unit.value_or("");
    const LocalDateTime start = from.truncated_to_minute();
    if (unit == "minutes") {
        return storable(start.plus_seconds(value * 60));
    }
    if (unit == "days") {
        return storable(start.plus_days(value));
    }
    return storable(start.plus_seconds(value * 3600));
}

std::optional<LocalDateTime> next_daily(const Schedule& schedule, const LocalDateTime& from) {
    const auto [hour, minute] = SchedulerManager::_parse_time(schedule.time);
    if (!valid_time_of_day(hour, minute)) {
        return std::nullopt;
    }
    LocalDateTime candidate = at_time(from, hour, minute);
    if (candidate <= from) {
        candidate = candidate.plus_days(1);
    }
    return storable(candidate);
}

std::optional<LocalDateTime> next_weekly(const Schedule& schedule, const LocalDateTime& from) {
    if (!schedule.days || schedule.days->empty()) {
        return std::nullopt;
    }
    const auto [hour, minute] = SchedulerManager::_parse_time(schedule.time);
    if (!valid_time_of_day(hour, minute)) {
        return std::nullopt;
    }
    const std::vector<int>& days = *schedule.days;
    // Eight offsets: the eighth reaches today's weekday a week on when today's time has passed.
    for (int offset = 0; offset <= 7; ++offset) {
        const LocalDateTime candidate = at_time(from.plus_days(offset), hour, minute);
        if (candidate > from &&
            std::find(days.begin(), days.end(), candidate.weekday()) != days.end()) {
            return storable(candidate);
        }
    }
    return std::nullopt;
}

std::optional<LocalDateTime> next_monthly(const Schedule& schedule, const LocalDateTime& from) {
    if (!schedule.monthly_dates || schedule.monthly_dates->empty()) {
        return std::nullopt;
    }
    const auto [hour, minute] = SchedulerManager::_parse_time(schedule.time);
    if (!valid_time_of_day(hour, minute)) {
        return std::nullopt;
    }
    std::vector<int> dates = *schedule.monthly_dates;
    std::sort(dates.begin(), dates.end());
    int year = from.year;
    int month = from.month;
    for (int step = 0; step < 13; ++step) {
        for (int date : dates) {
            // A date the month does not have is skipped, never moved to the month's last day.
            if (date < 1 || date > days_in_month(year, month)) {
                continue;
            }
            const LocalDateTime candidate{year, month, date, hour, minute, 0, 0};
            if (candidate > from) {
                return storable(candidate);
            }
        }
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return std::nullopt;
}

}  // namespace

struct SchedulerManager::Core {
    Core(ConfigManager& store, TriggerCallback trigger, Clock local_clock, Wait wait_function)
        : config(store),
          on_trigger(std::move(trigger)),
          clock(std::move(local_clock)),
          wait(std::move(wait_function)) {}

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

    LocalDateTime now() const { return clock ? clock() : local_now(); }

    void wait_one_second() {
        if (wait) {
            wait(1);
            return;
        }
        std::unique_lock guard(lock);
        wake.wait_for(guard, std::chrono::seconds(1), [this] { return !running.load(); });
    }

    void recompute_stored(const std::string& id) {
        const LocalDateTime from = now().truncated_to_minute();
        // Computed from the schedule as stored at this moment and changing only next_run, so an
        // edit the user saved since the pass took its snapshot stays; a set deleted meanwhile
        // is not stored again. A failed save reaches the store's failure reporter.
        config.modify_set(id, [&](BackupSet& stored) { set_next_run(stored, from); });
    }

    void pass() {
        LocalDateTime current;
        std::vector<BackupSet> sets;
        try {
            current = now();
            sets = config.get_sets();
        } catch (...) {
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
                    if (on_trigger) {
                        on_trigger(set.id);
                    }
                } catch (...) {
                    // The trigger was made; the set still moves on below, as it does when the
                    // receiving side refuses to run it.
                }
                recompute_stored(set.id);
            } catch (...) {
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
    } else {
        // Still inside a pass (a slow save, a slow trigger): it ends on its own at its next
        // check of the flag, holding its own reference to what it uses.
        _thread.detach();
    }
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

std::optional<LocalDateTime> SchedulerManager::recompute_next_run(BackupSet& set) {
    const auto next = set_next_run(set, _core->now().truncated_to_minute());
    _core->config.update_set(set);
    return next;
}

void SchedulerManager::run_pass() {
    _core->pass();
}

std::optional<LocalDateTime> SchedulerManager::_compute_next(const Schedule& schedule,
                                                             const LocalDateTime& from) {
    if (schedule.type == "interval") {
        return next_interval(schedule, from);
    }
    if (schedule.type == "daily") {
        return next_daily(schedule, from);
    }
    if (schedule.type == "weekly") {
        return next_weekly(schedule, from);
    }
    if (schedule.type == "monthly") {
        return next_monthly(schedule, from);
    }
    return std::nullopt;
}

std::pair<int, int> SchedulerManager::_parse_time(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return {0, 0};
    }
    const std::string_view value = *text;
    const std::size_t first = value.find(':');
    if (first == std::string_view::npos) {
        return {0, 0};
    }
    const std::size_t second = value.find(':', first + 1);
    const auto hour = parse_whole_number(value.substr(0, first));
    const auto minute = parse_whole_number(value.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    if (!hour || !minute) {
        return {0, 0};
    }
    return {*hour, *minute};
}

}  // namespace trovalen
