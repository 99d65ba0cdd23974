/*
 * Takes a command called by the page, finds it by name in one fixed table and answers its request.
 * A command either answers at once on the calling thread, runs as a task on the runtime and
 * answers when it ends, or is not built yet and is refused after its arguments are read. The
 * functions return an Answer, a JSON value or an error text, which answer turns into resolve or
 * reject. The choice commands keep nothing between calls, while the preview commands read the
 * current preview held by Receivers.
 */
#include "app/commands/commands.h"
#include "app/commands/sharing_commands.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

#include "app/commands/vorle_commands.h"
#include "app/problems/problems.h"
#include "app/receiving/holder.h"
#include "app/receiving/preview.h"
#include "app/seams/seams.h"
#include "app/state/state.h"
#include "core/disk/saturating.h"
#include "core/download/folder/folder.h"
#include "core/download/left_out/left_out.h"
#include "core/download/round/events.h"
#include "core/download/round/landing.h"
#include "core/ticket/ticket.h"
#include "platform/log/log.h"

namespace brennoak::app::commands {

namespace {

constexpr const char* kTarget = "brennoak_app::commands";

using AtOnce = Answer (*)(shell::App&, const Args&);
using TaskCommand = runtime::Task<Answer> (*)(shell::App&, const Args&);

// Arguments of a command not in this build, read as the table gives them.
enum class Kind { String, Strings, Boolean, StringOrNull };
struct Key {
  const char* name;
  Kind kind;
};

// Which of at_once and task is set decides how the command runs. With neither set, the dispatcher
// reads not_built_keys and refuses the command.
struct Command {
  AtOnce at_once = nullptr;
  TaskCommand task = nullptr;
  std::vector<Key> not_built_keys;  // a command of the sharing service or receiving
  bool not_built = false;
};

void answer(shell::Invocation& request, Answer result) {
  if (result) {
    request.responder->resolve(std::move(*result));
  } else {
    request.responder->reject(std::move(result.error()));
  }
}

// ---- at-once commands

Answer quit(shell::App& app, const Args&) {
  // Set before the exit is requested, so code run by that request already sees it.
  quit_confirmed().store(true, std::memory_order_seq_cst);
  app.request_exit(0);
  return Json(nullptr);
}

Answer app_problem(shell::App& app, const Args& args) {
  auto problems = app.try_state<problems::Problems>();
  if (!problems) return std::unexpected(args.missing_state("problems"));
  // No id, std::nullopt, stands for the app's own problem rather than a vorle's.
  return Json(problems::problem_json(problems::problem_for(*problems, std::nullopt)));
}

Answer dismiss_app_problem(shell::App& app, const Args& args) {
  // show_problem gets only the app, so the state is looked for here to give a missing one the
  // usual argument error.
  if (!app.try_state<problems::Problems>()) return std::unexpected(args.missing_state("problems"));
  problems::show_problem(app, std::nullopt, problems::VorleProblem::cleared());
  return Json(nullptr);
}

// The length of a Unicode White_Space character at `at`, 0 for none.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  // The caller must pass an `at` inside the text; later bytes are read only after a length check.
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = u(at);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  // U+0085 and U+00A0 are the two-byte cases, c2 85 and c2 a0.
  if (c == 0xc2 && at + 1 < s.size() && (u(at + 1) == 0x85 || u(at + 1) == 0xa0)) return 2;
  // The characters left to test take three bytes, so a shorter rest cannot hold one.
  if (at + 2 >= s.size()) return 0;
  // Puts the code point together from three bytes: e2 80 83 gives 0x2000 + 0 + 3 = U+2003, inside
  // the range below. The value means something only if the lead byte is e0 to ef, which the next
  // test makes sure of.
  unsigned cp = ((c & 0x0f) << 12) | ((u(at + 1) & 0x3f) << 6) | (u(at + 2) & 0x3f);
  if ((c & 0xf0) != 0xe0) return 0;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
      cp == 0x202f || cp == 0x205f || cp == 0x3000) {
    return 3;
  }
  return 0;
}

// Trims whole characters from both ends and returns a view into `s`, which must outlive the
// result.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one character and test it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    // With "abc" followed by U+3000 (e3 80 80), end is 6 and start steps back from 5 to 3; the
    // length 3 reaches end exactly, so end becomes 3. In "x", a space and a stray 80 byte, start
    // lands on the space, but 1 + 1 is not 3, so nothing is cut.
    auto n = white_space_at(s, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Longer than any link; a text this long is not read at all.
constexpr std::size_t kClipboardLinkLimit = 64 * 1024;

// Answers null whenever there is no usable link, a failed clipboard read included, so the page
// gets no error from this command.
Answer link_on_clipboard(shell::App& app, const Args&) {
  auto text = app.read_clipboard_text();
  if (!text || !*text) return Json(nullptr);
  if ((*text)->size() > kClipboardLinkLimit) return Json(nullptr);
  auto trimmed = trim_white_space(**text);
  if (!core::parse_ticket(trimmed)) return Json(nullptr);
  // The trimmed text itself is the answer; parsing only tests it. It is copied because the view
  // leads into the local text.
  return Json(std::string(trimmed));
}

// Does no sorting of its own: the order is the one in which LeftOutSet is walked.
Json sorted_names(const core::LeftOutSet& set) {
  Json out = Json::array();
  for (const auto& name : set) out.push_back(name);
  return out;
}

// The page holds the choice: it sends its whole left-out list with one tick and gets the new list
// back.
Answer choice_tick(shell::App&, const Args& args) {
  auto left_out = args.strings("leftOut");
  if (!left_out) return std::unexpected(left_out.error());
  auto path = args.string("path");
  if (!path) return std::unexpected(path.error());
  auto on = args.boolean("on");
  if (!on) return std::unexpected(on.error());
  // A top-level entry has no siblings: the page may send an empty list, null or nothing.
  auto siblings = args.strings_or_empty("siblings");
  if (!siblings) return std::unexpected(siblings.error());
  auto set = core::left_out_from_names(*left_out);
  core::tick_left_out(set, *path, *on, *siblings);
  return sorted_names(set);
}

// Gives one word per path, in the order of the paths, repeated ones included, because the page can
// match them only by position.
Answer choice_ticks(shell::App&, const Args& args) {
  auto left_out = args.strings("leftOut");
  if (!left_out) return std::unexpected(left_out.error());
  auto paths = args.strings("paths");
  if (!paths) return std::unexpected(paths.error());
  auto set = core::left_out_from_names(*left_out);
  Json out = Json::array();
  for (const auto& path : *paths) {
    switch (core::tick_left_out_many(set, path)) {
      case core::TickState::On: out.push_back("on"); break;
      case core::TickState::Off: out.push_back("off"); break;
      case core::TickState::Part: out.push_back("part"); break;
    }
  }
  return out;
}

constexpr const char* kLookAgain = "Look at the sharing link again.";

using core::disk::sat_add;

Answer preview_inside(shell::App& app, const Args& args) {
  auto folder = args.string("folder");
  if (!folder) return std::unexpected(folder.error());
  auto receivers = app.try_state<receiving::Receivers>();
  if (!receivers) return std::unexpected(args.missing_state("receivers"));
  auto current = receiving::current_preview(*receivers);
  // The rows need both the manifest and the sizes, so a preview still without either is answered
  // like no preview at all.
  if (!current || !current->manifest || !current->needs) {
    return std::unexpected(std::string(kLookAgain));
  }
  Json out = Json::array();
  for (const auto& e : core::download::top_level_entries(*current->manifest, *folder, current->needs.get())) {
    out.push_back(receiving::preview_entry_row(e));
  }
  return out;
}

Answer preview_needs(shell::App& app, const Args& args) {
  auto left_out = args.strings("leftOut");
  if (!left_out) return std::unexpected(left_out.error());
  auto receivers = app.try_state<receiving::Receivers>();
  if (!receivers) return std::unexpected(args.missing_state("receivers"));
  auto current = receiving::current_preview(*receivers);
  if (!current || !current->needs) return std::unexpected(std::string(kLookAgain));
  // Unlike left_out_from_names in the tick commands, this can refuse the list.
  auto set = core::parse_left_out(*left_out);
  if (!set) return std::unexpected(std::string("That choice cannot be used. Choose again."));
  const auto& needs = *current->needs;
  std::uint64_t total = 0;
  for (const auto& [name, bytes] : needs) {
    // A folder's size already holds what is inside it, so only top-level names are added. With a =
    // 10, a/x = 4 and b = 5 the total is 15, and leaving out a/x gives 15 - 4 = 11.
    if (name.find('/') == std::string::npos) total = sat_add(total, bytes);
  }
  // The set is in normal form, so a folder and a name inside it are never both counted.
  std::uint64_t left = 0;
  for (const auto& name : *set) {
    auto it = needs.find(name);
    // A name without a size in this preview takes nothing off.
    if (it != needs.end()) left = sat_add(left, it->second);
  }
  // Unsigned subtraction would wrap to a huge number if more were left out than the total, so that
  // case gives 0.
  const std::uint64_t bytes = left > total ? 0 : total - left;
  // It fits only where the download's own room claim would be held: files in whole blocks and
  // landing's peak included.
  std::uint64_t landing = 0;
  // Without these details landing stays 0 and the claim rests on the bytes alone.
  if (current->manifest && current->landing && current->landing->cipher) {
    const auto& entries = current->manifest->entries;
    // A copy, because the marks below belong to this one question and must not reach the shared
    // preview.
    auto states = current->landing->states;
    // States and entries are paired by index; the smaller length keeps both in range if they
    // differ.
    for (std::size_t i = 0; i < std::min(states.size(), entries.size()); ++i) {
      if (core::is_left_out(*set, entries[i].path)) states[i].kind = core::download::PlaceState::LeftOut;
    }
    landing = core::download::landing_room(entries, states, *current->landing->cipher, current->landing->block);
  }
  return Json(core::download::event::room_claim({bytes, landing}));
}

constexpr const char* kLocalNetworkPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork";

Answer open_local_network_settings(shell::App& app, const Args&) {
  auto opened = app.open_url(kLocalNetworkPane);
  if (opened) return Json(nullptr);
  // The system's error text goes to the log, while the page gets steps the user can follow by
  // hand.
  log::warn(kTarget, "System Settings could not be opened",
            {log::field("error", opened.error().text)});
  return std::unexpected(std::string(
      "System Settings could not be opened: open it, then Privacy & Security, then Local "
      "Network."));
}

// ---- the table

const std::map<std::string, Command, std::less<>>& table() {
  using K = Kind;
  // The order of the keys matters: read_keys stops at the first fault, so it decides which error
  // the page sees.
  auto nb = [](std::vector<Key> keys) {
    Command c;
    c.not_built = true;
    c.not_built_keys = std::move(keys);
    return c;
  };
  auto at = [](AtOnce f) {
    Command c;
    c.at_once = f;
    return c;
  };
  auto task = [](TaskCommand f) {
    Command c;
    c.task = f;
    return c;
  };
  // Built on the first call and never changed afterwards, so look-ups from several threads need no
  // lock and a reference to an entry stays valid.
  static const std::map<std::string, Command, std::less<>> commands = {
      {"app_state", task(app_state)},
      {"plug_in", task(plug_in)},
      {"new_vorle", task(new_vorle)},
      {"choose_for_vorle", task(choose_for_vorle)},
      {"vorles", task(vorles)},
      {"vorle", task(vorle)},
      {"rename", task(rename)},
      {"add_paths", task(add_paths)},
      {"link_paths", task(link_paths)},
      {"remove_entry", task(remove_entry)},
      {"share_view", task(share_view)},
      {"open_share", task(open_share)},
      {"copy_link", task(copy_link)},
      {"send_by_email", task(send_by_email)},
      {"copy_qr_image", task(copy_qr_image)},
      {"new_link", task(new_link)},
      {"confirm_view", task(confirm_view)},
      {"open_dialog", task(open_dialog)},
      {"stop_sharing", task(stop_sharing)},
      {"start_sharing_again", task(start_sharing_again)},
      {"remove", task(remove)},
      {"mount", at(mount)},
      {"eject", task(eject)},
      {"open_in_file_manager", task(open_in_file_manager)},
      {"move_keys", task(move_keys)},
      {"local_network_explained", task(local_network_explained)},
      {"open_local_network_settings", at(open_local_network_settings)},
      {"choice_tick", at(choice_tick)},
      {"choice_ticks", at(choice_ticks)},
      {"preview_inside", at(preview_inside)},
      {"preview_needs", at(preview_needs)},
      {"quit", at(quit)},
      {"app_problem", at(app_problem)},
      {"dismiss_app_problem", at(dismiss_app_problem)},
      {"link_on_clipboard", at(link_on_clipboard)},
      {"readers", task(readers)},
      {"remove_readers", task(remove_readers)},
      {"received", nb({})},
      {"received_contents", nb({{"vorleId", K::String}, {"folder", K::StringOrNull}})},
      {"preview_link", nb({{"text", K::String}, {"parent", K::StringOrNull}})},
      {"choose_folder", nb({})},
      {"add_received", nb({{"text", K::String},
                           {"folder", K::String},
                           {"name", K::String},
                           {"leftOut", K::Strings}})},
      {"pause_received", nb({{"vorleId", K::String}})},
      {"resume_received", nb({{"vorleId", K::String}})},
      {"forget_received_vorle", nb({{"vorleId", K::String}})},
      {"open_received_folder", nb({{"vorleId", K::String}})},
      {"choose_what_to_get", nb({{"vorleId", K::String}, {"leftOut", K::Strings}})},
      {"receiver_name", nb({})},
      {"set_receiver_name", nb({{"name", K::String}})},
  };
  return commands;
}

// Throws the values away and keeps only the first error. For add_received with a number as name
// and no leftOut, text and folder pass and the answer is the type error for name.
std::expected<void, std::string> read_keys(const Args& args, const std::vector<Key>& keys) {
  for (const auto& key : keys) {
    std::expected<void, std::string> r;
    switch (key.kind) {
      case Kind::String:
        if (auto v = args.string(key.name); !v) return std::unexpected(v.error());
        break;
      case Kind::Strings:
        if (auto v = args.strings(key.name); !v) return std::unexpected(v.error());
        break;
      case Kind::Boolean:
        if (auto v = args.boolean(key.name); !v) return std::unexpected(v.error());
        break;
      case Kind::StringOrNull:
        if (auto v = args.string_or_null(key.name); !v) return std::unexpected(v.error());
        break;
    }
  }
  return {};
}

// Takes the request by value so that it lives in the coroutine's frame: args refers to
// request.args, and the command may use args after it has been suspended. A reference here would
// dangle once the dispatcher returns.
runtime::Task<void> run_task(shell::App& app, shell::Invocation request, TaskCommand command) {
  Args args(request.name, request.args);
  auto running = command(app, args);
  auto result = co_await std::move(running);
  answer(request, std::move(result));
}

}  // namespace

std::string not_built(std::string_view command) {
  return "the command " + std::string(command) + " is not part of this build yet";
}

runtime::Task<void> refresh_tray(shell::App& app) {
  auto& services = app.state<Services>();
  auto refresh = services.refresh_tray(app);
  co_await std::move(refresh);
}

// False means the name is unknown and the request is untouched, so the caller still has to answer
// it. After true the request is answered or has been moved into a task, and the caller must not
// use it.
bool invoke_dispatcher(shell::App& app, shell::Invocation& request) {
  const auto& commands = table();
  auto it = commands.find(request.name);
  if (it == commands.end()) return false;
  const Command& command = it->second;
  if (command.at_once) {
    Args args(request.name, request.args);
    // Runs on the caller's thread, which waits until the command is done.
    answer(request, command.at_once(app, args));
  } else if (command.task) {
    // The task keeps a reference to app, which must outlive it.
    app.runtime().spawn(run_task(app, std::move(request), command.task));
  } else {
    Args args(request.name, request.args);
    auto read = read_keys(args, command.not_built_keys);
    // Both outcomes are errors: a bad argument is named first, and only well-formed arguments get
    // the not-built text.
    answer(request, read ? Answer(std::unexpected(not_built(request.name)))
                         : Answer(std::unexpected(read.error())));
  }
  return true;
}

shell::CommandHandler dispatcher_handler() {
  return [](shell::App& app, shell::Invocation request) {
    // The request was not moved in this case, so its name and responder can still be used.
    if (!invoke_dispatcher(app, request)) {
      request.responder->reject(shell::command_not_found(request.name));
    }
  };
}

}  // namespace brennoak::app::commands
