// How late the window's event loop answers while the run view shows a large run.
//
//   trovalen-bench-ui SOURCE_FOLDER DEST_FOLDER [MODE]
//
// Builds the real main window on a store in a temporary folder, runs one set over SOURCE into
// DEST through the run view (as a click on a card would) and, for the whole run, measures:
// - the delay of a call posted to the UI thread every 20 ms from another thread (what a click
//   or a repaint request waits for), and
// - how late a 10 ms UI timer fires.
// Prints the run's duration, the delays' median, 99th percentile and maximum, and how many
// progress records reached the display.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"

namespace {

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: trovalen-bench-ui SOURCE DEST [MODE]\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    const std::string source = argv[1];
    const std::string dest = argv[2];
    const std::string mode = argc > 3 ? argv[3] : "full";
    const std::string store_dir = dest + ".bench-store";
    std::filesystem::create_directories(store_dir);

    trovalen::ConfigManager config(store_dir + "/backup_config.json");
    config.load();
    trovalen::Settings settings = config.get_settings();
    settings.log_file_path = store_dir + "/backup_errors.log";
    config.update_settings(settings);
    trovalen::BackupSet set = trovalen::BackupSet::make_new();
    set.name = "Bench";
    set.sources = {source};
    set.destination = dest;
    set.mode = mode;
    config.add_set(set);

    trovalen::ui::apply_appearance("dark");
    trovalen::ui::App app(config);
    app.show();

    std::mutex lock;
    std::vector<double> post_delays_ms;
    std::vector<double> timer_late_ms;
    std::atomic<bool> running{true};
    QElapsedTimer clock;
    clock.start();

    std::thread pinger([&] {
        while (running) {
            const qint64 sent = clock.nsecsElapsed();
            QMetaObject::invokeMethod(
                &app,
                [&, sent] {
                    std::lock_guard guard(lock);
                    post_delays_ms.push_back((clock.nsecsElapsed() - sent) / 1e6);
                },
                Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    qint64 last_tick = -1;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last_tick >= 0) {
            timer_late_ms.push_back(std::max(0.0, (now - last_tick) / 1e6 - 10.0));
        }
        last_tick = now;
    });

    qint64 run_start = 0;
    qint64 run_end = 0;
    QTimer::singleShot(200, &app, [&] {
        ticker.start();
        run_start = clock.nsecsElapsed();
        app.navigate_to_run(set.id, mode, false);
    });
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (run_start > 0 && !app.run_view()->run_active() && run_end == 0) {
            run_end = clock.nsecsElapsed();
            ticker.stop();
            running = false;
            QTimer::singleShot(100, &application, &QCoreApplication::quit);
        }
    });
    poll.start();
    QApplication::exec();
    pinger.join();

    std::lock_guard guard(lock);
    std::printf("run: %s, %.2f s, %s\n", mode.c_str(), (run_end - run_start) / 1e9,
                app.run_view()->completion_detail()->text().toUtf8().constData());
    std::printf("progress records shown: %llu\n",
                static_cast<unsigned long long>(app.run_view()->progress_applied()));
    std::printf("posted call delay ms: median %.2f  p99 %.2f  max %.2f  (%zu samples)\n",
                percentile(post_delays_ms, 0.5), percentile(post_delays_ms, 0.99),
                percentile(post_delays_ms, 1.0), post_delays_ms.size());
    std::printf("10 ms timer lateness ms: median %.2f  p99 %.2f  max %.2f  (%zu samples)\n",
                percentile(timer_late_ms, 0.5), percentile(timer_late_ms, 0.99),
                percentile(timer_late_ms, 1.0), timer_late_ms.size());
    std::filesystem::remove_all(store_dir);
    return 0;
}
