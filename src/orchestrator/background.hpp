#pragma once
// Tasks that outlive the command that started them (delayed metadata, the token refresh
// loop, the lobby kill). The orchestrator owns one Background; its destruction stops and
// joins every task.

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorlane::orchestrator {

class Background {
 public:
  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { StopAll(); }

  void Start(std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(m_mu);
    m_threads.emplace_back(std::move(fn));
  }

  void Adopt(std::jthread thread) {
    std::lock_guard lock(m_mu);
    m_threads.push_back(std::move(thread));
  }

  void StopAll() {
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(m_mu);
      threads.swap(m_threads);
    }
    for (auto& t : threads) t.request_stop();
    threads.clear();
  }

 private:
  std::mutex m_mu;
  std::list<std::jthread> m_threads;
};

}  // namespace quorlane::orchestrator
