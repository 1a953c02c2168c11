// The run of a set in mode "sync": both folders brought in step, copies before any deletion or
// conflict, and the pair's state kept for the next run.
#pragma once

#include <string>
#include <vector>

#include "core/run/run_context.h"
#include "core/run/run_plan.h"

namespace trovalen {

class SyncRun {
public:
    explicit SyncRun(RunContext& context) : _context(context) {}

    // The whole run; ends with exactly one completion through the context.
    void run();
    // What the run would do, from the same plan; false with the message a run would report.
    bool plan(std::vector<PlannedOperation>& operations, std::string& error);

private:
    RunContext& _context;
};

}  // namespace trovalen
