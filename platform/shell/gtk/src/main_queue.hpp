#pragma once
// Work for the main thread: a queue drained by one idle source of the default main context.
// Once closed, every queued and every later job is called with false instead of running.
#include <deque>
#include <functional>
#include <mutex>

#include <glib.h>

namespace halvo::platform::shell::gtk {

class MainQueue {
 public:
  using Job = std::function<void(bool run)>;
  ~MainQueue() { close(); }

  void post(Job job) {
    {
      std::lock_guard l(m_);
      if (!closed_) {
        jobs_.push_back(std::move(job));
        if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
        return;
      }
    }
    job(false);
  }

  // Fails every waiting job; later posts fail at once.
  void close() {
    std::deque<Job> dropped;
    {
      std::lock_guard l(m_);
      if (closed_) return;
      closed_ = true;
      dropped.swap(jobs_);
      if (source_ != 0) g_source_remove(source_);
      source_ = 0;
    }
    for (auto& j : dropped) j(false);
  }

 private:
  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    std::deque<Job> batch;
    {
      std::lock_guard l(q->m_);
      batch.swap(q->jobs_);
      q->source_ = 0;
    }
    for (auto& j : batch) j(true);
    return G_SOURCE_REMOVE;
  }

  std::mutex m_;
  std::deque<Job> jobs_;
  guint source_ = 0;
  bool closed_ = false;
};

}  // namespace halvo::platform::shell::gtk
