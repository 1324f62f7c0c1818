/*
 * Runs posted tasks one at a time, in the order posted, on a single jthread started by the
 * constructor. post appends a task under the mutex and wakes the thread. run takes one task,
 * releases the lock while running it, then locks again. close empties the queue and stops the
 * thread through its stop token, while finish only marks the queue closed, so run first drains
 * what is left. Both join the thread unless called from it.
 */
#include "Model/TaskQueue.hpp"

namespace tolvan {

// thread_ is declared last, so the mutex, condition and deque already exist when the thread starts
// waiting on them.
TaskQueue::TaskQueue() : thread_([this](std::stop_token stop) { run(stop); }) {}

TaskQueue::~TaskQueue() { close(); }

bool TaskQueue::post(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        if (closed_)
            return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

std::size_t TaskQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
    // A thread cannot join itself, so a close from inside a task only marks the queue closed and
    // empties it.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
        thread_.request_stop();
        wake_.notify_all();
        thread_.join();
    }
    return dropped.size();
}

void TaskQueue::finish() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        thread_.join();
}

bool TaskQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void TaskQueue::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, stop, [this] { return !tasks_.empty() || closed_; });
        // Closed: what close() left (nothing) or finish() left is run first.
        if (stop.stop_requested() || tasks_.empty())
            return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace tolvan
