// The one-way run of the modes "full" and "incremental": scan, copy, optional snapshot copies
// and the completion. It only adds and overwrites; nothing in the destination is deleted.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/run/run_context.h"
#include "core/run/run_plan.h"

namespace trovalen {

class OneWayRun {
public:
    // full: every source file is copied; otherwise only those the destination index says
    // have changed.
    OneWayRun(RunContext& context, bool full) : _context(context), _full(full) {}

    // The whole run; ends with exactly one completion through the context.
    void run();
    // What the run would copy, from the same scan; false with the message a run would report.
    bool plan(std::vector<PlannedOperation>& operations, std::string& error);
    // The copy list: the counting threads, the destination index and the source walks.
    std::vector<CopyEntry> scan();

private:
    void _copy_sequential(const std::vector<CopyEntry>& entries);

    RunContext& _context;
    bool _full;
    // From the scan: destination folders to make (with the source folder of each), and what
    // it left out, with the reason (special files, links this system does not copy).
    std::vector<std::pair<std::string, std::string>> _folders;
    std::vector<std::pair<std::string, std::string>> _left_out;
};

}  // namespace trovalen
