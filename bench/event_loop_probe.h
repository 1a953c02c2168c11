// How late the UI thread answers while the window works: between start() and stop() a thread
// posts a call to the UI thread at a fixed period (what a click or a repaint request waits
// for), and a 10 ms UI timer records how late it fires. Made, started and stopped on the UI
// thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace trovalen::bench {

// The value below which a share p of the values lie (p = 0.5: the median, 1: the maximum).
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

class EventLoopProbe {
public:
    explicit EventLoopProbe(std::chrono::milliseconds post_period) : _post_period(post_period) {
        _clock.start();
        _ticker.setTimerType(Qt::PreciseTimer);
        _ticker.setInterval(TICK_MS);
        QObject::connect(&_ticker, &QTimer::timeout, &_context, [this] {
            const qint64 now = _clock.nsecsElapsed();
            if (_last_tick >= 0) {
                _timer_late_ms.push_back(std::max(0.0, (now - _last_tick) / 1e6 - TICK_MS));
            }
            _last_tick = now;
        });
    }
    ~EventLoopProbe() { stop(); }
    EventLoopProbe(const EventLoopProbe&) = delete;
    EventLoopProbe& operator=(const EventLoopProbe&) = delete;

    void start() {
        _ticker.start();
        _posting = true;
        _poster = std::thread([this] {
            while (_posting) {
                const qint64 sent = _clock.nsecsElapsed();
                // To the probe's own object: a call still queued when the probe ends is dropped
                // with it.
                QMetaObject::invokeMethod(
                    &_context,
                    [this, sent] {
                        std::lock_guard guard(_lock);
                        _post_delays_ms.push_back((_clock.nsecsElapsed() - sent) / 1e6);
                    },
                    Qt::QueuedConnection);
                std::this_thread::sleep_for(_post_period);
            }
        });
    }

    // Calls posted before the stop still arrive when the event loop next runs.
    void stop() {
        _ticker.stop();
        _posting = false;
        if (_poster.joinable()) {
            _poster.join();
        }
    }

    // Nanoseconds since the probe was made, on the clock of its measurements.
    qint64 now_ns() const { return _clock.nsecsElapsed(); }

    // The delays' median, 99th percentile and maximum, one line each, after indent.
    void print(const char* indent) {
        std::lock_guard guard(_lock);
        print_line(indent, "posted call delay ms", _post_delays_ms);
        print_line(indent, "10 ms timer lateness ms", _timer_late_ms);
    }

private:
    static constexpr int TICK_MS = 10;

    static void print_line(const char* indent, const char* what,
                           const std::vector<double>& values) {
        std::printf("%s%s: median %.2f  p99 %.2f  max %.2f  (%zu samples)\n", indent, what,
                    percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
                    values.size());
    }

    std::chrono::milliseconds _post_period;
    QElapsedTimer _clock;
    std::mutex _lock;
    std::vector<double> _post_delays_ms;
    std::vector<double> _timer_late_ms;
    qint64 _last_tick = -1;
    std::atomic<bool> _posting{false};
    std::thread _poster;
    // After the values it writes into, so that it goes first and takes its queued calls along.
    QObject _context;
    QTimer _ticker;
};

}  // namespace trovalen::bench
