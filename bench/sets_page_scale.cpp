// How the window copes with many sets, or with one absurdly long text.
//
//   trovalen-bench-sets WORK_DIR SETS [NAME_BYTES]
//
// Writes a configuration of SETS ordinary sets into WORK_DIR (the first one named with
// NAME_BYTES letters when given), then, in the real main window (offscreen), measures:
// - loading the store, as the CLI does before it lists the sets;
// - from building the window to the first drawing of the sets page;
// - the peak memory of the process (VmHWM) at that point;
// - scrolling the page a screen at a time from top to bottom and then to 40 scattered
//   places, each step drawn at once: the slowest step and the median;
// - switching to the Schedule page until it is drawn, and scrolling its table the same way.
// Each line starts with a key; bench/sets_scale.sh runs this for the sizes that matter.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "event_loop_probe.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/schedule_view.h"
#include "ui/views/sets_view.h"

namespace {

using trovalen::Json;

double ms(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

long peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6)) / 1024;
        }
    }
    return -1;
}

void write_config(const std::string& path, int count, std::size_t name_bytes) {
    Json sets = Json::array();
    for (int i = 0; i < count; ++i) {
        trovalen::BackupSet set = trovalen::BackupSet::make_new();
        set.name =
            i == 0 && name_bytes > 0 ? std::string(name_bytes, 'N') : "Set " + std::to_string(i);
        set.sources = {"/home/user/data/folder-" + std::to_string(i),
                       "/home/user/more/folder-" + std::to_string(i)};
        set.destination = "/media/backup/set-" + std::to_string(i);
        set.mode = i % 3 == 0 ? trovalen::BackupMode::sync : trovalen::BackupMode::incremental;
        set.active = i % 2 == 0;
        set.enabled = i % 4 == 0;
        set.next_run = "2030-01-01T02:00:00";
        set.last_run = "2026-12-20T02:00:41";
        sets.push_back(set.to_dict());
    }
    Json root = Json::object();
    root["version"] = 1;
    root["backup_sets"] = sets;
    root["settings"] = trovalen::Settings{}.to_dict();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << root.dump(2);
}

// Paints of one widget's window, counted.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Waits for the next paint of widget, spinning the event loop; the time waited.
double until_painted(QWidget* widget, PaintCounter& counter, const QElapsedTimer& since,
                     double limit_ms = 120000) {
    const int before = counter.paints;
    widget->installEventFilter(&counter);
    while (counter.paints == before && ms(since) < limit_ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    widget->removeEventFilter(&counter);
    return ms(since);
}

// One step of scrolling per value, each drawn at once; the slowest step and the median.
void scroll_through(const char* page, QScrollBar* bar, QWidget* viewport) {
    std::vector<int> values;
    for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
        values.push_back(value);
        if (values.size() > 400) {
            break;
        }
    }
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
        values.push_back(bar->maximum() <= 0 ? 0
                                             : static_cast<int>(random() % (bar->maximum() + 1)));
    }
    std::vector<double> steps;
    for (int value : values) {
        QElapsedTimer step;
        step.start();
        bar->setValue(value);
        QApplication::processEvents();
        viewport->repaint();
        // What the event loop does on its return: widgets let go of are deleted.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        steps.push_back(ms(step));
    }
    std::printf("%s_scroll_steps %zu\n%s_scroll_max_ms %.1f\n%s_scroll_median_ms %.1f\n", page,
                steps.size(), page, trovalen::bench::percentile(steps, 1.0), page,
                trovalen::bench::percentile(steps, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: trovalen-bench-sets WORK_DIR SETS [NAME_BYTES]\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    const std::string work = argv[1];
    const int count = std::stoi(argv[2]);
    const std::size_t name_bytes = argc > 3 ? std::stoull(argv[3]) : 0;
    const std::string path = work + "/backup_config.json";
    write_config(path, count, name_bytes);
    std::printf("sets %d\nname_bytes %zu\n", count, name_bytes);

    QElapsedTimer timer;
    timer.start();
    trovalen::ConfigManager config(path);
    config.load();
    std::printf("load_ms %.1f\n", ms(timer));
    std::fflush(stdout);

    trovalen::ui::apply_appearance("dark");
    timer.restart();
    trovalen::ui::App app(config, {}, std::nullopt);
    app.resize(1366, 768);
    app.show();
    PaintCounter counter;
    auto* scroll = app.sets_view()->findChild<QScrollArea*>();
    std::printf("first_draw_ms %.1f\n", until_painted(scroll->viewport(), counter, timer));
    std::printf("peak_rss_mb %ld\n", peak_rss_mb());
    std::fflush(stdout);

    scroll_through("sets", scroll->verticalScrollBar(), scroll->viewport());
    std::fflush(stdout);

    timer.restart();
    app.show_view("schedule");
    auto* schedule_scroll = app.schedule_view()->findChild<QScrollArea*>();
    std::printf("schedule_draw_ms %.1f\n",
                until_painted(schedule_scroll->viewport(), counter, timer));
    scroll_through("schedule", schedule_scroll->verticalScrollBar(), schedule_scroll->viewport());
    std::printf("peak_rss_end_mb %ld\n", peak_rss_mb());
    return 0;
}
