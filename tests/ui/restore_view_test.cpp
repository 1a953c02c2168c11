// The Restore page: the card's button, the version list and its sizes, the tree read folder by
// folder as it is opened, the name filter, the ticked paths and the question that reach the
// restore, and the restore's progress and result on the run page; on a fake backup and a fake
// engine.
#include <QApplication>
#include <QTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/config/config.h"
#include "engine_run.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/views/restore_view.h"
#include "ui/views/run_view.h"
#include "ui/views/sets_view.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// The second value of the entry marks a folder: false here, true in folder() below. The size is 10
// unless given, and no check in these tests reads it, so a tree can be written down as names
// alone.
VersionEntry file(const std::string& name, std::int64_t size = 10) {
    return VersionEntry{name, false, size, 0};
}
VersionEntry folder(const std::string& name) {
    return VersionEntry{name, true, 0, 0};
}

// The backup the page browses: versions and the entries of their folders. Shared with the
// reads on worker threads, which may outlive a test.
struct FakeBackup {
    // Guards versions, folders, reads and held, which the test's thread changes while worker
    // threads read them. reads_done is atomic, so a test can poll it without the lock.
    std::mutex lock;
    std::vector<VersionInfo> versions;
    // By version stamp, then folder.
    std::map<std::string, std::map<std::string, std::vector<VersionEntry>>> folders;
    // A read is entered once it gets past held, not when it was asked for, and a read that then
    // fails is entered too.
    std::vector<std::string> reads;  // "stamp:folder", in the order they were made
    // While set, a read of this version waits.
    std::string held;
    std::atomic<int> reads_done{0};

    std::vector<std::string> read_log() {
        std::lock_guard guard(lock);
        return reads;
    }
};

// Each lambda keeps its own shared_ptr to the backup, so a read still going on a worker thread has
// valid data even after the fixture has let go of it. The set that is asked for is ignored: the
// one backup answers for whichever set the page shows.
VersionBrowser browser_of(const std::shared_ptr<FakeBackup>& backup) {
    VersionBrowser browser;
    browser.list_versions = [backup](const BackupSet&,
                                     bool with_sizes) -> Result<std::vector<VersionInfo>> {
        std::lock_guard guard(backup->lock);
        std::vector<VersionInfo> out = backup->versions;
        // Without sizes the counts come back as zero, so a text with sizes in it can only come
        // from a listing asked for with them. The zeros go into the copy; the stored versions keep
        // their numbers.
        if (!with_sizes) {
            for (VersionInfo& version : out) {
                version.files = version.bytes = version.bytes_not_shared = 0;
            }
        }
        return out;
    };
    browser.list_folder = [backup](
                              const VersionInfo& version,
                              const std::string& relative) -> Result<std::vector<VersionEntry>> {
        // Waits while this version is held. The lock is taken for each look only and is free
        // during the sleep; kept over the whole loop, it would stop the test from ever clearing
        // held.
        for (;;) {
            {
                std::lock_guard guard(backup->lock);
                if (backup->held != version.stamp) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard guard(backup->lock);
        backup->reads.push_back(version.stamp + ":" + relative);
        // Counted before the folder is looked up, so a failing read counts as well. It is also
        // counted before the result is returned, so a test that waits for this number must still
        // give the result time to reach the page.
        ++backup->reads_done;
        auto& tree = backup->folders[version.stamp];
        const auto it = tree.find(relative);
        // A folder missing from the map is a failed read, which is not the same as an empty
        // folder: that would be a key with an empty list. Erasing a key is how a test makes a
        // folder unreadable.
        if (it == tree.end()) {
            return fail("cannot read " + relative);
        }
        return it->second;
    };
    return browser;
}

// The sizes are in bytes, and not_shared is the part the list shows as new: 1024 becomes "1.0 KB
// new". Only the stamp "current" sets the current flag, and such a version is listed without a
// date or a new part.
VersionInfo version(const std::string& stamp, std::int64_t files, std::int64_t bytes,
                    std::int64_t not_shared) {
    VersionInfo info;
    info.stamp = stamp;
    info.folder = "/backup/" + stamp;
    info.current = stamp == "current";
    info.files = files;
    info.bytes = bytes;
    info.bytes_not_shared = not_shared;
    return info;
}

// One tree in each version: a.txt, docs/{b.txt, c.txt, deep/d.txt}, Reports/Q1.pdf.
void add_tree(FakeBackup& backup, const std::string& stamp, const std::string& marker = "") {
    // The keys are paths relative to the version, with "/" between the parts and the empty string
    // for the root. The marker goes on the root's a.txt only, which is enough to tell from shown()
    // whose tree is on the page. The tests expect the names in the order given here.
    auto& tree = backup.folders[stamp];
    tree[""] = {folder("docs"), folder("Reports"), file("a.txt" + marker)};
    tree["docs"] = {folder("deep"), file("b.txt"), file("c.txt")};
    tree["docs/deep"] = {file("d.txt")};
    tree["Reports"] = {file("Q1.pdf")};
}

// A base class of its own, listed before WindowFixture, because bases are constructed in the order
// they are listed: the engines must exist when engines.factory() is passed to the window's
// constructor. As a member of Fixture they would come too late.
struct Engines {
    trovalen::test::FakeEngines engines;
};

struct Fixture : Engines, trovalen::test::WindowFixture {
    std::shared_ptr<FakeBackup> backup = std::make_shared<FakeBackup>();
    BackupSet set;

    // The versions and trees are filled in before the browser is handed to the view, so no worker
    // can be reading them yet and no lock is needed. From then on a test changes them only under
    // the lock.
    Fixture() : WindowFixture("backup_errors.log", 0, engines.factory()) {
        backup->versions = {version("2026-12-31_06-15-55", 4, 3 * 1048576, 1024),
                            version("2026-12-30_22-00-05", 4, 3 * 1048576, 3 * 1048576)};
        add_tree(*backup, "2026-12-31_06-15-55");
        add_tree(*backup, "2026-12-30_22-00-05", ".old");
        // Neither this version nor the one ending in "_2" is in the list above. Their trees are
        // there for the test that swaps the list, so that reading their roots succeeds and the
        // status line stays empty.
        add_tree(*backup, "current");
        add_tree(*backup, "2026-12-31_06-15-55_2");
        view()->set_browser(browser_of(backup));
        set = trovalen::test::make_set("Docs", dir.str("src"), dir.str("dst"));
        QVERIFY(config.add_set(set));
        app->refresh_all_views();
    }
    // Lets go of a read that still waits in list_folder, which would otherwise look at held for
    // ever, since its shared_ptr keeps the backup alive. This body runs before the window is
    // destroyed, and the guard is released before the backup member goes.
    ~Fixture() {
        std::lock_guard guard(backup->lock);
        backup->held.clear();
    }
    RestoreView* view() const { return app->restore_view(); }
    // The page of the set, its versions listed and the newest one's root read.
    bool open() {
        app->navigate_to_restore(set.id);
        return settled();
    }
    // The view and its model each count their own pending reads, and both must be at zero in the
    // same look. False means the wait ran out, so callers put it in QVERIFY.
    bool settled() const {
        return trovalen::test::wait_until([this] {
            return view()->reads_pending() == 0 && view()->model()->reads_pending() == 0;
        });
    }
    // The model's indexes are not the tree's: the tree shows the filtered model, so an index has
    // to be mapped before the tree or the filter can use it. The path must already have been read,
    // so "docs" is opened before "docs/deep" is asked for.
    QModelIndex at(const std::string& path) const {
        return view()->filtered()->mapFromSource(view()->model()->index_of(path));
    }
    // Opening a folder for the first time starts a read on a worker, so the names below it can be
    // relied on only after the wait.
    bool expand(const std::string& path) {
        view()->tree()->expand(at(path));
        return settled();
    }
    void tick(const std::string& path, bool on = true) {
        view()->filtered()->setData(at(path), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    }
    // The names the tree shows below path, as filtered.
    QStringList shown(const std::string& path = "") const {
        // An invalid index stands for the root. A folder that the filter hides has no valid index
        // either, so asking for its names would give those of the root; callers ask only for
        // folders that are shown.
        const QModelIndex parent = path.empty() ? QModelIndex() : at(path);
        QStringList names;
        for (int row = 0; row < view()->filtered()->rowCount(parent); ++row) {
            names << view()->filtered()->index(row, 0, parent).data().toString();
        }
        return names;
    }
    QStringList version_texts() const {
        QStringList texts;
        for (int i = 0; i < view()->version_list()->count(); ++i) {
            texts << view()->version_list()->item(i)->text();
        }
        return texts;
    }
};

// Makes the expected lists from plain literals. In the return, begin() and end() are pointers to
// const char*, which cannot become a std::string, so the braces choose the vector's iterator
// constructor and not a list of two strings.
std::vector<std::string> strings(std::initializer_list<const char*> texts) {
    return {texts.begin(), texts.end()};
}

}  // namespace

class RestoreViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { apply_appearance("light"); }
    // Qt Test calls this before every test function, so none of them can stop at a box that waits
    // for a user.
    void init() { trovalen::test::headless_message_boxes(); }

    // Goes the user's way, from the button on the set's card to the page, and then swaps the list
    // of versions under the same window to see the other forms of the text.
    void the_card_opens_the_versions_newest_first_and_their_sizes_follow() {
        Fixture f;
        auto* card = f.app->sets_view()->show_card(f.set.id);
        QVERIFY(card != nullptr);
        auto* button = card->findChild<QPushButton*>("restore_button");
        QVERIFY(button != nullptr);
        QCOMPARE(button->text(), QStringLiteral("Restore…"));
        button->click();
        QCOMPARE(f.app->current_view(), std::string("restore"));
        QVERIFY(f.settled());
        QCOMPARE(f.view()->set_line()->text(), QStringLiteral("Set: Docs"));
        // The '&' that marks a button's keyboard shortcut is part of its text in Qt, so it is
        // taken out before the words are compared.
        QCOMPARE(f.view()->restore_button()->text().remove('&'),
                 QStringLiteral("Restore to original location"));
        QCOMPARE(f.view()->restore_to_button()->text().remove('&'), QStringLiteral("Restore to…"));
        // The stamp 2026-12-31_06-15-55 becomes the date line, 3 * 1048576 bytes become "3.0 MB"
        // and 1024 become "1.0 KB". The plain listing has only zeros, so these numbers show that
        // the listing with sizes has arrived.
        QCOMPARE(
            f.version_texts(),
            QStringList({QStringLiteral("31 Dec 2026 06:15:55\n4 files, 3.0 MB (1.0 KB new)"),
                         QStringLiteral("30 Dec 2026 22:00:05\n4 files, 3.0 MB (3.0 MB new)")}));
        // The newest is chosen, and its tree shown.
        QCOMPARE(f.view()->version_list()->currentRow(), 0);
        QCOMPARE(f.shown(), QStringList({"docs", "Reports", "a.txt"}));
        // Only the older version has a.txt.old, so that name proves the tree was replaced and not
        // just the chosen row.
        f.view()->version_list()->setCurrentRow(1);
        QVERIFY(f.settled());
        QCOMPARE(f.shown(), QStringList({"docs", "Reports", "a.txt.old"}));

        // A set that keeps no versions has its destination as the one to restore from; a set
        // not run yet has none.
        struct Case {
            std::vector<VersionInfo> versions;
            QStringList texts;
            QString status;
        };
        const std::vector<Case> cases = {
            {{version("current", 1, 2048, 0)}, {"Current backup\n1 file, 2.0 KB"}, ""},
            {{}, {}, "No complete version yet: run the set first."},
            // The second run of one second.
            {{version("2026-12-31_06-15-55_2", 1, 5, 5)},
             {"31 Dec 2026 06:15:55 (2)\n1 file, 5.0 B (5.0 B new)"},
             ""},
        };
        // The list is changed under the lock, since a worker may be copying it, and opening the
        // page again makes the view ask anew.
        for (const Case& c : cases) {
            {
                std::lock_guard guard(f.backup->lock);
                f.backup->versions = c.versions;
            }
            QVERIFY(f.open());
            QCOMPARE(f.version_texts(), c.texts);
            QCOMPARE(f.view()->status_line()->text(), c.status);
            // Nothing has been ticked, so the button is off in all three cases, also where there
            // is a version to restore from.
            QCOMPARE(f.view()->restore_button()->isEnabled(), false);
        }
    }

    // The log of the fake backup shows which folders were asked for and how often; the second half
    // uses held to make an old read arrive after a newer one.
    void folders_are_read_only_when_opened_and_a_late_read_is_dropped() {
        Fixture f;
        QVERIFY(f.open());
        const std::string newest = "2026-12-31_06-15-55:";
        QCOMPARE(f.backup->read_log(), strings({"2026-12-31_06-15-55:"}));
        QVERIFY(f.expand("docs"));
        QCOMPARE(f.shown("docs"), QStringList({"deep", "b.txt", "c.txt"}));
        // Closing and opening again reads nothing twice; deep is still unread.
        f.view()->tree()->collapse(f.at("docs"));
        QVERIFY(f.expand("docs"));
        // Still two entries after docs was opened twice: the root, whose relative path is empty,
        // and docs. Showing deep as a name has not caused it to be read.
        QCOMPARE(f.backup->read_log(), std::vector<std::string>({newest, newest + "docs"}));
        QVERIFY(f.expand("docs/deep"));
        QCOMPARE(f.shown("docs/deep"), QStringList({"d.txt"}));

        // A folder that cannot be read says so and shows nothing.
        {
            // The root was read before this, so Reports stays in the tree as a folder that can be
            // opened, and only its own read fails.
            std::lock_guard guard(f.backup->lock);
            f.backup->folders["2026-12-31_06-15-55"].erase("Reports");
        }
        QVERIFY(f.expand("Reports"));
        QCOMPARE(f.shown("Reports"), QStringList());
        QCOMPARE(f.view()->status_line()->text(), QStringLiteral("cannot read Reports"));

        // The older version's root is slow; the newest is chosen again before it arrives: its
        // entries must not land in the tree shown now.
        {
            std::lock_guard guard(f.backup->lock);
            f.backup->held = "2026-12-30_22-00-05";
        }
        // Four reads have been made by now: the root, docs, docs/deep and the failed Reports. The
        // two changes of row below add one each, so the wait further down is for six.
        const int before = f.backup->reads_done;
        f.view()->version_list()->setCurrentRow(1);
        f.view()->version_list()->setCurrentRow(0);
        // This succeeds while the older version's read is still held, so a read for a version no
        // longer chosen does not count as pending.
        QVERIFY(f.settled());
        {
            std::lock_guard guard(f.backup->lock);
            f.backup->held.clear();
        }
        QVERIFY(trovalen::test::wait_until([&] { return f.backup->reads_done == before + 2; }));
        // reads_done goes up inside the worker, before the result is handed back. The late entries
        // need this time to reach the window's thread, or the check below could pass just because
        // they had not arrived yet.
        QTest::qWait(20);
        QCoreApplication::processEvents();
        QCOMPARE(f.shown(), QStringList({"docs", "Reports", "a.txt"}));
    }

    void the_filter_keeps_matching_names_and_the_folders_that_hold_them() {
        Fixture f;
        QVERIFY(f.open());
        // All folders are opened first, so that every name in the tree is there to be matched.
        QVERIFY(f.expand("docs"));
        QVERIFY(f.expand("docs/deep"));
        QVERIFY(f.expand("Reports"));
        struct Case {
            QString filter;
            QStringList root, docs;
        };
        // Upper and lower case do not matter: "q1" finds Reports/Q1.pdf, which keeps Reports.
        // "D.TXT" matches only d.txt, so docs and deep stay as the way to it while b.txt and c.txt
        // go. The empty filter comes last and must bring everything back.
        const std::vector<Case> cases = {
            {"q1", {"Reports"}, {}},
            {"D.TXT", {"docs"}, {"deep"}},
            {".txt", {"docs", "a.txt"}, {"deep", "b.txt", "c.txt"}},
            {"nothing", {}, {}},
            {"", {"docs", "Reports", "a.txt"}, {"deep", "b.txt", "c.txt"}},
        };
        for (const Case& c : cases) {
            f.view()->filter_box()->setText(c.filter);
            QCOMPARE(f.shown(), c.root);
            // Skipped where docs itself is hidden: without an index of its own, it would be taken
            // for the root by shown().
            if (!c.docs.isEmpty()) {
                QCOMPARE(f.shown("docs"), c.docs);
            }
        }
    }

    // Each case ticks entries through the tree and then looks at the request the fake engine was
    // made with. A folder that is ticked whole is given as one path; one ticked in part is given
    // as the ticked entries in it.
    void the_ticked_entries_are_what_the_restore_is_given() {
        struct Case {
            const char* what;
            std::function<void(Fixture&)> act;
            std::vector<std::string> paths;
        };
        const std::vector<Case> cases = {
            {"a file", [](Fixture& f) { f.tick("a.txt"); }, strings({"a.txt"})},
            // An unread folder stands for all it holds.
            {"a folder", [](Fixture& f) { f.tick("docs"); }, strings({"docs"})},
            {"a folder opened after its tick",
             [](Fixture& f) {
                 // The tick comes before the read, so the entries that arrive later must take it
                 // over. The result is still the folder alone, not its three entries.
                 f.tick("docs");
                 QVERIFY(f.expand("docs"));
             },
             strings({"docs"})},
            {"a folder but one file",
             [](Fixture& f) {
                 f.tick("docs");
                 QVERIFY(f.expand("docs"));
                 // Taking b.txt out means docs can no longer stand for itself, so its other
                 // entries are listed in its place, in the order of the tree.
                 f.tick("docs/b.txt", false);
             },
             strings({"docs/deep", "docs/c.txt"})},
            {"files deep down",
             [](Fixture& f) {
                 QVERIFY(f.expand("docs"));
                 QVERIFY(f.expand("docs/deep"));
                 // d.txt is all there is in deep, so the tick moves up and the path given is
                 // docs/deep. It stops there, because b.txt and c.txt beside deep are not ticked.
                 f.tick("docs/deep/d.txt");
                 f.tick("a.txt");
             },
             strings({"docs/deep", "a.txt"})},
            // Every entry of the root: all of the version.
            {"everything",
             [](Fixture& f) {
                 for (const char* name : {"docs", "Reports", "a.txt"}) {
                     f.tick(name);
                 }
             },
             {}},
        };
        for (const Case& c : cases) {
            // A new window for each case, so no tick or run is carried over and there must be
            // exactly one run.
            Fixture f;
            QVERIFY(f.open());
            QVERIFY2(!f.view()->restore_button()->isEnabled(), c.what);
            c.act(f);
            QVERIFY2(f.view()->restore_button()->isEnabled(), c.what);
            // Restoring to the original location asks about replacing files. A "no" still starts
            // the restore, only without overwriting, so there is a request to look at.
            message_box::set_next_answer(false);
            f.view()->restore_button()->click();
            QCOMPARE(f.engines.runs.size(), std::size_t(1));
            const RunRequest& request = f.engines.last().request;
            QVERIFY2(request.restore, c.what);
            QVERIFY2(request.restore_options.paths == c.paths, c.what);
            QCOMPARE(request.restore_options.version, std::string("2026-12-31_06-15-55"));
            // An empty target stands for the original location.
            QCOMPARE(request.restore_options.to, std::string());
            QCOMPARE(request.set.id, f.set.id);
        }
    }

    void nothing_is_replaced_without_a_yes() {
        struct Case {
            const char* what;
            bool to_folder;
            bool folder_has_files;
            std::optional<bool> answer;  // none: no question may be asked
            bool overwrite;
        };
        // The original location asks in both of its cases, though no file was put there. A chosen
        // folder asks only if it has something in it. The empty folder has no answer prepared, and
        // the count of questions below must then be zero.
        const std::vector<Case> cases = {
            {"original, yes", false, false, true, true},
            {"original, no", false, false, false, false},
            {"folder with files, yes", true, true, true, true},
            {"folder with files, no", true, true, false, false},
            {"empty folder", true, false, std::nullopt, false},
        };
        for (const Case& c : cases) {
            // Done for each case and not only in init(), since the questions counted below must be
            // those of this case.
            trovalen::test::headless_message_boxes();
            Fixture f;
            QVERIFY(f.open());
            f.tick("a.txt");
            const std::string target = f.dir.str("target");
            std::filesystem::create_directories(target);
            if (c.folder_has_files) {
                trovalen::test::write_file(f.dir.path() / "target" / "a.txt", "other");
            }
            if (c.to_folder) {
                message_box::set_next_path(QString::fromStdString(target));
            }
            if (c.answer) {
                message_box::set_next_answer(*c.answer);
            }
            (c.to_folder ? f.view()->restore_to_button() : f.view()->restore_button())->click();
            std::vector<message_box::Call> questions;
            // Picks the questions out of all the recorded calls, so that other kinds of box do not
            // count.
            for (const message_box::Call& call : message_box::calls()) {
                if (call.kind == message_box::Kind::question) {
                    questions.push_back(call);
                }
            }
            QCOMPARE(questions.size(), std::size_t(c.answer ? 1 : 0));
            if (c.answer) {
                QCOMPARE(questions[0].title, QStringLiteral("Replace Files?"));
                // "No" is the default, so a key pressed without reading cannot agree to replacing
                // files.
                QCOMPARE(questions[0].default_button, message_box::Default::no);
            }
            // There is a run whatever the answer was; the answer decides only about overwriting.
            QCOMPARE(f.engines.runs.size(), std::size_t(1));
            const RestoreOptions& options = f.engines.last().request.restore_options;
            QVERIFY2(options.overwrite == c.overwrite, c.what);
            QCOMPARE(options.to,
                     c.to_folder
                         ? QDir::toNativeSeparators(QString::fromStdString(target)).toStdString()
                         : std::string());
        }

        // A folder dialog cancelled starts nothing.
        Fixture f;
        QVERIFY(f.open());
        f.tick("a.txt");
        message_box::set_next_path(QString());
        f.view()->restore_to_button()->click();
        QCOMPARE(f.engines.runs.size(), std::size_t(0));
        QCOMPARE(f.app->current_view(), std::string("restore"));
    }

    // One window does two restores: the first ends with an error among its files, the second is
    // stopped by the user.
    void the_restore_shows_its_progress_and_result_on_the_run_page() {
        Fixture f;
        QVERIFY(f.open());
        f.tick("docs");
        message_box::set_next_answer(false);
        f.view()->restore_button()->click();
        QCOMPARE(f.app->current_view(), std::string("run"));
        RunView* run = f.app->run_view();
        QVERIFY(run->run_active());
        QVERIFY(run->restoring());
        QCOMPARE(run->set_line()->text(),
                 QStringLiteral("Set: Docs   |   Mode: RESTORE TO ORIGINAL LOCATION"));
        // The page cannot start a second one meanwhile.
        QVERIFY(!f.view()->restore_button()->isEnabled());

        trovalen::test::FakeRun& engine = f.engines.last();
        ProgressInfo info;
        info.phase = RunPhase::copying;
        info.files_total = 3;
        info.files_done = 1;
        info.bytes_total = 3000;
        info.bytes_done = 1000;
        info.current_file = "docs/b.txt";
        engine.progress(info);
        // The record is not on the page when progress() returns, so the test waits until the view
        // has counted one as applied. 1000 of 3000 bytes are then shown as 33%.
        QVERIFY(trovalen::test::wait_until([&] { return run->progress_applied() > 0; }));
        QCOMPARE(run->phase_line()->text(), QStringLiteral("Restoring files…"));
        QCOMPARE(run->files_tile()->text(), QStringLiteral("1 / 3"));
        QCOMPARE(run->percent_label()->text(), QStringLiteral("33%"));

        // A file that was kept is reported as an error while the restore as a whole succeeds, so
        // the title says complete and the note beside it counts one.
        engine.error("docs/c.txt", "kept: docs/c.txt differs from the backup");
        engine.complete(true, "Restored 2 files; 1 kept");
        QVERIFY(trovalen::test::wait_until([&] { return !run->run_active(); }));
        QCOMPARE(run->completion_title()->text(), QStringLiteral("Restore Complete"));
        QCOMPARE(run->completion_note()->text(), QStringLiteral("— 1 error"));
        QCOMPARE(run->completion_detail()->text(), QStringLiteral("Restored 2 files; 1 kept"));
        // A restore is no run of the set: its card's last run stays as it was.
        QVERIFY(!f.config.get_set_by_id(f.set.id)->last_result);
        QVERIFY(f.view()->restore_button()->isEnabled());

        // Stopped by the user: how far it came.
        f.view()->restore_button()->click();
        trovalen::test::FakeRun& second = f.engines.last();
        second.progress(info);
        // The view's count goes on from the first restore, which had sent one record, so a value
        // above one means that the second restore's record has been applied.
        QVERIFY(trovalen::test::wait_until([&] { return run->progress_applied() > 1; }));
        // cancel() only asks the engine to stop. The fake does nothing by itself, so the test
        // sends the completion that ends the run. The counts in the text, 1 of 3, are those of the
        // last record.
        run->cancel();
        QVERIFY(second.cancelled);
        second.complete(false, "Restore cancelled");
        QVERIFY(trovalen::test::wait_until([&] { return !run->run_active(); }));
        QCOMPARE(run->completion_title()->text(), QStringLiteral("Restore Stopped"));
        QCOMPARE(run->completion_detail()->text(),
                 QStringLiteral("Restore cancelled\n\n1 of 3 files were restored before the "
                                "cancel."));
    }

    // The real versions and the real restore, end to end: a file deleted from the source after
    // the last run comes back to where it was, with its content and time.
    void a_deleted_file_comes_back_from_a_real_version() {
        // No engine factory is passed here, so the window makes real engines.
        trovalen::test::WindowFixture f("backup_errors.log", 2);
        const auto source = f.dir.path() / "Documents";
        trovalen::test::write_file(source / "Reports" / "2026-Q3.pdf", "third quarter",
                                   1'790'000'000);
        trovalen::test::write_file(source / "Reports" / "2026-Q4.pdf", "fourth quarter",
                                   1'795'000'000);
        trovalen::test::write_file(source / "Letters" / "landlord.odt", "dear sir");
        trovalen::test::write_file(source / "budget.ods", "1,2,3");
        BackupSet set = trovalen::test::make_set("Documents", f.dir.str("Documents"),
                                                 f.dir.str("Backup/Documents"), "incremental");
        set.timestamp_mode = SnapshotMode::versions;
        QVERIFY(f.config.add_set(set));
        for (int run = 0; run < 2; ++run) {
            if (run == 1) {
                // The new text has 7 bytes and a later time, so the second incremental run has
                // just this one file to store. That is the "7.0 B new" expected for the newest
                // version below.
                trovalen::test::write_file(source / "budget.ods", "1,2,3,4", 1'796'000'000);
            }
            const auto outcome =
                trovalen::test::run_engine(set, BackupMode::incremental, f.log_path, 2);
            QVERIFY2(outcome.success, outcome.message.c_str());
        }
        // Removed after both runs, so the newest version still has the file and the source does
        // not.
        std::filesystem::remove(source / "Reports" / "2026-Q4.pdf");

        f.app->navigate_to_restore(set.id);
        RestoreView* view = f.app->restore_view();
        const auto settled = [view] {
            return trovalen::test::wait_until([view] {
                return view->reads_pending() == 0 && view->model()->reads_pending() == 0;
            });
        };
        QVERIFY(settled());
        QCOMPARE(view->version_list()->count(), 2);
        QVERIFY(view->version_list()->item(0)->text().endsWith(" (7.0 B new)"));
        const auto at = [view](const std::string& path) {
            return view->filtered()->mapFromSource(view->model()->index_of(path));
        };
        view->tree()->expand(at("Reports"));
        QVERIFY(settled());
        view->tree()->expand(at("Letters"));
        QVERIFY(settled());
        view->filtered()->setData(at("Reports/2026-Q4.pdf"), Qt::Checked, Qt::CheckStateRole);
        // Reports also holds 2026-Q3.pdf, which is not ticked, so the folder shows the partial
        // mark.
        QCOMPARE(at("Reports").data(Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
        // The README's picture of the page, when asked for (under Xvfb for real drawing).
        if (const QString shots = qEnvironmentVariable("TROVALEN_SCREENSHOT_DIR");
            !shots.isEmpty()) {
            f.app->resize(1150, 720);
            view->tree()->setCurrentIndex(at("Reports/2026-Q4.pdf"));
            for (const char* mode : {"dark", "light"}) {
                apply_appearance(mode);
                QTest::qWait(200);
                QVERIFY(f.app->grab().save(shots + QStringLiteral("/restore_view_") +
                                           QLatin1String(mode) + QStringLiteral(".png")));
            }
            apply_appearance("light");
        }

        // With "no" nothing may be replaced. The deleted file is not in the way of anything, so it
        // comes back all the same and no error is noted.
        message_box::set_next_answer(false);
        view->restore_button()->click();
        RunView* run = f.app->run_view();
        QVERIFY(trovalen::test::wait_until([run] { return !run->run_active(); }));
        QCOMPARE(run->completion_title()->text(), QStringLiteral("Restore Complete"));
        QCOMPARE(run->completion_note()->text(), QString());
        QCOMPARE(trovalen::test::read_file(source / "Reports" / "2026-Q4.pdf"),
                 std::string("fourth quarter"));
        // The time is the one the file was first written with, not that of the restore.
        QCOMPARE(trovalen::test::get_mtime(source / "Reports" / "2026-Q4.pdf"), 1'795'000'000.0);
    }
};

QTEST_MAIN(RestoreViewTest)
#include "restore_view_test.moc"
