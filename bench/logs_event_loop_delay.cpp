// How late the window's event loop answers while the logs view loads a large log.
//
//   trovalen-bench-logs WORK_DIR [LOG_MB] [SHOWN_MB...]
//
// Writes a log of LOG_MB megabytes (default 200) of ordinary run entries into WORK_DIR, builds
// the real main window on a store there and shows the Logs page, which loads the log. For
// every load it measures, from the click until the text is in the text area:
// - the delay of a call posted to the UI thread every 10 ms from another thread (what a click
//   or a repaint request waits for), and
// - how late a 10 ms UI timer fires.
// Without SHOWN_MB the view's own limit is measured; each SHOWN_MB given is measured as the
// limit instead, to see where the text area's own work starts to stall the window.
#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "event_loop_probe.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/logs_view.h"

namespace {

void write_log(const std::string& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t written = 0;
    char line[256];
    for (std::uint64_t i = 0; written < bytes; ++i) {
        const int length = std::snprintf(
            line, sizeof line,
            "[2025-03-%02llu 02:%02llu:%02llu] [Projects] Could not copy "
            "/home/user/Projects/client-%03llu/reports/quarterly-summary-%05llu.txt: Permission "
            "denied\n",
            static_cast<unsigned long long>(1 + i / 100000 % 28),
            static_cast<unsigned long long>(i / 60 % 60), static_cast<unsigned long long>(i % 60),
            static_cast<unsigned long long>(i / 400 % 1000),
            static_cast<unsigned long long>(i % 100000));
        out.write(line, length);
        written += static_cast<std::uint64_t>(length);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: trovalen-bench-logs WORK_DIR [LOG_MB] [SHOWN_MB...]\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    const std::string work = argv[1];
    const std::uint64_t log_mb = argc > 2 ? std::stoull(argv[2]) : 200;
    std::vector<std::uint64_t> limits;
    for (int i = 3; i < argc; ++i) {
        limits.push_back(static_cast<std::uint64_t>(std::stod(argv[i]) * (1 << 20)));
    }
    if (limits.empty()) {
        limits.push_back(trovalen::ui::LogsView::SHOWN_LIMIT);
    }
    std::filesystem::create_directories(work);
    const std::string log_path = work + "/backup_errors.log";
    write_log(log_path, log_mb << 20);

    trovalen::ConfigManager config(work + "/backup_config.json");
    config.load();
    trovalen::Settings settings = config.get_settings();
    settings.log_file_path = log_path;
    if (!config.update_settings(settings)) {
        return 1;
    }

    trovalen::ui::apply_appearance("dark");
    trovalen::ui::App app(config);
    app.resize(1150, 720);
    app.show();
    trovalen::ui::LogsView* logs = app.logs_view();

    std::printf("log: %llu MB, %llu bytes\n", static_cast<unsigned long long>(log_mb),
                static_cast<unsigned long long>(std::filesystem::file_size(log_path)));
    for (const std::uint64_t limit : limits) {
        logs->set_shown_limit(limit);
        // Measured from the click on: the window's first paint before it is no part of loading
        // the log.
        trovalen::bench::EventLoopProbe probe(std::chrono::milliseconds(10));
        qint64 started = -1;
        qint64 finished = 0;
        QEventLoop loop;
        auto connection = QObject::connect(logs, &trovalen::ui::LogsView::loaded, [&] {
            finished = probe.now_ns();
            // A little longer, so that a stall in the first paint of the text counts too.
            QTimer::singleShot(300, &loop, &QEventLoop::quit);
        });
        QTimer::singleShot(200, &app, [&] {
            probe.start();
            started = probe.now_ns();
            app.show_view("logs");  // shows the page and loads the log, as the sidebar does
        });
        loop.exec();
        probe.stop();
        QObject::disconnect(connection);
        QCoreApplication::processEvents();

        std::printf("shown limit %.1f MB: loaded in %.0f ms, %lld characters shown\n",
                    static_cast<double>(limit) / (1 << 20), (finished - started) / 1e6,
                    static_cast<long long>(logs->text_area()->document()->characterCount()));
        probe.print("  ");
        app.show_view("sets");
        QCoreApplication::processEvents();
    }
    std::filesystem::remove(log_path);
    return 0;
}
