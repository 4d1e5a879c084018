/*
 * Runs one epoll loop per thread, dispatching descriptor readiness, timers and functions posted
 * from other threads. Run tells events apart by the pointer stored with each registration: null
 * for the eventfd, the address of timerfd_ for timers, otherwise a Handler. Post and Stop cross
 * threads through a locked list and an atomic flag, with the eventfd to end the wait; timers and
 * watched descriptors have no lock and rely on being touched by the loop's thread alone.
 */
#include "forwarder/slave/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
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
  timerfd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (epfd_ < 0 || wakefd_ < 0 || timerfd_ < 0) throw std::system_error(errno, std::generic_category(), "event loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
  ev.data.ptr = &timerfd_;  // the timers' descriptor
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev);
}

EventLoop::~EventLoop() {
  // Stopped and joined by EventLoops; what is left is destroyed here.
  timers_.clear();
  posted_.clear();
  ::close(timerfd_);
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
    // Read under the lock RunPosted swaps under: if A, B and C are posted before the swap, A finds
    // the list empty and wakes the loop, and B and C go along in the same batch.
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
  // Whether the entry is new picks the epoll operation: ADD fails for a descriptor already
  // registered, MOD for one that is not.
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
  if (when < armedFor_) ArmTimerFd();
  return id;
}

void EventLoop::ArmTimerFd() {
  const Clock::time_point next = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
  if (next == armedFor_) return;
  armedFor_ = next;
  itimerspec spec{};  // all zero: disarmed
  if (next != Clock::time_point::max()) {
    // At least 1 ns, because an all-zero it_value would disarm the timer. 2'500'000'000 ns becomes
    // 2 s and 500'000'000 ns.
    const auto ns = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count(), 1);
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::Cancel(TimerId id) {
  auto it = timerAt_.find(id);
  if (it == timerAt_.end()) return;
  // The timerfd stays armed even if this was the earliest timer: the loop then wakes once,
  // RunTimers finds nothing due and arms it for the next one.
  timers_.erase(std::pair{it->second, id});
  timerAt_.erase(it);
}

void EventLoop::RunPosted() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(postMu_);
    // Swapped out so the functions run without the mutex; one that calls Post does not deadlock,
    // and its work runs in a later round.
    run.swap(posted_);
  }
  for (auto& fn : run) fn();
}

void EventLoop::RunTimers() {
  std::uint64_t expirations = 0;
  (void)!::read(timerfd_, &expirations, sizeof expirations);
  const auto now = Clock::now();
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->first.first > now) break;
    // Taken out of both maps before the call, so the function may add timers or cancel its own id
    // without disturbing this loop.
    std::function<void()> fn = std::move(it->second);
    timerAt_.erase(it->first.second);
    timers_.erase(it);
    fn();
  }
  armedFor_ = Clock::time_point::max();  // fired (or about to be set again)
  ArmTimerFd();
}

void EventLoop::Run() {
  epoll_event events[kMaxEvents];
  while (!stop_.load(std::memory_order_acquire)) {
    // A failed wait, such as one interrupted by a signal, gives -1: no event is dispatched and the
    // stop flag is checked again.
    const int n = ::epoll_wait(epfd_, events, kMaxEvents, -1);
    for (int i = 0; i < n; ++i) {
      void* const tag = events[i].data.ptr;
      if (tag == nullptr) {  // woken: posted work or a stop
        std::uint64_t count = 0;
        (void)!::read(wakefd_, &count, sizeof count);
        RunPosted();
        continue;
      }
      if (tag == &timerfd_) {
        RunTimers();
        continue;
      }
      auto* h = static_cast<Handler*>(tag);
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
  // Stops every loop before joining the first, so they wind down in parallel.
  for (auto& l : loops_) l->Stop();
  for (auto& l : loops_) l->thread_.join();
}

EventLoop& EventLoops::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

}  // namespace telvaro::forwarder
