// Threads that are always joined: the group joins every thread it started when it goes, so no
// early return or exception leaves one running. A thread's exception would end the program; the
// group keeps the first one instead, for rethrow() on the thread that waits for them.
#pragma once

#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace trovalen {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    // Runs body on a new thread. Throws std::system_error when the system gives no thread.
    template <class F>
    void start(F&& body) {
        _threads.emplace_back([this, body = std::forward<F>(body)]() mutable {
            try {
                body();
            } catch (...) {
                std::lock_guard guard(_lock);
                if (!_failure) {
                    _failure = std::current_exception();
                }
            }
        });
    }
    // Waits for every thread started so far.
    void join() {
        for (auto& thread : _threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    // After join(): the first exception a thread ended with, thrown again here.
    void rethrow() {
        std::lock_guard guard(_lock);
        if (_failure) {
            std::rethrow_exception(std::exchange(_failure, nullptr));
        }
    }

private:
    std::vector<std::thread> _threads;
    std::mutex _lock;
    std::exception_ptr _failure;
};

}  // namespace trovalen
