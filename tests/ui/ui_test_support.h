// Shared by the window tests: stores in a temporary folder, sets, the main window on a store,
// and waiting for the UI.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <string>

#include "core/config/config.h"
#include "test_support.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"

namespace trovalen::test {

// A loaded store, "backup_config.json" in dir.
inline std::unique_ptr<ConfigManager> open_store(const QTemporaryDir& dir) {
    auto config = std::make_unique<ConfigManager>(dir.filePath("backup_config.json").toStdString());
    config->load();
    return config;
}

// Message boxes from now on are recorded and never shown; nothing recorded or queued before.
inline void headless_message_boxes() {
    ui::message_box::clear();
    ui::message_box::set_headless(true);
}

// A loaded store in a temporary folder, its log file there (log_name) and the given number of
// copy threads, and the main window on it, shown.
struct WindowFixture {
    TempDir dir;
    ConfigManager config{dir.str("backup_config.json")};
    std::unique_ptr<ui::App> app;
    std::string log_path;

    explicit WindowFixture(const std::string& log_name, int turbo = 0)
        : log_path(dir.str(log_name)) {
        config.load();
        Settings settings = config.get_settings();
        settings.log_file_path = log_path;
        settings.turbo_threads = turbo;
        config.update_settings(settings);
        app = std::make_unique<ui::App>(config);
        app->show();
    }
};

inline BackupSet make_set(const std::string& name, const std::string& source,
                          const std::string& destination, const std::string& mode = "full") {
    BackupSet set = BackupSet::make_new();
    set.name = name;
    if (!source.empty()) {
        set.sources = {source};
    }
    set.destination = destination;
    set.mode = mode;
    return set;
}

// Spins the event loop until done() holds or timeout_ms pass; the result of done().
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

}  // namespace trovalen::test
