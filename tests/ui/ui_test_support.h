// Shared by the window tests: stores in a temporary folder, sets, the main window on a store,
// and waiting for the UI.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "test_support.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"
#include "ui/views/run_engine.h"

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

// One run of a fake engine: what it was made from and what was asked of it. The test makes
// the run's notifications itself, from whichever thread it likes, as the real engine would;
// they stay safe to make after the view has let go of the engine.
struct FakeRun {
    explicit FakeRun(ui::RunRequest made_from) : request(std::move(made_from)) {}
    ui::RunRequest request;
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};

    void progress(const ProgressInfo& info) const { request.callbacks.on_progress(info); }
    void error(const std::string& path, const std::string& message) const {
        request.callbacks.on_error(request.set.name, path, message);
    }
    void complete(bool success, const std::string& message) const {
        request.callbacks.on_complete(success, message);
    }
};

// An engine factory whose engines do nothing by themselves (a cancel is only recorded); every
// run it made, in order.
struct FakeEngines {
    std::vector<std::shared_ptr<FakeRun>> runs;

    ui::EngineFactory factory() {
        return [this](ui::RunRequest request) -> std::unique_ptr<ui::RunEngine> {
            auto run = std::make_shared<FakeRun>(std::move(request));
            runs.push_back(run);
            return std::make_unique<Engine>(run);
        };
    }
    FakeRun& last() const { return *runs.back(); }

private:
    class Engine : public ui::RunEngine {
    public:
        explicit Engine(std::shared_ptr<FakeRun> run) : _run(std::move(run)) {}
        void start() override { _run->started = true; }
        void cancel() override { _run->cancelled = true; }
        bool cancelled() const override { return _run->cancelled; }
        bool wait(int) override { return true; }

    private:
        std::shared_ptr<FakeRun> _run;
    };
};

// A loaded store in a temporary folder, its log file there (log_name) and the given number of
// copy threads, and the main window on it, shown; its runs are made by make_engine (empty: the
// real engine).
struct WindowFixture {
    TempDir dir;
    ConfigManager config{dir.str("backup_config.json")};
    std::unique_ptr<ui::App> app;
    std::string log_path;

    explicit WindowFixture(const std::string& log_name, int turbo = 0,
                           ui::EngineFactory make_engine = {})
        : log_path(dir.str(log_name)) {
        config.load();
        Settings settings = config.get_settings();
        settings.log_file_path = log_path;
        settings.turbo_threads = turbo;
        if (!config.update_settings(settings)) {
            qFatal("the test configuration could not be saved");
        }
        app = std::make_unique<ui::App>(config, std::move(make_engine));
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
    set.mode = Choice<BackupMode>::from_text(mode);
    return set;
}

// Answers the next real message box by a key press, as a user would, once it is shown, and
// notes the text of its default button. Boxes are shown only while headless mode is off.
struct NextBoxKey {
    QString default_button;
    bool pressed = false;

    explicit NextBoxKey(Qt::Key key) {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this, key] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) {
                return;
            }
            _timer.stop();
            if (QPushButton* button = box->defaultButton()) {
                default_button = button->text().remove('&');
            }
            pressed = true;
            QTest::keyClick(box, key);
        });
        _timer.start();
    }

private:
    QTimer _timer;
};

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
