#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace mirvo::web {

// The serving threads of the endpoint, with a short queue: when it is full,
// the accepting thread serves the connection itself, so that it accepts no
// more meanwhile and further clients wait in the kernel's listen backlog.
// A flood of connections then holds a few descriptors, not one each (the
// library's own pool queues without limit, and descriptors are what the
// service needs for its producers).
class BoundedTaskQueue : public httplib::TaskQueue {
 public:
  BoundedTaskQueue(std::size_t threads, std::size_t pending);
  ~BoundedTaskQueue() override;
  BoundedTaskQueue(const BoundedTaskQueue &) = delete;
  BoundedTaskQueue &operator=(const BoundedTaskQueue &) = delete;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;  // serves what is queued, then joins

 private:
  void work();

  const std::size_t pending_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool shutting_down_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mirvo::web
