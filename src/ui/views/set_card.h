// One backup set on the sets page: its name and badges, its paths, its schedule and the outcome
// of its last run, and a row of buttons with its actions. A card holds no state beyond its
// widgets; every action hands the set's id to the page, which looks the set up again.
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <string>

#include "core/config/config.h"

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace trovalen::ui {

class CardButtons;

// The card's texts, beside the schedule line of core/schedule/schedule_text.h.
// "Last run: 05 Mar 2025 14:07", with the outcome when one is recorded ("— completed",
// "— with 3 errors", "— failed"); empty before the first run.
std::string last_run_text(const BackupSet& set);
// The joined sources, "(no sources)", or the first 77 characters and "…" beyond 80.
std::string sources_text(const BackupSet& set);
// What a set that never runs by itself says where its next run would stand.
inline constexpr const char* NOT_ACTIVE_TEXT = "Not active \u2014 will not run by itself";
// The length, in characters, of the " 2025-03-05 14:07" a duplicated set's name ends with, or 0:
// the part of a name that tells a copy from its original, kept whole when the name is elided.
int duplicate_suffix_length(const QString& name);
// At most this many characters of a stored text are ever laid out: a name of megabytes would
// otherwise cost its length in every measurement, though a few hundred characters fill the
// widest screen.
inline constexpr int SHOWN_TEXT_MAX = 1000;
QString capped_text(const std::string& text);

class SetCard : public QFrame {
    Q_OBJECT
public:
    // Where a button stands: with the set's own actions at the left, or with the run buttons,
    // before "Delete" at the far right.
    enum class Group { own, run };
    enum class Look { secondary, accent, sync, danger };

    // What the card's controls do, each given the set's id; one left empty makes its control
    // do nothing. Every button the card shows is made in _add_buttons.
    struct Actions {
        std::function<void(const std::string& id, bool on)> toggle_active;
        std::function<void(const std::string& id)> edit;
        std::function<void(const std::string& id, const std::string& name)> shortcut;
        std::function<void(const std::string& id)> duplicate;
        std::function<void(const std::string& id, BackupMode mode)> run;
        std::function<void(const std::string& id)> verify;
        std::function<void(const std::string& id)> restore;
        std::function<void(const std::string& id)> remove;
        std::function<void(const std::string& path)> open;
    };

    // enabled off: every control but the path texts is disabled (a run goes). running: this
    // set's run is the one going.
    SetCard(const BackupSet& set, bool enabled, bool running, const Actions& actions,
            QWidget* parent = nullptr);

    const std::string& set_id() const { return _id; }

    // Adds a button to the card's row, after those already in its group; it is disabled with
    // the other controls while a run goes. The card's height does not depend on which buttons
    // it has beyond their widths, so the page can still lay out cards it has not made.
    QPushButton* add_button(Group group, const QString& text, const char* name, Look look,
                            std::function<void()> on_click, const QString& tooltip = {});

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    // The card's rows, top to bottom: name and badges; sources and destination; schedule and
    // last run; below a rule, the buttons.
    QHBoxLayout* _title_row(const BackupSet& set, bool running);
    void _add_path_rows(QVBoxLayout* rows, const BackupSet& set,
                        const std::function<void(const std::string&)>& open);
    QHBoxLayout* _schedule_row(const BackupSet& set);
    // Every button of a card is made here, in Tab order.
    void _add_buttons(const BackupSet& set, const Actions& actions);
    QPushButton* _make_button(const QString& text, const char* name, Look look,
                              std::function<void()> on_click, const QString& tooltip);

    std::string _id;
    bool _enabled;
    CardButtons* _buttons = nullptr;
    QHBoxLayout* _run_group = nullptr;
    int _run_insert = 0;
};

}  // namespace trovalen::ui
