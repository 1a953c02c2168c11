/*
 * Shows the program's dialogs, or answers them from a queue without showing anything. Each public
 * call first asks take_answer; only when that returns nothing is a real Qt dialog built and run,
 * which blocks the caller until it is closed. The queue, the record of calls and the headless flag
 * are shared by the whole process and have no lock, so all use belongs on one thread.
 */
#include "ui/shell/message_box.h"

#include <QFileDialog>
#include <QMessageBox>
#include <deque>

namespace trovalen::ui::message_box {

namespace {

// One shape serves both kinds of call: questions read yes, file and folder dialogs read path, and
// message boxes read neither.
struct Answer {
    bool yes = true;
    QString path;
};

std::deque<Answer> g_answers;
std::vector<Call> g_calls;
bool g_headless = false;

// The queued answer for this call, if the call is not to show a dialog.
std::optional<Answer> take_answer(Kind kind, const QString& title, const QString& text,
                                  Default default_button = Default::no) {
    // A dialog that is really shown leaves no record in g_calls.
    if (g_answers.empty() && !g_headless) {
        return std::nullopt;
    }
    g_calls.push_back(Call{kind, title, text, default_button});
    // Headless with nothing queued: a question reads this as No, a file dialog as cancelled.
    if (g_answers.empty()) {
        return Answer{false, QString()};
    }
    // Answers go out in the order they were queued, whatever the kind of call. With a yes queued
    // for a question, an info box that comes first uses it up, and the question gets the next one.
    Answer answer = g_answers.front();
    g_answers.pop_front();
    return answer;
}

void show_box(QMessageBox::Icon icon, Kind kind, QWidget* parent, const QString& title,
              const QString& text) {
    if (take_answer(kind, title, text)) {
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace

void info(QWidget* parent, const QString& title, const QString& text) {
    show_box(QMessageBox::Information, Kind::info, parent, title, text);
}

void warning(QWidget* parent, const QString& title, const QString& text) {
    show_box(QMessageBox::Warning, Kind::warning, parent, title, text);
}

void error(QWidget* parent, const QString& title, const QString& text) {
    show_box(QMessageBox::Critical, Kind::error, parent, title, text);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text,
                Default default_button) {
    if (auto answer = take_answer(Kind::question, title, text, default_button)) {
        return answer->yes;
    }
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(default_button == Default::no ? QMessageBox::No : QMessageBox::Yes);
    // Escape, or closing the box by its title bar, counts as No even where Yes is the default
    // button.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

QString choose_folder(QWidget* parent, const QString& title, const QString& start_dir) {
    // The start folder is recorded as the call's text.
    if (auto answer = take_answer(Kind::choose_folder, title, start_dir)) {
        return answer->path;
    }
    return QFileDialog::getExistingDirectory(parent, title, start_dir);
}

QString open_file(QWidget* parent, const QString& title, const QString& filter,
                  const QString& start_dir) {
    if (auto answer = take_answer(Kind::open_file, title, start_dir)) {
        return answer->path;
    }
    return QFileDialog::getOpenFileName(parent, title, start_dir, filter);
}

QString save_file(QWidget* parent, const QString& title, const QString& proposed_name,
                  const QString& default_suffix, const QString& filter, bool confirm_replace) {
    if (auto answer = take_answer(Kind::save_file, title, proposed_name)) {
        return answer->path;
    }
    // Built by hand rather than through getSaveFileName, because the default suffix can only be
    // set on a dialog object.
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The Qt option is a negative one, hence the inversion.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !confirm_replace);
    if (!default_suffix.isEmpty()) {
        dialog.setDefaultSuffix(default_suffix);
    }
    dialog.selectFile(proposed_name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

void set_next_answer(bool yes) {
    // The path stays empty, so a file dialog that takes this answer sees a cancel even when yes is
    // true.
    g_answers.push_back(Answer{yes, QString()});
}

void set_next_path(const QString& path) {
    g_answers.push_back(Answer{true, path});
}

void set_headless(bool headless) {
    g_headless = headless;
}

// Refers to the live record: later calls add to it and clear() empties it, so copy what must
// outlast them.
const std::vector<Call>& calls() {
    return g_calls;
}

std::optional<Call> last_call() {
    if (g_calls.empty()) {
        return std::nullopt;
    }
    return g_calls.back();
}

// Headless mode stays as it was; only set_headless changes it.
void clear() {
    g_calls.clear();
    g_answers.clear();
}

}  // namespace trovalen::ui::message_box
