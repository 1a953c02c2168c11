// The run lock of a folder a run writes into: held by one run at a time, so that two processes
// never work on one destination's cache, copies and leftovers at once. The one-way run takes it
// for its destination, the two-way sync for both of its folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "platform/files.h"

namespace trovalen {

// The text a run ends with when another run holds the folder's lock.
std::string run_in_use_message(const std::string& folder);

// One lock a run holds until it ends. Its lock file goes with it (removed while still held, so
// that no other run can lock a file on its way out: a run that opened it just before finds it
// gone from its name and makes a new one), and a folder the run made only to lock it goes too
// when the run wrote nothing into it, so a run that ends early leaves no trace.
class RunLock {
public:
    RunLock() = default;
    RunLock(platform::FileLock lock, std::string path, std::string made_folder)
        : _lock(std::move(lock)), _path(std::move(path)), _made_folder(std::move(made_folder)) {}
    RunLock(RunLock&&) noexcept = default;
    RunLock& operator=(RunLock&&) noexcept = default;
    ~RunLock();

private:
    platform::FileLock _lock;
    std::string _path;         // the lock file; empty: it stays (a lock in the data folder)
    std::string _made_folder;  // the folder made for the lock; empty when it was there
};

// Takes the run lock inside folder (RUN_LOCK_FILENAME) without waiting, making folder first
// when it does not exist yet, so that a run on a new destination is locked before it writes or
// sweeps anything there. A folder that cannot be written at all (a read-only file system, a
// folder the user may not write into, a file where the folder should be) is no reason to refuse
// the run: nothing it could write there would race with another run, and its copies report
// why. Anything else that keeps the lock from being taken (another run holding it, a folder, a
// link or a FIFO at the lock's name) refuses the run: the failure carries the message, and nothing
// is added to held. On success the lock is appended to held, which the run keeps until it ends.
//
// Nested folders ("nest" and "nest/inner") have locks of their own and may be run at once: a
// run sweeps no temporary from a folder while another run's lock is held in that folder, in a
// folder above it or in one between it and the run's own destination, so neither run sweeps
// the other's copies; the outer run treats the inner run's files as any files the user changes
// during a run.
Result<void> take_run_lock(const std::string& folder, std::vector<RunLock>& held);

}  // namespace trovalen
