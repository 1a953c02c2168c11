// One program per user: the first start listens on a local socket named for the user; a later
// start hands its command line to it (a shortcut's --run-set, or a plain "show yourself") and
// ends, so that two schedulers never run the same sets. Only the same user can connect: the
// socket lies in the user's own runtime folder where there is one, and is made accessible to
// its owner alone.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

#include "ui/shell/command_line.h"

namespace trovalen::ui {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role { first, handed_over };

    // The socket of this user: "trovalen-instance" in XDG_RUNTIME_DIR where that is set, else a
    // name made from the user's home folder (one per user and per private test home).
    static QString default_name();

    explicit SingleInstance(QString name = default_name());
    ~SingleInstance() override;

    // Hands options to the program that already runs, or else becomes the first: listens,
    // taking over the socket a crashed program left behind. Called once, before the window.
    Role claim(const CommandLine& options);
    // Hands options to the program that runs, never becoming the first: false when none runs.
    bool ask_running(const CommandLine& options);

    // Called on the UI thread with the command line of every later start, once claim made
    // this the first.
    std::function<void(const CommandLine&)> on_second_start;

    const QString& name() const { return _name; }
    bool listening() const { return _server.isListening(); }

    // The message of a start: "run-set ID", "minimized" or "show", one line; and back.
    static QByteArray encode(const CommandLine& options);
    static CommandLine decode(const QByteArray& line);

private:
    bool _hand_over(const CommandLine& options);
    void _accept();

    QString _name;
    QLocalServer _server;
};

}  // namespace trovalen::ui
