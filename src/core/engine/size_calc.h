// The set editor's estimate of how much data a set's sources hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trovalen {

// Total size of the regular files under sources. on_result is called exactly once with the
// total, or with the partial total when cancelled was set during the walk.
void calculate_sources_size(const std::vector<std::string>& sources,
                            const std::function<bool()>& cancelled,
                            const std::function<void(std::int64_t)>& on_result);

struct SourcesSize {
    std::int64_t bytes = 0;
    // Folders that could not be listed and files whose size could not be read: bytes leaves
    // them out, so it is then a lower bound.
    std::int64_t unreadable = 0;
    // What the exclude patterns leave out of bytes: its regular files and their size.
    std::int64_t left_out_files = 0;
    std::int64_t left_out_bytes = 0;
};

// The same walk, telling also how much of it could not be read; on_result is called exactly
// once, as above.
// exclude: the set's patterns, matched as a run matches them; what they leave out is counted
// apart. Patterns that are not valid leave nothing out (the editor says why).
void measure_sources_size(const std::vector<std::string>& sources,
                          const std::function<bool()>& cancelled,
                          const std::function<void(const SourcesSize&)>& on_result,
                          const std::vector<std::string>& exclude = {});

}  // namespace trovalen
