// Shared by the window tests: stores in a temporary folder, sets, and waiting for the UI.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <functional>
#include <string>

#include "config.h"
#include "message_box.h"
#include "test_support.h"

namespace trovalen::test {

inline BackupSet make_set(const std::string& name, const std::string& source,
                          const std::string& destination, const std::string& mode = "full") {
    BackupSet set = BackupSet::make_new();
    set.name = name;
    if (!source.empty()) {
        set.sources = {source};
    }
    set.destination = destination;
    set.mode = mode;
    return set;
}

// Spins the event loop until done() holds or timeout_ms pass; the result of done().
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

}  // namespace trovalen::test
