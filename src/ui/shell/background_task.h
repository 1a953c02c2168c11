// Work the UI thread must not wait for: a folder walk, a log on a slow drive, a web request.
//
// The task runs on a thread of its own, which nobody joins: the program never waits for such a
// thread at exit (main ends the process once the event loop is over). A result goes back to the
// UI thread with the context it belongs to, and is dropped there when that context is gone by
// then, so a result that arrives after its dialog closed touches nothing.
//
// The result is posted to the application object rather than to the context itself: the
// context may be destroyed on the UI thread at any moment, and a worker must never hand Qt a
// pointer that may already be dangling. The context is looked at only on the UI thread,
// through a QPointer that Qt clears when it goes.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <thread>
#include <type_traits>
#include <utility>

namespace trovalen::ui {

// Runs task() on a worker thread and returns at once; nothing comes back.
template <class Task>
void run_detached(Task task) {
    std::thread(std::move(task)).detach();
}

// Any thread: calls deliver() on the UI thread, the one way work from another thread reaches
// it. Posted to the application object, which outlives every thread that posts; without one
// (the program is ending) nothing is delivered. deliver must find out itself whether what it
// touches is still there: post_to does that with a guard.
template <class Deliver>
void post_to_ui(Deliver&& deliver) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(application, std::forward<Deliver>(deliver), Qt::QueuedConnection);
}

// Any thread: calls deliver() on the UI thread if the guarded context still exists when it gets
// there. The guard is taken on the UI thread beforehand; a bare pointer is refused, since a
// worker cannot know whether it still points at anything.
template <class T, class Deliver>
void post_to(T* context, Deliver&& deliver) = delete;
template <class T, class Deliver>
void post_to(const QPointer<T>& context, Deliver&& deliver) {
    post_to_ui([context, deliver = std::forward<Deliver>(deliver)]() mutable {
        if (context) {
            deliver();
        }
    });
}

// UI thread: runs task() on a worker thread, then on_result(task's value) on the UI thread
// while context exists; a task returning nothing gets on_result() called. on_result is where
// widgets may be touched; task must touch none.
template <class Task, class OnResult>
void run_in_background(QObject* context, Task task, OnResult on_result) {
    QPointer<QObject> guard(context);
    run_detached([guard, task = std::move(task), on_result = std::move(on_result)]() mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<Task&>>) {
            task();
            post_to(guard, std::move(on_result));
        } else {
            post_to(guard, [on_result = std::move(on_result), result = task()]() mutable {
                on_result(std::move(result));
            });
        }
    });
}

}  // namespace trovalen::ui
