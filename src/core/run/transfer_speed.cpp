/*
 * Estimates speed and time left from samples of the bytes done. start sets the time origin and the
 * first sample; each update may add a sample, drop old ones and move the speed, and then works out
 * the time left anew.
 */
#include "core/run/transfer_speed.h"

#include <chrono>

namespace trovalen {

double TransferSpeed::monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

TransferSpeed::TransferSpeed(Clock clock) : _clock(std::move(clock)) {}

void TransferSpeed::start(std::int64_t bytes_done) {
    _start = _clock();
    _samples.assign(1, {_start, bytes_done});
}

double TransferSpeed::elapsed() const {
    return _clock() - _start;
}

void TransferSpeed::update(ProgressInfo& progress) {
    const double now = _clock();
    // Without a call to start, the count begins with zero bytes at _start.
    if (_samples.empty()) {
        _samples.emplace_back(_start, 0);
    }
    const double spacing = _samples.size() == 1 ? FIRST_SAMPLE_SEC : SAMPLE_SEC;
    if (now - _samples.back().first >= spacing) {
        _samples.emplace_back(now, progress.bytes_done);
        // Two samples stay however old they are, as a speed needs both ends of a span.
        while (_samples.size() > 2 && _samples.front().first < now - WINDOW_SEC) {
            _samples.pop_front();
        }
        if (_samples.size() >= 2) {
            const auto& oldest = _samples.front();
            const auto& newest = _samples.back();
            const double span = newest.first - oldest.first;
            const double window =
                span > 0 ? static_cast<double>(newest.second - oldest.second) / span : 0.0;
            if (progress.speed_bps > 0 && window > 0) {
                // With 100 so far and 200 measured, the speed becomes 0.08 * 200 + 0.92 * 100 =
                // 108.
                progress.speed_bps = EMA_ALPHA * window + (1.0 - EMA_ALPHA) * progress.speed_bps;
            } else {
                // The first measurement is taken whole, and a window without progress sets the
                // speed to 0 at once.
                progress.speed_bps = window;
            }
        }
    }
    progress.eta_seconds =
        progress.speed_bps > 0
            ? static_cast<double>(progress.bytes_total - progress.bytes_done) / progress.speed_bps
            : 0.0;
}

}  // namespace trovalen
