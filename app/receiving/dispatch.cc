/*
 * Routes a named command to the receiving function that answers it. A static table maps the name
 * to a reader, which unpacks the arguments and returns either the command's task or an error text.
 * On an error text the handler rejects the request at once; otherwise it spawns `answer`, which
 * awaits the task and then resolves or rejects. A name that is not in the table goes to the inner
 * handler.
 */
#include "app/receiving/dispatch.h"

#include <map>

#include "app/commands/args.h"
#include "app/receiving/commands.h"
#include "app/receiving/preview.h"

namespace brennoak::app::receiving {

namespace {

using commands::Args;
using Started = std::expected<runtime::Task<Answer>, std::string>;
using Reader = Started (*)(shell::App&, const Args&);

Started received_cmd(shell::App& app, const Args&) { return received(app); }
Started receiver_name_cmd(shell::App& app, const Args&) { return receiver_name(app); }

Started set_receiver_name_cmd(shell::App& app, const Args& args) {
  auto name = args.string("name");
  if (!name) return std::unexpected(name.error());
  return set_receiver_name(app, *name);
}

// The command is a template argument, so each instantiation is a plain function whose address fits
// `Reader`.
template <runtime::Task<Answer> (*F)(shell::App&, std::string)>
Started by_id(shell::App& app, const Args& args) {
  auto id = args.string("vorleId");
  if (!id) return std::unexpected(id.error());
  return F(app, *id);
}

Started received_contents_cmd(shell::App& app, const Args& args) {
  auto id = args.string("vorleId");
  if (!id) return std::unexpected(id.error());
  auto folder = args.string_or_null("folder");
  if (!folder) return std::unexpected(folder.error());
  return received_contents(app, *id, *folder);
}

Started choose_what_to_get_cmd(shell::App& app, const Args& args) {
  auto id = args.string("vorleId");
  if (!id) return std::unexpected(id.error());
  auto left_out = args.strings("leftOut");
  if (!left_out) return std::unexpected(left_out.error());
  return choose_what_to_get(app, *id, *left_out);
}

// Arguments are read in this order and the first bad one ends the reader, so its error is the one
// told and the command does not start.
Started add_received_cmd(shell::App& app, const Args& args) {
  auto text = args.string("text");
  if (!text) return std::unexpected(text.error());
  auto folder = args.string("folder");
  if (!folder) return std::unexpected(folder.error());
  auto name = args.string("name");
  if (!name) return std::unexpected(name.error());
  auto left_out = args.strings("leftOut");
  if (!left_out) return std::unexpected(left_out.error());
  return add_received(app, *text, *folder, *name, *left_out);
}

Started preview_link_cmd(shell::App& app, const Args& args) {
  auto text = args.string("text");
  if (!text) return std::unexpected(text.error());
  // Two layers: the outer check fails on a bad argument, while a null one passes it and reaches
  // the command as an empty value.
  auto parent = args.string_or_null("parent");
  if (!parent) return std::unexpected(parent.error());
  return preview_link(app, *text, *parent);
}

Started choose_folder_cmd(shell::App& app, const Args&) { return choose_folder(app); }

const std::map<std::string, Reader, std::less<>>& table() {
  static const std::map<std::string, Reader, std::less<>> t = {
      {"received", received_cmd},
      {"add_received", add_received_cmd},
      {"preview_link", preview_link_cmd},
      {"choose_folder", choose_folder_cmd},
      {"open_received_folder", by_id<open_received_folder>},
      {"received_contents", received_contents_cmd},
      {"pause_received", by_id<pause_received>},
      {"resume_received", by_id<resume_received>},
      {"forget_received_vorle", by_id<forget_received_vorle>},
      {"choose_what_to_get", choose_what_to_get_cmd},
      {"receiver_name", receiver_name_cmd},
      {"set_receiver_name", set_receiver_name_cmd},
  };
  return t;
}

// Both parameters are taken by value because this coroutine goes on after the handler that spawned
// it has returned.
runtime::Task<void> answer(runtime::Task<Answer> command, std::shared_ptr<shell::Responder> responder) {
  auto result = co_await std::move(command);
  if (result) {
    // The command's own key order stays as it wrote it.
    responder->resolve(std::move(*result));
  } else {
    responder->reject(std::move(result.error()));
  }
}

}  // namespace

shell::CommandHandler with_receiving_commands(shell::CommandHandler inner) {
  return [inner = std::move(inner)](shell::App& app, shell::Invocation request) {
    const auto& t = table();
    auto it = t.find(request.name);
    if (it == t.end()) {
      // The request is moved away only here, where the handler then returns; the path below still
      // reads its name, arguments and responder.
      inner(app, std::move(request));
      return;
    }
    // `args` and the strings a reader unpacks from it are locals that the spawned task can
    // outlive, so a command's coroutine must own what it takes, as the by-value string of `by_id`
    // does.
    Args args(request.name, request.args);
    auto started = it->second(app, args);
    if (!started) {
      request.responder->reject(std::move(started.error()));
      return;
    }
    app.runtime().spawn(answer(std::move(*started), request.responder));
  };
}

}  // namespace brennoak::app::receiving
