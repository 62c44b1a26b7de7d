// The workers' queue.

#include "web/workers.h"

Workers::Workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() { stop(); }

void Workers::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        // When no worker sleeps, one that finishes its job takes this one:
        // no wake is needed.
        if (sleeping_ == 0) return;
    }
    wake_.notify_one();
}

void Workers::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

void Workers::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++sleeping_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --sleeping_;
        if (stopping_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what it holds goes before the next wait
        lock.lock();
    }
}
