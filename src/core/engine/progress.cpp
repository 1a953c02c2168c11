/*
 * Derives a completion fraction, capped at 1.0, and a scaled speed from stored counters.
 */
#include "core/engine/progress.h"

#include <algorithm>

namespace trovalen {

double ProgressInfo::progress_fraction() const {
    // A zero total must not reach the division.
    if (bytes_total <= 0) {
        return 0.0;
    }
    return std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(bytes_total));
}

double ProgressInfo::speed_mbps() const {
    // For example, 5242880 gives 5.0.
    return speed_bps / 1048576.0;
}

}  // namespace trovalen
