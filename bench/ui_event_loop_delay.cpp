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
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/config/config.h"
#include "event_loop_probe.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: trovalen-bench-ui SOURCE DEST [MODE]\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    const std::string source = argv[1];
    const std::string dest = argv[2];
    const std::string mode_text = argc > 3 ? argv[3] : "full";
    const auto mode = trovalen::parse_choice<trovalen::BackupMode>(mode_text);
    if (!mode) {
        std::fprintf(stderr, "unknown mode: %s\n", mode_text.c_str());
        return 2;
    }
    const std::string store_dir = dest + ".bench-store";
    std::filesystem::create_directories(store_dir);

    trovalen::ConfigManager config(store_dir + "/backup_config.json");
    config.load();
    trovalen::Settings settings = config.get_settings();
    settings.log_file_path = store_dir + "/backup_errors.log";
    if (!config.update_settings(settings)) {
        return 1;
    }
    trovalen::BackupSet set = trovalen::BackupSet::make_new();
    set.name = "Bench";
    set.sources = {source};
    set.destination = dest;
    set.mode = *mode;
    if (!config.add_set(set)) {
        return 1;
    }

    trovalen::ui::apply_appearance("dark");
    trovalen::ui::App app(config);
    app.show();

    trovalen::bench::EventLoopProbe probe(std::chrono::milliseconds(20));
    qint64 run_start = 0;
    qint64 run_end = 0;
    QTimer::singleShot(200, &app, [&] {
        probe.start();
        run_start = probe.now_ns();
        app.navigate_to_run(set.id, *mode, false);
    });
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (run_start > 0 && !app.run_view()->run_active() && run_end == 0) {
            run_end = probe.now_ns();
            probe.stop();
            QTimer::singleShot(100, &application, &QCoreApplication::quit);
        }
    });
    poll.start();
    QApplication::exec();

    std::printf("run: %s, %.2f s, %s\n", mode_text.c_str(), (run_end - run_start) / 1e9,
                app.run_view()->completion_detail()->text().toUtf8().constData());
    std::printf("progress records shown: %llu\n",
                static_cast<unsigned long long>(app.run_view()->progress_applied()));
    probe.print("");
    std::filesystem::remove_all(store_dir);
    return 0;
}
