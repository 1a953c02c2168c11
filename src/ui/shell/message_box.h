// Every message box, yes/no question and file or folder dialog of the window goes through here,
// so that tests can answer them in advance: while an answer is queued (or headless mode is on),
// no dialog is shown and the call is recorded for the test to read.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

namespace trovalen::ui::message_box {

enum class Kind { info, warning, error, question, choose_folder, open_file, save_file };

// The button that Enter presses in a question. No wherever yes destroys or replaces something;
// a question that names none gets No too, so a reflexive Enter never costs the user data.
enum class Default { yes, no };

struct Call {
    Kind kind;
    QString title;
    QString text;  // the message; for file dialogs the proposed name or start folder
    Default default_button = Default::no;  // questions only
};

void info(QWidget* parent, const QString& title, const QString& text);
void warning(QWidget* parent, const QString& title, const QString& text);
void error(QWidget* parent, const QString& title, const QString& text);
// True for yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                Default default_button = Default::no);
// The chosen folder, or empty when the dialog was cancelled.
QString choose_folder(QWidget* parent, const QString& title, const QString& start_dir = {});
// filter in Qt's form: "Log files (*.log);;All files (*)". Empty when cancelled.
QString open_file(QWidget* parent, const QString& title, const QString& filter = {},
                  const QString& start_dir = {});
// proposed_name fills the name field; default_suffix ("json", no dot) is added to a bare name.
// confirm_replace off: a path that only names a file to write later needs no "replace?" question.
QString save_file(QWidget* parent, const QString& title, const QString& proposed_name,
                  const QString& default_suffix = {}, const QString& filter = {},
                  bool confirm_replace = true);

// ---- The seam for tests ----
// Queues the answer of the next question (true = yes) or message box (value ignored).
void set_next_answer(bool yes);
// Queues the answer of the next file or folder dialog; an empty text means cancelled.
void set_next_path(const QString& path);
// While on, nothing is ever shown: boxes are recorded, questions without a queued answer say no
// and dialogs without one are cancelled.
void set_headless(bool headless);
const std::vector<Call>& calls();
std::optional<Call> last_call();
void clear();  // forgets the recorded calls and the queued answers

}  // namespace trovalen::ui::message_box
