/*
 * Wraps the three core engines in the RunEngine interface, so the run view can start, cancel and
 * wait for a backup, a verify or a restore in the same way. make_backup_engine() picks the wrapper
 * from the request's flags; the wrapper takes the request apart in its constructor and then passes
 * its calls straight to the engine it owns.
 */
#include "ui/views/run_engine.h"

#include <algorithm>

#include "core/backup/backup_engine.h"

namespace trovalen::ui {

namespace {

class BackupEngineRun final : public RunEngine {
public:
    explicit BackupEngineRun(RunRequest request)
        : _engine(std::move(request.set), request.mode, std::move(request.callbacks.on_progress),
                  std::move(request.callbacks.on_complete), std::move(request.callbacks.on_error),
                  std::move(request.log_file), request.copy_threads) {}

    void start() override { _engine.start(); }
    void cancel() override { _engine.cancel(); }
    bool cancelled() const override { return _engine.cancelled(); }
    bool wait(int timeout_ms) override { return _engine.wait(timeout_ms); }

private:
    BackupEngine _engine;
};

class VerifyEngineRun final : public RunEngine {
public:
    // The thread count is raised to at least one here: copy_threads 0 gives the verify one thread,
    // while 4 stays 4. The other two wrappers pass the number on unchanged.
    explicit VerifyEngineRun(RunRequest request)
        : _engine(std::move(request.set), request.mode,
                  VerifyOptions{request.repair, std::max(1, request.copy_threads)},
                  std::move(request.callbacks), std::move(request.on_difference),
                  std::move(request.log_file)) {}

    void start() override { _engine.start(); }
    void cancel() override { _engine.cancel(); }
    bool cancelled() const override { return _engine.cancelled(); }
    bool wait(int timeout_ms) override { return _engine.wait(timeout_ms); }

private:
    VerifyEngine _engine;
};

class RestoreEngineRun final : public RunEngine {
public:
    explicit RestoreEngineRun(RunRequest request)
        : _engine(std::move(request.set), std::move(request.restore_options),
                  std::move(request.callbacks), std::move(request.log_file), request.copy_threads) {
    }

    void start() override { _engine.start(); }
    void cancel() override { _engine.cancel(); }
    bool cancelled() const override { return _engine.cancelled(); }
    bool wait(int timeout_ms) override { return _engine.wait(timeout_ms); }

private:
    RestoreEngine _engine;
};

}  // namespace

std::unique_ptr<RunEngine> make_backup_engine(RunRequest request) {
    // Restore is tested before verify, so a request with both flags set becomes a restore; with
    // neither flag it is a backup.
    if (request.restore) {
        return std::make_unique<RestoreEngineRun>(std::move(request));
    }
    if (request.verify) {
        return std::make_unique<VerifyEngineRun>(std::move(request));
    }
    return std::make_unique<BackupEngineRun>(std::move(request));
}

}  // namespace trovalen::ui
