#pragma once
// A small model/update/view message loop, generic over the message type, that needs no
// terminal. The orchestrator's state machine runs on it headless; the side panes run on it
// with the terminal half (ui/terminal_program.hpp) feeding keys and sizes and drawing views.
//
//   class Counter : public ui::Model<MyMsg> {
//     ui::Cmd<MyMsg> Init() override { return ui::Cmd<MyMsg>::After(1s, [] { return Tick{}; }); }
//     ui::Cmd<MyMsg> Update(MyMsg msg) override { ...; return ui::Cmd<MyMsg>::Quit(); }
//   };
//   Counter model;
//   ui::Program<MyMsg> program(model);
//   std::thread sender([&] { program.Send(Tick{}); });
//   Status status = program.Run();
//
// Rules:
// - Messages are taken one at a time, in arrival order, and handed to Model::Update on the
//   thread that called Run. The model is only touched on that thread (Init, Update, View).
// - Send has no queue room: the caller waits until the loop takes its message (true), or
//   until the loop has ended (false, the message is dropped). Sending before Run starts
//   waits for Run. Update must not call Send on its own program: return a command instead.
// - A command returned by Init or Update runs as a task on a thread of its own; the message
//   it returns, if any, is sent back into the loop. Timers are tasks that sleep first.
//   Batch starts several commands at once; Quit ends the loop after the current message.
// - Run returns Ok after Quit (a command or Program::Quit), and the error "program was
//   killed" after Kill or a stop request on the token given to Run.
// - Tasks get a stop token that is requested when the loop ends; the Program's destructor
//   joins them, so destroy the Program before whatever its tasks use.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/sleep.hpp"

namespace quorlane::ui {

using ::quorlane::SleepFor;

template <class Msg>
class Cmd {
 public:
  using Task = std::function<std::optional<Msg>(std::stop_token)>;

  // No command.
  Cmd() = default;

  // Runs fn on a thread of its own; its message, if any, goes back into the loop.
  static Cmd FromTask(std::function<std::optional<Msg>()> fn) {
    return FromStoppableTask([fn = std::move(fn)](std::stop_token) { return fn(); });
  }

  // As FromTask, for work that can give up early when the loop has ended.
  static Cmd FromStoppableTask(Task fn) {
    Cmd cmd;
    cmd.m_kind = std::move(fn);
    return cmd;
  }

  // Sends make() after the delay. Nothing is sent when the loop ends first.
  static Cmd After(std::chrono::nanoseconds delay, std::function<Msg()> make) {
    return FromStoppableTask(
        [delay, make = std::move(make)](std::stop_token stop) -> std::optional<Msg> {
          if (!SleepFor(stop, delay)) return std::nullopt;
          return make();
        });
  }

  // As After, with the wall-clock time at which the timer fired.
  static Cmd Tick(std::chrono::nanoseconds delay,
                  std::function<Msg(std::chrono::system_clock::time_point)> make) {
    return After(delay,
                 [make = std::move(make)] { return make(std::chrono::system_clock::now()); });
  }

  // Starts every command at once; empty commands are left out.
  static Cmd Batch(std::vector<Cmd> cmds) {
    std::erase_if(cmds, [](const Cmd& c) { return c.Empty(); });
    if (cmds.empty()) return {};
    if (cmds.size() == 1) return std::move(cmds.front());
    Cmd cmd;
    cmd.m_kind = std::move(cmds);
    return cmd;
  }

  // Ends the loop.
  static Cmd Quit() {
    Cmd cmd;
    cmd.m_kind = QuitTag{};
    return cmd;
  }

  bool Empty() const { return std::holds_alternative<std::monostate>(m_kind); }
  bool IsQuit() const { return std::holds_alternative<QuitTag>(m_kind); }
  bool IsBatch() const { return std::holds_alternative<std::vector<Cmd>>(m_kind); }
  bool IsTask() const { return std::holds_alternative<Task>(m_kind); }
  // Runs a task command on the calling thread and returns its message (none for any other
  // kind). For tests of models and for callers that need the result inline.
  std::optional<Msg> RunNow(std::stop_token stop = {}) const {
    if (auto* task = std::get_if<Task>(&m_kind)) return (*task)(stop);
    return std::nullopt;
  }
  // The commands of a batch (empty for any other kind).
  const std::vector<Cmd>& Children() const {
    static const std::vector<Cmd> kNone;
    if (auto* list = std::get_if<std::vector<Cmd>>(&m_kind)) return *list;
    return kNone;
  }

 private:
  template <class>
  friend class Program;
  struct QuitTag {};
  std::variant<std::monostate, Task, std::vector<Cmd>, QuitTag> m_kind;
};

template <class Msg>
class Model {
 public:
  virtual ~Model() = default;
  // The first command, run before any message is taken.
  virtual Cmd<Msg> Init() { return {}; }
  virtual Cmd<Msg> Update(Msg msg) = 0;
  // The screen text; headless programs leave it empty.
  virtual std::string View() const { return {}; }
};

template <class Msg>
class Program {
 public:
  struct Options {
    // Called on the loop thread with View() after Init and after every Update.
    std::function<void(const std::string& view)> render;
  };

  explicit Program(Model<Msg>& model, Options options = {})
      : m_model(model), m_options(std::move(options)) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  ~Program() {
    Kill();
    std::list<Running> tasks;
    {
      std::lock_guard lock(m_tasksMu);
      tasks.swap(m_tasks);
    }
    for (auto& task : tasks) task.thread.request_stop();
    tasks.clear();  // joins
  }

  // Hands msg to the loop and waits until the loop takes it (true) or has ended or is ending
  // (false).
  bool Send(Msg msg) {
    std::unique_lock lock(m_mu);
    if (m_ended) return false;
    Pending pending{std::move(msg)};
    m_queue.push_back(&pending);
    m_cv.notify_all();
    // A loop that is quitting or killed takes nothing more, so give up at once.
    m_cv.wait(lock, [&] { return pending.taken || m_ended || m_quit || m_killed; });
    if (!pending.taken) std::erase(m_queue, &pending);
    return pending.taken;
  }

  // Runs the loop on the calling thread until Quit, Kill or a stop request on stop.
  Status Run(std::stop_token stop = {}) {
    std::stop_callback onStop(stop, [this] { Kill(); });
    // A model that throws ends the loop all the same: senders waiting now or later get
    // false instead of waiting for good (the key reader is destroyed while it unwinds).
    struct EndOnThrow {
      Program& program;
      int before = std::uncaught_exceptions();
      ~EndOnThrow() {
        if (std::uncaught_exceptions() > before) (void)program.finish();
      }
    } endOnThrow{*this};
    if (!start(m_model.Init())) return finish();
    render();
    while (true) {
      std::optional<Msg> msg = take();
      if (!msg) break;
      Cmd<Msg> cmd = m_model.Update(std::move(*msg));
      reapFinishedTasks();
      if (!start(std::move(cmd))) break;
      render();
    }
    return finish();
  }

  // Ends the loop as the Quit command does; Run returns Ok.
  void Quit() {
    std::lock_guard lock(m_mu);
    m_quit = true;
    m_cv.notify_all();
  }

  // Ends the loop; Run returns the error "program was killed".
  void Kill() {
    std::lock_guard lock(m_mu);
    m_killed = true;
    m_cv.notify_all();
  }

  // Senders whose messages wait to be taken.
  size_t WaitingSenders() const {
    std::lock_guard lock(m_mu);
    return m_queue.size();
  }

  // True once the loop has ended; later sends return false at once.
  bool Ended() const {
    std::lock_guard lock(m_mu);
    return m_ended;
  }

 private:
  struct Pending {
    Msg msg;
    bool taken = false;
  };
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The next message, or none when the loop must end.
  std::optional<Msg> take() {
    std::unique_lock lock(m_mu);
    m_cv.wait(lock, [&] { return m_quit || m_killed || !m_queue.empty(); });
    if (m_quit || m_killed) return std::nullopt;
    Pending* pending = m_queue.front();
    m_queue.pop_front();
    std::optional<Msg> msg(std::move(pending->msg));
    pending->taken = true;
    m_cv.notify_all();
    return msg;
  }

  // Starts the command; false when it asks the loop to quit.
  bool start(Cmd<Msg> cmd) {
    if (cmd.IsQuit()) {
      Quit();
      return false;
    }
    if (auto* list = std::get_if<std::vector<Cmd<Msg>>>(&cmd.m_kind)) {
      bool go = true;
      for (auto& child : *list) go = start(std::move(child)) && go;
      return go;
    }
    if (auto* task = std::get_if<typename Cmd<Msg>::Task>(&cmd.m_kind)) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::jthread thread([this, fn = std::move(*task), done](std::stop_token st) {
        std::optional<Msg> result = fn(st);
        if (result && !st.stop_requested()) Send(std::move(*result));
        done->store(true);
      });
      std::lock_guard lock(m_tasksMu);
      m_tasks.push_back(Running{std::move(thread), std::move(done)});
    }
    return true;
  }

  void render() {
    if (m_options.render) m_options.render(m_model.View());
  }

  // Joins tasks that have finished, so a long-lived loop with timers does not pile up threads.
  void reapFinishedTasks() {
    std::lock_guard lock(m_tasksMu);
    m_tasks.remove_if([](const Running& r) { return r.done->load(); });
  }

  Status finish() {
    bool killed;
    {
      std::lock_guard lock(m_mu);
      m_ended = true;
      m_queue.clear();  // their senders see taken == false and return
      killed = m_killed && !m_quit;
      m_cv.notify_all();
    }
    std::lock_guard lock(m_tasksMu);
    for (auto& task : m_tasks) task.thread.request_stop();
    if (killed) return Fail("program was killed");
    return Ok();
  }

  Model<Msg>& m_model;
  Options m_options;

  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Pending*> m_queue;
  bool m_quit = false;
  bool m_killed = false;
  bool m_ended = false;

  std::mutex m_tasksMu;
  std::list<Running> m_tasks;
};

}  // namespace quorlane::ui
