// How responsive the set editor stays while its size estimate walks a large tree.
//
//   trovalen-bench-estimate TREE FILES
//
// Builds a tree of FILES files of 100 bytes under TREE once (kept for the next run), opens the
// real editor on a store in a temporary folder, adds TREE as a source through "+ Add Folder"
// (the folder picker answered) and prints the walk's time, the estimate shown, and how often a
// 5 ms UI timer fired meanwhile with the longest gap between two of its ticks.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/config/config.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/views/set_edit_dialog.h"

namespace {

bool write_bytes(const QString& path, qsizetype size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(size, 'x')) == size;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::atoi(argv[2]) <= 0) {
        std::fputs("usage: trovalen-bench-estimate TREE FILES\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    const int files = std::atoi(argv[2]);
    if (!QFileInfo::exists(root + "/done")) {
        for (int i = 0; i < files; ++i) {
            if (!write_bytes(
                    QString("%1/%2/%3/f%4").arg(root).arg(i / 10000).arg(i / 100 % 100).arg(i),
                    100)) {
                std::fprintf(stderr, "cannot write the tree under %s\n", argv[1]);
                return 1;
            }
        }
        write_bytes(root + "/done", 0);
    }

    QTemporaryDir store_dir;
    trovalen::ConfigManager config(store_dir.filePath("backup_config.json").toStdString());
    config.load();
    trovalen::ui::message_box::set_headless(true);
    trovalen::ui::apply_appearance("dark");
    auto* dialog = new trovalen::ui::SetEditDialog(
        nullptr, config, [](const trovalen::BackupSet&) {}, std::nullopt, nullptr);

    QElapsedTimer clock;
    qint64 worst_ms = 0;
    qint64 ticks = 0;
    qint64 last = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst_ms = std::max(worst_ms, now - last);
        last = now;
        ++ticks;
    });
    qint64 started = 0;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!dialog->size_label()->text().contains("Calculating")) {
            const qint64 walked = clock.elapsed() - started;
            timer.stop();
            poll.stop();
            std::printf(
                "estimate of %d files: %lld ms; %s; event loop ticks %lld, longest gap %lld ms "
                "(timer every 5 ms)\n",
                files + 1, static_cast<long long>(walked),
                dialog->size_label()->text().toUtf8().constData(), static_cast<long long>(ticks),
                static_cast<long long>(worst_ms));
            // Not quit(): that asks the windows to close first, and the editor may keep itself.
            QCoreApplication::exit(0);
        }
    });
    QTimer::singleShot(0, [&] {
        clock.start();
        timer.start();
        trovalen::ui::message_box::set_next_path(root);
        dialog->add_folder_button()->click();
        started = clock.elapsed();
        poll.start();
    });
    const int status = QApplication::exec();
    delete dialog;
    return status;
}
