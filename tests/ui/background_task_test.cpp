// Work handed to a worker thread: its result comes back on the UI thread while its context
// lives, and is dropped once the context is gone.
#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/shell/background_task.h"
#include "ui_test_support.h"

using namespace trovalen::ui;

class BackgroundTaskTest : public QObject {
    Q_OBJECT
private slots:
    void results_reach_the_ui_thread() {
        QObject context;
        std::atomic<std::thread::id> worker{};
        std::string received;
        QThread* delivered_on = nullptr;
        run_in_background(
            &context,
            [&worker] {
                worker = std::this_thread::get_id();
                return std::string("total");
            },
            [&](std::string result) {
                received = std::move(result);
                delivered_on = QThread::currentThread();
            });
        QVERIFY(trovalen::test::wait_until([&] { return !received.empty(); }));
        QCOMPARE(received, std::string("total"));
        QCOMPARE(delivered_on, QCoreApplication::instance()->thread());
        QVERIFY(worker.load() != std::this_thread::get_id());

        // A task without a value still reports that it is done.
        bool done = false;
        run_in_background(
            &context, [] {}, [&done] { done = true; });
        QVERIFY(trovalen::test::wait_until([&] { return done; }));

        // Move-only results travel too.
        std::unique_ptr<int> owned;
        run_in_background(
            &context, [] { return std::make_unique<int>(7); },
            [&owned](std::unique_ptr<int> value) { owned = std::move(value); });
        QVERIFY(trovalen::test::wait_until([&] { return owned != nullptr; }));
        QCOMPARE(*owned, 7);
    }

    // The run view's progress and its completion travel this way: what one thread posts
    // arrives on the UI thread in the order it was posted, and a typed guard drops what comes
    // after its object is gone.
    void hand_offs_arrive_on_the_ui_thread_in_order() {
        auto context = std::make_unique<QObject>();
        QPointer<QObject> guard(context.get());
        std::vector<int> arrived;
        bool off_thread = false;
        int after_gone = 0;
        std::thread worker([&] {
            for (int i = 0; i < 100; ++i) {
                post_to_ui([&arrived, &off_thread, i] {
                    off_thread |=
                        QThread::currentThread() != QCoreApplication::instance()->thread();
                    arrived.push_back(i);
                });
            }
            post_to(guard, [&after_gone] { ++after_gone; });
        });
        worker.join();
        context.reset();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(arrived.size(), std::size_t(100));
        QVERIFY(std::is_sorted(arrived.begin(), arrived.end()));
        QVERIFY(!off_thread);
        QCOMPARE(after_gone, 0);
    }

    void a_result_after_its_context_is_gone_is_dropped() {
        enum class Gone { while_the_task_runs, after_the_post, never };
        for (const Gone gone : {Gone::while_the_task_runs, Gone::after_the_post, Gone::never}) {
            auto context = std::make_unique<QObject>();
            std::atomic<bool> release{false};
            std::atomic<bool> worker_done{false};
            // The task is destroyed on the worker once the result has been posted.
            std::shared_ptr<void> on_worker_end(nullptr,
                                                [&worker_done](void*) { worker_done = true; });
            bool delivered = false;
            run_in_background(
                context.get(),
                [&release, on_worker_end] {
                    while (!release.load()) {
                        std::this_thread::yield();
                    }
                    return 1;
                },
                [&delivered](int) { delivered = true; });
            on_worker_end.reset();
            if (gone == Gone::while_the_task_runs) {
                context.reset();
            }
            release = true;
            // Without running the event loop, so the result stays queued.
            while (!worker_done.load()) {
                std::this_thread::yield();
            }
            if (gone == Gone::after_the_post) {
                context.reset();
            }
            QCoreApplication::sendPostedEvents();
            QCOMPARE(delivered, gone == Gone::never);
        }
    }
};

QTEST_MAIN(BackgroundTaskTest)
#include "background_task_test.moc"
