#pragma once

// One thread that runs short tasks one after another, in the order they were
// posted: the model's stand-in for a main thread's run loop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tolvan {

class TaskQueue {
public:
    TaskQueue();
    // Drops what is still queued and joins the thread.
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // False (and the task dropped) once the queue is closed.
    bool post(std::function<void()> task);
    // Drops the queued tasks, lets the running one end and joins the thread.
    // Returns the number of tasks dropped.
    std::size_t close();
    // Takes no more tasks, runs the ones queued to their end and joins the
    // thread.
    void finish();
    // True when called from the queue's own thread.
    bool isCurrent() const;

private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> tasks_;
    bool closed_ = false;
    std::jthread thread_;
};

} // namespace tolvan
