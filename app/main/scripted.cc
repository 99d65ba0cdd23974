/*
 * Wraps a command handler so that a JSON script can answer in its place. Each invocation is first
 * matched against the control commands, then looked up in the script; a command without an answer
 * goes on to the inner handler. One Script, shared by the handler and the threads it starts, keeps
 * the answers, the record of calls and the responders being held. Its mutex guards the lookup and
 * the record, and is released before a scripted answer or event goes out.
 */
#include "app/main/scripted.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace brennoak::app {

namespace {

using Clock = std::chrono::steady_clock;

// Neither method takes the lock: callers hold mu once the script is shared between threads.
struct Script {
  std::mutex mu;
  nlohmann::json answers = nlohmann::json::object();
  std::map<std::string, std::size_t> used;  // answers taken per command
  nlohmann::json calls = nlohmann::json::array();
  Clock::time_point start = Clock::now();
  // Responders waiting for test_release, by tag, each with the answer it will get. A multimap,
  // since several calls may wait under one tag.
  std::multimap<std::string, std::pair<std::shared_ptr<shell::Responder>, nlohmann::json>> held;

  void reset(nlohmann::json script) {
    // Anything but an object with "answers" gives an empty script, so every command but the
    // control ones then goes to the inner handler.
    answers = script.is_object() && script.contains("answers") ? script["answers"]
                                                                : nlohmann::json::object();
    used.clear();
    calls = nlohmann::json::array();
    held.clear();
    start = Clock::now();
  }
  void record(const std::string& name, const nlohmann::json& args) {
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    calls.push_back({{"name", name}, {"args", args}, {"t_ms", ms}});
  }
};

// Without a delay, f runs on the caller's thread before this returns; otherwise it runs on a
// detached thread.
void later(std::chrono::milliseconds delay, std::function<void()> f) {
  if (delay.count() <= 0) {
    f();
    return;
  }
  std::thread([delay, f = std::move(f)] {
    std::this_thread::sleep_for(delay);
    f();
  }).detach();
}

// Sends the events in order from one detached thread. The script and the events are copied into
// it, because the caller returns at once.
void emit_all(shell::App& app, std::shared_ptr<Script> script, const nlohmann::json& events,
              long every_ms) {
  if (!events.is_array() || events.empty()) return;
  shell::App* target = &app;
  std::thread([target, script, events, every_ms] {
    auto t0 = Clock::now();
    long at = 0;
    for (auto& e : events) {
      // Times add up from t0: with every_ms 10 and delays of 100 and 50, the events are due at 100
      // and 160 ms. Sleeping until a fixed point keeps the time spent emitting from pushing later
      // events back.
      at += e.value("delay_ms", 0L);
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(at));
      std::string name = e.value("event", "");
      {
        std::lock_guard lock(script->mu);
        script->record("emit:" + name, e.value("payload", nlohmann::json()));
      }
      target->emit(name, e.value("payload", nlohmann::json()));
      at += every_ms;
    }
  }).detach();
}

void answer(shell::App& app, std::shared_ptr<Script> script,
            std::shared_ptr<shell::Responder> responder, const nlohmann::json& a) {
  auto give = [&app, script, responder, a] {
    if (a.contains("err")) {
      // A text is passed on as it is; any other JSON value is rejected with its serialized form.
      responder->reject(a["err"].is_string() ? a["err"].get<std::string>() : a["err"].dump());
    } else {
      responder->resolve(a.value("ok", nlohmann::json()));
    }
    // Comes after the response, so the page's events follow the answer they belong to.
    emit_all(app, script, a.value("emit", nlohmann::json::array()), 0);
  };
  later(std::chrono::milliseconds(a.value("delay_ms", 0L)), give);
}

}  // namespace

shell::CommandHandler scripted_handler(shell::CommandHandler inner) {
  auto script = std::make_shared<Script>();
  if (const char* file = std::getenv("BRENNOAK_TEST_SCRIPT"); file && *file) {
    std::ifstream in(file);
    // Parsing with exceptions off turns a missing or malformed file into a discarded value, which
    // reset treats as an empty script.
    script->reset(nlohmann::json::parse(in, nullptr, false));
  }
  return [inner, script](shell::App& app, shell::Invocation inv) {
    if (inv.name == "test_script") {
      std::lock_guard lock(script->mu);
      script->reset(inv.args.value("script", nlohmann::json::object()));
      inv.responder->resolve(nullptr);
      return;
    }
    if (inv.name == "test_calls") {
      std::lock_guard lock(script->mu);
      inv.responder->resolve(script->calls);
      return;
    }
    if (inv.name == "test_emit") {
      inv.responder->resolve(nullptr);
      emit_all(app, script, inv.args.value("events", nlohmann::json::array()),
               inv.args.value("every_ms", 0L));
      return;
    }
    if (inv.name == "test_release") {
      // The held answers are taken out under the lock and given after it, so a response never runs
      // with the lock held.
      std::vector<std::pair<std::shared_ptr<shell::Responder>, nlohmann::json>> out;
      {
        std::lock_guard lock(script->mu);
        auto range = script->held.equal_range(inv.args.value("tag", ""));
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
        script->held.erase(range.first, range.second);
      }
      for (auto& [r, a] : out) answer(app, script, r, a);
      inv.responder->resolve(static_cast<int>(out.size()));
      return;
    }
    nlohmann::json a;
    {
      std::lock_guard lock(script->mu);
      if (!script->answers.contains(inv.name)) {
        a = nullptr;
      } else {
        script->record(inv.name, inv.args);
        const auto& list = script->answers[inv.name];
        if (list.is_array()) {
          if (list.empty()) {
            a = nlohmann::json::object();
          } else {
            std::size_t& n = script->used[inv.name];
            // Clamps to the last answer: a list of two gives entries 0, 1, 1 and so on, while the
            // count keeps rising.
            a = list[std::min(n, list.size() - 1)];
            ++n;
          }
        } else {
          a = list;
        }
        if (a.contains("hold")) {
          script->held.emplace(a["hold"].get<std::string>(),
                               std::make_pair(inv.responder, a));
          // Marks only this local copy, after the pair was stored. The stored answer lacks the
          // mark, and the check below returns without responding.
          a["held"] = true;
        }
      }
    }
    if (a.is_null()) {
      inner(app, std::move(inv));
      return;
    }
    if (a.contains("held")) return;
    answer(app, script, inv.responder, a);
  };
}

}  // namespace brennoak::app
