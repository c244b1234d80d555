// The least a loopback HTTP/1.1 server can cost on this machine, for the
// benches that hold a server's crowd latency against it: a few epoll loops
// of one thread each (connections dealt to them in turn, as the daemon
// deals its own), kept-alive connections, every request answered at once
// with one fixed reply. With `pool_hop` each request first goes to a pool
// thread and its completion back to the loop, the two hand-offs the
// daemon's tool route makes, with `work` of CPU time spent on the pool
// thread in between (none by default). Its threads are named floor-serve
// and floor-pool.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "loopback_get.h"

namespace tessarin::bench {

class FloorServer {
 public:
  FloorServer(int loops, bool pool_hop, std::chrono::microseconds work = {}, int pool_threads = 16)
      : pool_hop_(pool_hop), work_(work) {
    listen_fd_ = listen_loopback(512, port_);
    for (int i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& l : loops_)
      l->thread = std::thread([this, l = l.get()] {
        ::pthread_setname_np(::pthread_self(), "floor-serve");
        run_loop(*l);
      });
    if (pool_hop_)
      for (int i = 0; i < pool_threads; ++i)
        pool_.emplace_back([this] {
          ::pthread_setname_np(::pthread_self(), "floor-pool");
          run_pool();
        });
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;
  ~FloorServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lock(pool_mu_);
      pool_stop_ = true;
    }
    pool_cv_.notify_all();
    for (auto& t : pool_) t.join();
    for (auto& l : loops_) {
      const std::uint64_t v = 1;
      [[maybe_unused]] auto n = ::write(l->wake, &v, sizeof v);
      l->thread.join();
      for (auto& [fd, c] : l->conns) ::close(fd);
      ::close(l->wake);
      ::close(l->epoll);
    }
  }

  std::uint16_t port() const { return port_; }

 private:
  struct Conn {
    std::string in;
    bool busy = false;  // a request is on the pool
  };
  struct Loop {
    Loop() : epoll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    }
    int epoll, wake;
    std::thread thread;
    std::unordered_map<int, Conn> conns;  // the loop's thread only
    std::mutex mu;
    std::vector<int> added, done;  // handed in by the acceptor / the pool
  };

  static constexpr std::string_view kReply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nKeep-Alive: timeout=5\r\n\r\nok";

  void accept_loop() {
    std::size_t next = 0;
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Loop& l = *loops_[next++ % loops_.size()];
      {
        std::lock_guard lock(l.mu);
        l.added.push_back(fd);
      }
      const std::uint64_t v = 1;
      [[maybe_unused]] auto n = ::write(l.wake, &v, sizeof v);
    }
  }

  // The length of the first whole request in `in`, or 0.
  static std::size_t whole_request(const std::string& in) {
    const auto head = in.find("\r\n\r\n");
    if (head == std::string::npos) return 0;
    std::size_t body = 0;
    const auto cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < head) body = std::strtoull(in.c_str() + cl + 16, nullptr, 10);
    return in.size() >= head + 4 + body ? head + 4 + body : 0;
  }

  static void answer(int fd) { [[maybe_unused]] auto n = ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL); }

  // Answers (or hands to the pool) what `c` holds whole; false once closed.
  void serve(Loop& l, int fd, Conn& c) {
    while (!c.busy) {
      const std::size_t n = whole_request(c.in);
      if (n == 0) return;
      c.in.erase(0, n);
      if (!pool_hop_) {
        answer(fd);
        continue;
      }
      c.busy = true;
      {
        std::lock_guard lock(pool_mu_);
        pool_queue_.push_back({&l, fd});
      }
      pool_cv_.notify_one();
    }
  }

  void run_loop(Loop& l) {
    epoll_event evs[64];
    char buf[16384];
    while (!stopping_) {
      const int n = ::epoll_wait(l.epoll, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == l.wake) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(l.wake, &v, sizeof v);
          std::vector<int> added, done;
          {
            std::lock_guard lock(l.mu);
            added.swap(l.added);
            done.swap(l.done);
          }
          for (int a : added) {
            l.conns.emplace(a, Conn{});
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = a;
            ::epoll_ctl(l.epoll, EPOLL_CTL_ADD, a, &ev);
          }
          for (int d : done) {
            auto it = l.conns.find(d);
            if (it == l.conns.end()) continue;
            answer(d);
            it->second.busy = false;
            serve(l, d, it->second);
          }
          continue;
        }
        auto it = l.conns.find(fd);
        if (it == l.conns.end()) continue;
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          ::epoll_ctl(l.epoll, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          l.conns.erase(it);
          continue;
        }
        it->second.in.append(buf, static_cast<std::size_t>(got));
        serve(l, fd, it->second);
      }
    }
  }

  void run_pool() {
    std::unique_lock lock(pool_mu_);
    for (;;) {
      pool_cv_.wait(lock, [this] { return pool_stop_ || !pool_queue_.empty(); });
      if (pool_stop_) return;
      const Job job = pool_queue_.front();
      pool_queue_.pop_front();
      lock.unlock();
      if (work_.count() > 0) spin_cpu(work_);
      {
        std::lock_guard l(job.loop->mu);
        job.loop->done.push_back(job.fd);
      }
      const std::uint64_t v = 1;
      [[maybe_unused]] auto n = ::write(job.loop->wake, &v, sizeof v);
      lock.lock();
    }
  }

  struct Job {
    Loop* loop;
    int fd;
  };

  // Busy for `d` of this thread's CPU time (time off the CPU not counted).
  static void spin_cpu(std::chrono::microseconds d) {
    auto now = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto end = now() + d;
    while (now() < end) {
    }
  }

  const bool pool_hop_;
  const std::chrono::microseconds work_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Loop>> loops_;
  std::thread acceptor_;
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<Job> pool_queue_;
  bool pool_stop_ = false;
  std::vector<std::thread> pool_;
};

}  // namespace tessarin::bench
