/*
 * Builds a backup set and drives one engine run to its end, gathering what the callbacks report
 * into a RunOutcome. The callbacks write to that outcome under a mutex local to the run, and the
 * calling thread reads it after the wait.
 */
#include "engine_run.h"

#include <gtest/gtest.h>

#include <mutex>

namespace trovalen::test {

BackupSet engine_set(std::vector<std::string> sources, const std::string& destination) {
    BackupSet set;
    set.id = "engine-test";
    set.name = "Docs";
    set.sources = std::move(sources);
    set.destination = destination;
    return set;
}

RunOutcome run_engine(const BackupSet& set, BackupMode mode, const std::string& log, int threads) {
    // The outcome and the mutex are declared before the engine because its callbacks hold
    // references to them; locals are destroyed in reverse order, so both outlive it.
    RunOutcome outcome;
    // The engine calls back from its worker threads.
    std::mutex lock;
    BackupEngine engine(
        set, mode,
        [&](const ProgressInfo& p) {
            std::lock_guard guard(lock);
            outcome.files_scan_total = p.files_scan_total;
        },
        [&](bool success, const std::string& message) {
            std::lock_guard guard(lock);
            outcome.success = success;
            outcome.message = message;
        },
        [&](const std::string&, const std::string& path, const std::string& message) {
            std::lock_guard guard(lock);
            outcome.errors.push_back(path + "|" + message);
        },
        log, threads);
    engine.start();
    EXPECT_TRUE(engine.wait(120000));
    return outcome;
}

}  // namespace trovalen::test
