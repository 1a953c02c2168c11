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
};

// The same walk, telling also how much of it could not be read; on_result is called exactly
// once, as above.
void measure_sources_size(const std::vector<std::string>& sources,
                          const std::function<bool()>& cancelled,
                          const std::function<void(const SourcesSize&)>& on_result);

}  // namespace trovalen
