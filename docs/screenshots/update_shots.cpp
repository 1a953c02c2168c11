// Draws the update badge and the update dialog's states for the README, one PNG per state and
// appearance. The dialog runs its real download and signature check against the local server
// that update_capture.sh starts; only the installer's start is the real one of this system
// (which cannot start a Windows program, so the last state is the failed start).
//
//   update_shots OUT_DIR THEME BASE_URL CA_FILE
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <functional>

#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/update_dialog.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1200 && !done(); ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 25);
        QThread::msleep(25);
    }
    return done();
}

void settle() {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 5) {
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const std::string theme = argv[2];
    const QString base = QString::fromLocal8Bit(argv[3]);
    apply_appearance(theme);

    ConfigManager config(QDir::tempPath().toStdString() + "/update_shots_config.json");
    config.load();
    App app(config, {}, std::nullopt);
    app.show();
    const QString notes = QStringLiteral(
        "Scans of large folders are quicker, the schedule view shows the next run of every set, "
        "and sync keeps file times to the second on exFAT sticks.");
    app.show_update_badge(QStringLiteral("1.90"), base + "/good.exe", notes);
    settle();
    app.grab().save(out + "/update_badge_" + QString::fromStdString(theme) + ".png");

    UpdateSource source;
    source.signature.ca_file = argv[4];
    bool run_going = false;
    const auto dialog_for = [&](const QString& path) {
        UpdateDialog::Actions actions = UpdateDialog::Actions::real(source);
        actions.run_going = [&run_going] { return run_going; };
        return new UpdateDialog(&app, QStringLiteral("1.90"), base + path, notes, {}, actions);
    };
    const auto shot = [&](UpdateDialog* dialog, const char* state) {
        settle();
        dialog->grab().save(out + "/update_dialog_" + state + "_" + QString::fromStdString(theme) +
                            ".png");
    };

    UpdateDialog* offered = dialog_for("/half.exe");
    shot(offered, "offered");
    offered->install_button()->click();
    wait_until([&] { return offered->status_label()->text().contains(" / "); });
    shot(offered, "downloading");
    offered->close();

    UpdateDialog* failed = dialog_for("/unsigned.exe");
    failed->install_button()->click();
    wait_until([&] { return failed->install_button()->isEnabled(); });
    shot(failed, "failed");
    failed->close();

    run_going = true;
    UpdateDialog* waiting = dialog_for("/good.exe");
    waiting->install_button()->click();
    wait_until([&] { return waiting->install_button()->text() == "Done"; });
    shot(waiting, "waiting");
    run_going = false;
    waiting->on_run_state_changed(false);
    shot(waiting, "launching");
    wait_until([&] { return waiting->install_button()->isEnabled(); });
    shot(waiting, "start_failed");
    waiting->close();
    settle();
    return 0;
}
