// The one-way run of the modes "full" and "incremental": scan, copy, optional snapshot copies
// and the completion. It only adds and overwrites; nothing in the destination is deleted.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/dest_index.h"
#include "core/run/run_context.h"
#include "core/run/run_plan.h"

namespace trovalen {

class OneWayRun {
public:
    // full: every source file is copied; otherwise only those the destination index says
    // have changed.
    // A run that keeps versions lists every source file: the version before decides which
    // are links and which are copies, and the destination is not read.
    OneWayRun(RunContext& context, bool full)
        : _context(context), _full(full || context.versions()) {}

    // The whole run; ends with exactly one completion through the context.
    void run();
    // What the run would copy, from the same scan; false with the message a run would report.
    bool plan(std::vector<PlannedOperation>& operations, std::string& error);
    // The copy list: the counting threads, the destination index and the source walks.
    std::vector<CopyEntry> scan();

private:
    void _copy_sequential(const std::vector<CopyEntry>& entries);
    // Versions: removes what killed runs left in progress and finds the newest complete
    // version, whose index is read while the sources are scanned.
    void _start_base_index();
    // Versions: each entry goes into the new version, as a link to the version before where
    // that holds the file unchanged.
    void _map_to_version(std::vector<CopyEntry>& entries);
    // Versions: removes the complete versions the set's rule no longer keeps.
    void _prune_versions();

    RunContext& _context;
    bool _full;
    // From the scan: destination folders to make (with the source folder of each), and what
    // it left out, with the reason (special files, links this system does not copy).
    std::vector<std::pair<std::string, std::string>> _folders;
    std::vector<std::pair<std::string, std::string>> _left_out;
    // Versions: the newest complete version and its index.
    std::string _base;
    DestIndex _base_index;
    std::thread _base_indexing;
};

}  // namespace trovalen
