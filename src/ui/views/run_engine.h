// What the run view needs of a backup run, behind a seam: the window is handed a factory, so
// the tests can put an engine of their own in place of the real one and drive progress, errors
// and completion themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/config/config.h"
#include "core/run/progress.h"  // RunCallbacks
#include "core/verify/verify_run.h"
#include "core/versions/versions.h"

namespace trovalen::ui {

// How a run ended, as the run view tells the window once its result is shown.
struct RunEnd {
    std::string set_id;
    std::string set_name;
    RunVerdict outcome = RunVerdict::completed;
    std::int64_t errors = 0;
    std::string message;
};

// Everything a run is made from.
struct RunRequest {
    BackupSet set;  // a copy: edits to the stored set do not reach a run that goes on
    BackupMode mode = BackupMode::incremental;
    RunCallbacks callbacks;
    std::string log_file;
    int copy_threads = 0;
    // A verify of the set's copies instead of a run; repair also writes those that differ
    // again. Each difference goes to on_difference.
    bool verify = false;
    bool repair = false;
    DifferenceCallback on_difference;
    // A restore of the set's backup instead of a run, as restore_options say.
    bool restore = false;
    RestoreOptions restore_options;
};

class RunEngine {
public:
    virtual ~RunEngine() = default;
    // Starts the run and returns at once.
    virtual void start() = 0;
    // Asks the run to stop and returns at once; the run then ends with an unsuccessful
    // completion.
    virtual void cancel() = 0;
    virtual bool cancelled() const = 0;
    // Waits for the run's threads to end (at most timeout_ms when >= 0). True when they ended.
    virtual bool wait(int timeout_ms = -1) = 0;
};

using EngineFactory = std::function<std::unique_ptr<RunEngine>(RunRequest request)>;

// The real engine (a BackupEngine, a VerifyEngine for a verify, a RestoreEngine for a restore).
std::unique_ptr<RunEngine> make_backup_engine(RunRequest request);

}  // namespace trovalen::ui
