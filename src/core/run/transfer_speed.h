// The transfer speed and time-left estimate of a copy phase: a window of samples of the bytes
// done, smoothed so that one slow or quick file does not make the display jump.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "core/run/progress.h"

namespace trovalen {

class TransferSpeed {
public:
    static constexpr double WINDOW_SEC = 600.0;  // samples older than this leave the window
    static constexpr double SAMPLE_SEC = 10.0;   // least spacing of samples
    // The first measurement comes sooner: a user watching a run sees a speed and a time left
    // once this much of the copy lies behind, not only after a whole spacing.
    static constexpr double FIRST_SAMPLE_SEC = 2.0;
    static constexpr double EMA_ALPHA = 0.08;  // weight of a new window measurement

    // Seconds of a monotonic clock.
    using Clock = std::function<double()>;
    static double monotonic_seconds();

    explicit TransferSpeed(Clock clock = monotonic_seconds);

    // The copy phase begins: one sample (now, bytes_done).
    void start(std::int64_t bytes_done = 0);
    // Seconds since start.
    double elapsed() const;
    // Moves speed_bps (its previous value is the smoothed speed so far) and eta_seconds of the
    // record on, from its bytes_done and bytes_total.
    void update(ProgressInfo& progress);
    std::size_t sample_count() const { return _samples.size(); }

private:
    Clock _clock;
    double _start = 0.0;
    // (seconds, bytes_done)
    std::deque<std::pair<double, std::int64_t>> _samples;
};

}  // namespace trovalen
