#include "forwarder/slave/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace telvaro::forwarder {

namespace {

constexpr int kMaxEvents = 64;

}  // namespace

EventLoop::EventLoop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epfd_ < 0 || wakefd_ < 0) throw std::system_error(errno, std::generic_category(), "event loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
}

EventLoop::~EventLoop() {
  // Stopped and joined by EventLoops; what is left is destroyed here.
  timers_.clear();
  posted_.clear();
  ::close(wakefd_);
  ::close(epfd_);
}

void EventLoop::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

void EventLoop::Post(std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(postMu_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (first) Wake();  // a later post finds the loop woken already
}

void EventLoop::Stop() {
  stop_.store(true, std::memory_order_release);
  Wake();
}

void EventLoop::Watch(int fd, Handler* h, bool read, bool write) {
  epoll_event ev{};
  ev.events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.ptr = h;
  auto [it, added] = watched_.try_emplace(fd, h);
  it->second = h;
  ::epoll_ctl(epfd_, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::Unwatch(int fd) {
  if (watched_.erase(fd) == 0) return;
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::At(Clock::time_point when, std::function<void()> fn) {
  const TimerId id = nextTimer_++;
  timers_.emplace(std::pair{when, id}, std::move(fn));
  timerAt_.emplace(id, when);
  return id;
}

void EventLoop::Cancel(TimerId id) {
  auto it = timerAt_.find(id);
  if (it == timerAt_.end()) return;
  timers_.erase(std::pair{it->second, id});
  timerAt_.erase(it);
}

void EventLoop::RunPosted() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(postMu_);
    run.swap(posted_);
  }
  for (auto& fn : run) fn();
}

EventLoop::Clock::time_point EventLoop::RunTimers() {
  const auto now = Clock::now();
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->first.first > now) return it->first.first;
    std::function<void()> fn = std::move(it->second);
    timerAt_.erase(it->first.second);
    timers_.erase(it);
    fn();
  }
  return Clock::time_point::max();
}

void EventLoop::Run() {
  epoll_event events[kMaxEvents];
  while (!stop_.load(std::memory_order_acquire)) {
    const auto next = RunTimers();
    timespec ts{};
    const timespec* timeout = nullptr;  // no timer: wait for a descriptor
    if (next != Clock::time_point::max()) {
      const auto left = std::max(next - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    const int n = ::epoll_pwait2(epfd_, events, kMaxEvents, timeout, nullptr);
    for (int i = 0; i < n; ++i) {
      auto* h = static_cast<Handler*>(events[i].data.ptr);
      if (h == nullptr) {  // woken: posted work or a stop
        std::uint64_t count = 0;
        (void)!::read(wakefd_, &count, sizeof count);
        RunPosted();
        continue;
      }
      const std::uint32_t e = events[i].events;
      if ((e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) h->OnReadable();
      if ((e & EPOLLOUT) != 0) h->OnWritable();
    }
  }
}

EventLoops::EventLoops(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  loops_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto loop = std::make_unique<EventLoop>();
    EventLoop* l = loop.get();
    l->thread_ = std::thread([l] { l->Run(); });
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& l : loops_) l->Stop();
  for (auto& l : loops_) l->thread_.join();
}

EventLoop& EventLoops::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

}  // namespace telvaro::forwarder
