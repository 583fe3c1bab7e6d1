#include "framework/gtk/internal.h"
#include "framework/pools.h"

namespace fw::gtk {

namespace {
void run_guarded(const std::function<void()>& job) { detail::run_guarded(job, "event loop"); }

// The longest one GLib wait inside spin_until, so a deadline is seen in time.
constexpr guint SPIN_SLICE_MS = 20;
}  // namespace

struct GLoop::Core : std::enable_shared_from_this<Core> {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  GSource* source = nullptr;  // the pending idle source, if any (under mu)
  bool closed = false;
  std::atomic<std::thread::id> main{std::this_thread::get_id()};
  std::atomic<bool> quit{false};
  // While spin_until waits, the idle source stops after each job that satisfies it (main).
  const std::function<bool()>* spin_done = nullptr;

  void schedule_locked() {
    if (source || closed || queue.empty()) return;
    source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source holds the core until GLib lets it go.
    g_source_set_callback(source, &Core::dispatch, new std::shared_ptr<Core>(shared_from_this()),
                          [](gpointer p) { delete static_cast<std::shared_ptr<Core>*>(p); });
    // Attaching is thread-safe and wakes the main context.
    g_source_attach(source, nullptr);
  }

  std::optional<std::function<void()>> take() {
    std::lock_guard lock(mu);
    if (queue.empty()) return std::nullopt;
    auto job = std::move(queue.front());
    queue.pop_front();
    return job;
  }

  static gboolean dispatch(gpointer data) {
    std::shared_ptr<Core> self = *static_cast<std::shared_ptr<Core>*>(data);
    for (;;) {
      auto job = self->take();
      if (!job) break;
      run_guarded(*job);
      job.reset();
      if (self->quit.load() || (self->spin_done && (*self->spin_done)())) break;
    }
    std::lock_guard lock(self->mu);
    if (!self->source) return G_SOURCE_REMOVE;  // closed meanwhile: close() let it go
    if (!self->queue.empty() && !self->closed) return G_SOURCE_CONTINUE;
    // Removed on return; the next post makes a new one.
    g_source_unref(self->source);
    self->source = nullptr;
    return G_SOURCE_REMOVE;
  }
};

GLoop::GLoop() : c_(std::make_shared<Core>()) {}

GLoop::~GLoop() { close(); }

void GLoop::post(std::function<void()> job) {
  std::unique_lock lock(c_->mu);
  if (c_->closed) {
    lock.unlock();
    job = nullptr;  // destroyed outside the lock
    return;
  }
  c_->queue.push_back(std::move(job));
  c_->schedule_locked();
}

bool GLoop::post_and_wait(std::function<void()> job, std::stop_token stop) {
  return detail::post_and_wait(*this, std::move(job), std::move(stop));
}

bool GLoop::is_main_thread() const { return c_->main.load() == std::this_thread::get_id(); }

std::size_t GLoop::pump() {
  std::size_t queued;
  {
    std::lock_guard lock(c_->mu);
    queued = c_->queue.size();
  }
  std::size_t n = 0;
  for (; n < queued; ++n) {
    auto job = c_->take();
    if (!job) break;
    run_guarded(*job);
  }
  // What the toolkit has pending now, without waiting; bounded so a busy source cannot hold us.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  return n;
}

bool GLoop::spin_until(const std::function<bool()>& done, Clock::time_point deadline) {
  const auto* outer = c_->spin_done;
  c_->spin_done = &done;
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    if (auto job = c_->take()) {
      run_guarded(*job);
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // A timer wakes the wait at the slice's end; whatever else arrives wakes it sooner.
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(left + 1, SPIN_SLICE_MS)));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  c_->spin_done = outer;
  return result;
}

void GLoop::quit() {
  c_->quit = true;
  g_main_context_wakeup(nullptr);
}

void GLoop::run() {
  auto c = c_;
  while (!c->quit.load()) {
    {
      std::lock_guard lock(c->mu);
      if (c->closed) break;
    }
    if (auto job = c_->take()) {
      run_guarded(*job);
      continue;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  c->quit = false;
}

void GLoop::bind_to_current_thread() { c_->main = std::this_thread::get_id(); }

void GLoop::close() {
  std::deque<std::function<void()>> dropped;
  GSource* source = nullptr;
  {
    std::lock_guard lock(c_->mu);
    c_->closed = true;
    dropped.swap(c_->queue);
    source = c_->source;
    c_->source = nullptr;
  }
  if (source) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  dropped.clear();  // unrun jobs are destroyed here, outside the lock
}

}  // namespace fw::gtk
