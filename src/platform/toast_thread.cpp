// The notification thread of a toast sink and its bounded queue.
#include "platform/toast_thread.h"

#include <exception>
#include <utility>

#include "platform/thread.h"

namespace platform {

ToastThread::ToastThread(std::string thread_name, size_t capacity, OpenToasts open)
    : thread_name_(std::move(thread_name)), capacity_(capacity), open_(std::move(open)) {}

void ToastThread::finish(Toast& toast, std::optional<std::string> error) noexcept {
  try {
    if (toast.done) toast.done(std::move(error));
  } catch (...) {
    if (toast.report_panic) toast.report_panic(std::current_exception());
  }
}

void ToastThread::push(std::string app_id, std::string heading, std::string body, ToastSink::Done done,
                       PanicHandler report_panic) {
  Toast toast{std::move(app_id), std::move(heading), std::move(body), std::move(done), std::move(report_panic)};
  std::string refused = "too many notifications waiting to be sent";
  {
    std::lock_guard lock(mutex_);
    if (!thread_error_.empty()) {
      refused = thread_error_;
    } else if (queue_.size() < capacity_) {
      queue_.push_back(std::move(toast));
      wake_.notify_one();
      return;
    }
  }
  finish(toast, refused);
}

namespace {

class QueuedToastSink final : public ToastSink {
 public:
  QueuedToastSink(ToastThread& thread, PanicHandler report_panic)
      : thread_(thread), report_panic_(std::move(report_panic)) {}

  void send(const std::string& app_id, const std::string& heading, const std::string& body, Done done) override {
    thread_.push(app_id, heading, body, std::move(done), report_panic_);
  }

 private:
  ToastThread& thread_;
  PanicHandler report_panic_;
};

}  // namespace

std::shared_ptr<ToastSink> ToastThread::sink(PanicHandler report_panic) {
  return std::make_shared<QueuedToastSink>(*this, std::move(report_panic));
}

void ToastThread::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  if (auto error = start_detached_thread(thread_name_, 0, [this] { run(); })) {
    std::deque<Toast> waiting;
    std::string why;
    {
      std::lock_guard lock(mutex_);
      thread_error_ = why = "failed to spawn thread: " + *error;
      waiting.swap(queue_);
    }
    for (auto& toast : waiting) finish(toast, why);
  }
}

void ToastThread::run() {
  const SendToast send = open_();
  for (;;) {
    Toast toast;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      toast = std::move(queue_.front());
      queue_.pop_front();
    }
    finish(toast, send(toast.app_id, toast.heading, toast.body));
  }
}

}  // namespace platform
