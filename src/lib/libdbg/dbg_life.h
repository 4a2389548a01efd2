/* The life of a console server (debug shell, web console): Off, Running,
 * Stopping, the port it listens on, and the thread that tears it down when
 * one of its own connections ran the stop. Each server keeps its own parts
 * under the same lock. Both take connections the same way: up to a cap of
 * their own, and never the descriptors the service keeps in reserve. */
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "libnet/net_tcp_client.h"
#include "libnet/sock_srv.h"
#include "libpal/os/os_thread.h"
#include "libpal/pal.h"

namespace dbgsh {

/* Off: no server. Running: listening. Stopping: the listener is gone and the
 * connections are being ended. */
enum class State { Off, Running, Stopping };

struct ServerLife {
  std::mutex lock; /* guards these fields and the owner's parts */
  std::condition_variable changed;
  State state = State::Off;
  int port = 0;
  os_thread_t *stopper = nullptr; /* joined by whoever waits for Off */

  /* Listening on port (called with lock held). */
  void set_running(int listen_port)
  {
    port = listen_port;
    state = State::Running;
    changed.notify_all();
  }

  void set_off()
  {
    std::lock_guard<std::mutex> g(lock);
    state = State::Off;
    port = 0;
    changed.notify_all();
  }

  /* Joins the teardown thread of an earlier stop, once the server is off;
   * g holds lock. */
  void join_stopper(std::unique_lock<std::mutex> &g)
  {
    os_thread_t *t = stopper;
    stopper = nullptr;
    if (t == nullptr) return;
    g.unlock();
    os_thread_wait(t, -1, nullptr);
    os_thread_exit(t);
    g.lock();
  }

  /* A start may go on: the server is off (and an earlier stop's thread is
   * joined). */
  bool may_start()
  {
    std::unique_lock<std::mutex> g(lock);
    if (state != State::Off) return false;
    join_stopper(g);
    return true;
  }

  int running_port()
  {
    std::lock_guard<std::mutex> g(lock);
    return state == State::Running ? port : 0;
  }

  /* 0 once off (ms -1: without limit), -2 on time-out. */
  int wait_stopped(int ms)
  {
    std::unique_lock<std::mutex> g(lock);
    auto off = [this] { return state == State::Off; };
    if (ms < 0)
      changed.wait(g, off);
    else if (!changed.wait_for(g, std::chrono::milliseconds(ms), off))
      return -2;
    join_stopper(g);
    return 0;
  }
};

/* Descriptors a console leaves to the rest of the service, the NBD port
 * above all: a console connection that would take one of them is refused. */
constexpr uint32_t kFdReserve = 128;

/* From a console's accept procedure: the connection handed to pool, or
 * refused and closed (no descriptor to spare, the pool at its cap, no
 * thread). 0 or -1. */
inline int accept_capped(sock_tcp_pool *pool, uint64_t sock, const char *tag)
{
  if (sock_fd_reserve_ok(sock, kFdReserve) && sock_tcp_ctx_open(pool, sock) != nullptr) return 0;
  /* A flood would log a line per connection: verbose only. */
  LOGV(tag, "connection refused: at the cap, or descriptors kept for the service\n");
  sock_tcp_close(sock);
  return -1;
}

}  // namespace dbgsh
