#include "ui/shell/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>

namespace trovalen::ui {

namespace {

constexpr int CONNECT_MS = 1000;
constexpr int REPLY_MS = 3000;
// A set id is 36 characters; anything much longer is not a start of this program.
constexpr qint64 MAX_MESSAGE = 1024;
// Two programs started at the same moment may both find no one listening; the one that then
// fails to listen tries to hand over once more.
constexpr int ATTEMPTS = 3;

const QByteArray ACK = "ok\n";

}  // namespace

QString SingleInstance::default_name() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists()) {
        return QDir(runtime).filePath(QStringLiteral("trovalen-instance"));
    }
    const QByteArray home = QDir::homePath().toUtf8();
    return QStringLiteral("trovalen-") +
           QString::fromLatin1(
               QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(24));
}

SingleInstance::SingleInstance(QString name) : _name(std::move(name)) {
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, [this] { _accept(); });
}

SingleInstance::~SingleInstance() {
    _server.close();
}

QByteArray SingleInstance::encode(const CommandLine& options) {
    if (options.quit) {
        return "quit\n";
    }
    if (options.has_run_set()) {
        return "run-set " + QByteArray::fromStdString(*options.run_set_id) + "\n";
    }
    return options.minimized ? QByteArray("minimized\n") : QByteArray("show\n");
}

CommandLine SingleInstance::decode(const QByteArray& line) {
    CommandLine options;
    const QByteArray text = line.trimmed();
    if (text.startsWith("run-set ")) {
        options.run_set_id = text.mid(8).trimmed().toStdString();
    } else if (text == "minimized") {
        options.minimized = true;
    } else if (text == "quit") {
        options.quit = true;
    }
    return options;
}

SingleInstance::Role SingleInstance::claim(const CommandLine& options) {
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        if (_hand_over(options)) {
            return Role::handed_over;
        }
        if (_server.listen(_name)) {
            return Role::first;
        }
        if (_server.serverError() == QAbstractSocket::AddressInUseError) {
            // Nobody answered on it a moment ago: a crashed program's socket, taken over. A
            // program that started listening meanwhile answers the next attempt instead.
            if (!_hand_over(options)) {
                QLocalServer::removeServer(_name);
                if (_server.listen(_name)) {
                    return Role::first;
                }
            } else {
                return Role::handed_over;
            }
        }
    }
    // No socket can be had (an unusable runtime folder): run alone rather than not at all.
    return Role::first;
}

bool SingleInstance::ask_running(const CommandLine& options) {
    return _hand_over(options);
}

bool SingleInstance::_hand_over(const CommandLine& options) {
    QLocalSocket socket;
    socket.connectToServer(_name);
    if (!socket.waitForConnected(CONNECT_MS)) {
        return false;
    }
    socket.write(encode(options));
    socket.flush();
    // The first program answers once it has taken the request. A program that accepts the
    // connection but does not answer still runs: this start ends either way, so that there are
    // never two.
    while (socket.bytesAvailable() < ACK.size() && socket.waitForReadyRead(REPLY_MS)) {
    }
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::_accept() {
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > MAX_MESSAGE) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine()) {
                return;
            }
            const CommandLine options = decode(socket->readLine(MAX_MESSAGE));
            socket->write(ACK);
            socket->flush();
            socket->disconnectFromServer();
            if (on_second_start) {
                on_second_start(options);
            }
        });
    }
}

}  // namespace trovalen::ui
