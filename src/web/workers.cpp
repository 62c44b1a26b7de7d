// The workers' queue.

#include "web/workers.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::chrono::microseconds spinTime{200};

} // namespace

Workers::Workers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() { stop(); }

void Workers::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        queued_.fetch_add(1, std::memory_order_release);
        // While there are no more jobs than workers that spin, a spinning
        // worker takes this one, and one that finishes its job looks
        // before it sleeps: no wake is needed then.
        if (sleeping_ == 0 || jobs_.size() <= spinning_.load(std::memory_order_acquire)) return;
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
        // With no job, at most half the workers look for one for a short while
        // before they sleep: under load the next job comes sooner than a
        // wake would take, and a wake costs the server more than the page.
        if (jobs_.empty() && !stopping_ &&
            spinning_.fetch_add(1) < std::max<std::size_t>(1, threads_.size() / 2)) {
            lock.unlock();
            auto until = std::chrono::steady_clock::now() + spinTime;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                __builtin_ia32_pause();
            lock.lock();
            spinning_.fetch_sub(1);
        } else if (jobs_.empty() && !stopping_) {
            spinning_.fetch_sub(1);
        }
        ++sleeping_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --sleeping_;
        if (stopping_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        // Jobs left that no spinning worker will take wake a sleeping one,
        // so that a job held up by a lock never holds up the ones behind it.
        bool more = jobs_.size() > spinning_.load(std::memory_order_acquire) && sleeping_ > 0;
        lock.unlock();
        if (more) wake_.notify_one();
        job();
        job = nullptr; // what it holds goes before the next wait
        lock.lock();
    }
}
