// Draws the README's screenshots of the Schedule, Logs and Settings pages, dark and light: the
// real main window on a store with four sets and a log, each page grabbed as the window shows
// it. Run it under a real display server (capture_views.sh uses xvfb-run), with HOME pointing at
// a folder of its own.
//
//   trovalen-capture-views OUT_DIR WORK_DIR
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/logs_view.h"
#include "ui/views/schedule_view.h"

namespace {

using trovalen::BackupSet;
using trovalen::Schedule;

// Handles events until ms milliseconds have passed, where a plain sleep would leave paints, timers
// and queued calls undone. The elapsed time ends the loop, not the number of passes; the 10 only
// limits how long one pass may go on handling events.
void wait(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// The name does three jobs: it is the set's title, its source folder under work and its folder
// under work/Backup. A null next_run, as the Music set passes, keeps the value make_new() gave it.
BackupSet make_set(const std::string& name, const Schedule& schedule, bool enabled,
                   const char* next_run, const std::string& work) {
    BackupSet set = BackupSet::make_new();
    set.name = name;
    set.sources = {work + "/" + name};
    set.destination = work + "/Backup/" + name;
    set.schedule = schedule;
    set.enabled = enabled;
    set.active = enabled;
    if (next_run != nullptr) {
        set.next_run = next_run;
    }
    return set;
}

const char* LOG_TEXT =
    "[2025-03-13 02:00:04] [Projects] Backup started: incremental, 2 sources\r\n\r\n"
    "[2025-03-13 02:03:41] [Projects] /home/ana/Projects/client-007/reports/draft.docx\r\n"
    "  Permission denied: the file is open in another program\r\n\r\n"
    "[2025-03-13 02:04:12] [Projects] Backup complete: 1,204 files copied (3.2 GB), 1 error, "
    "03:36\r\n\r\n"
    "[2025-03-13 21:30:02] [Photos] Backup started: full, 1 source\r\n\r\n"
    "[2025-03-13 21:41:57] [Photos] Backup complete: 8,310 files copied (41.7 GB), 0 errors, "
    "11:55\r\n\r\n"
    "[2025-03-14 09:40:00] [Mail archive] Backup started: incremental, 1 source\r\n\r\n"
    "[2025-03-14 09:40:09] [Mail archive] /home/ana/Mail/archive-2024.mbox\r\n"
    "  Destination full: No space left on device\r\n\r\n"
    "[2025-03-14 09:40:09] [Mail archive] Backup stopped: 12 files copied (48.0 MB), 1 error, "
    "00:09\r\n\r\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: trovalen-capture-views OUT_DIR WORK_DIR\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    const std::string out = argv[1];
    const std::string work = argv[2];
    // Every page is drawn as if it were this moment, which lies just after the last entry of
    // LOG_TEXT (09:40:09). The result is dereferenced unchecked because the text is a fixed,
    // well-formed date-time.
    const auto now = *trovalen::parse_iso(std::string_view("2025-03-14T10:00:00"));

    // Config and window live for one pass only, so the dark window and its store object are gone
    // before the light pass deletes the folder.
    for (const char* theme : {"dark", "light"}) {
        // Both themes start from an empty store, whatever an earlier pass or run left there. A
        // folder that does not exist is no error for remove_all.
        std::filesystem::remove_all(work + "/store");
        std::filesystem::create_directories(work + "/store");
        const std::string log_path = work + "/store/backup_errors.log";
        // The unnamed stream closes at the end of the statement, so the log is complete on disk
        // before the window is built. Binary mode keeps the \r\n line ends as written.
        std::ofstream(log_path, std::ios::binary) << LOG_TEXT;

        trovalen::ConfigManager config(work + "/store/backup_config.json");
        config.load();
        trovalen::Settings settings;
        settings.theme = theme;
        settings.log_file_path = log_path;
        settings.turbo_threads = 4;
        config.update_settings(settings);
        // Kept in a variable because its id is needed again below, to select this set on the
        // schedule page.
        const BackupSet photos = make_set(
            "Photos",
            Schedule{trovalen::ScheduleType::weekly, "21:30", std::vector<int>{0, 3}, {}, {}, {}},
            true, "2025-03-17T21:30:00", work);
        config.add_set(
            make_set("Projects", Schedule::make_default(), true, "2025-03-15T02:00:00", work));
        config.add_set(photos);
        // The 45-minute interval agrees with the log: the last run started at 09:40, so the next
        // is due at 10:25, 25 minutes after the fixed clock.
        config.add_set(make_set(
            "Mail archive",
            Schedule{trovalen::ScheduleType::interval,
                     std::nullopt,
                     {},
                     {},
                     45,
                     trovalen::Choice<trovalen::IntervalUnit>(trovalen::IntervalUnit::minutes)},
            true, "2025-03-14T10:25:00", work));
        config.add_set(make_set(
            "Music",
            Schedule{trovalen::ScheduleType::monthly, "03:00", {}, std::vector<int>{1, 15}, {}, {}},
            false, nullptr, work));

        trovalen::ui::apply_appearance(theme);
        trovalen::ui::App window(config);
        window.resize(1150, 720);
        window.show();
        // The lambda holds its own copy of now and returns the same time at each call, so the page
        // does not depend on the day of the capture.
        window.schedule_view()->set_clock([now] { return now; });
        wait(300);

        // Gives the page 400 ms of event handling before the grab. With "logs_view" in the light
        // pass the file is OUT_DIR/logs_view_light.png. A failed save is reported and the
        // remaining pages are still drawn.
        const auto grab = [&](const std::string& name) {
            wait(400);
            const std::string file = out + "/" + name + "_" + theme + ".png";
            if (!window.grab().save(QString::fromStdString(file))) {
                std::fprintf(stderr, "could not write %s\n", file.c_str());
            }
            std::printf("%s\n", file.c_str());
        };
        window.show_view("schedule");
        window.schedule_view()->select_set(photos.id);
        grab("schedule_view");
        window.show_view("logs");
        // The page must not be grabbed while the log is still loading. wait() keeps the event loop
        // going meanwhile, so results delivered through it can arrive.
        while (window.logs_view()->loading()) {
            wait(20);
        }
        grab("logs_view");
        window.show_view("settings");
        grab("settings_view");
    }
    return 0;
}
