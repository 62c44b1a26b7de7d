// The workers: every call into the pages, and so every read and write of a
// data file, runs on one of a fixed number of threads, never on an I/O
// thread. A job waits in order for a free worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class Workers {
  public:
    explicit Workers(std::size_t count);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t count() const { return threads_.size(); }
    // Queues a job; after stop() it is dropped.
    void post(std::function<void()> job);
    // Takes no new job and drops the queued ones; each worker finishes the
    // job it is running, and stop returns once all have.
    void stop();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::size_t sleeping_ = 0;             // workers waiting on wake_
    std::atomic<std::size_t> queued_{0};   // jobs_.size(), for the spinning workers to see
    std::atomic<std::size_t> spinning_{0}; // workers looking for a job without sleeping
    std::vector<std::thread> threads_;
};
