/*
 * Passes the two reader commands on to the serving code: each reads its arguments, checks that the
 * application state is there, packs the arguments into a Json object and awaits the task that
 * serving returns.
 */
#include "app/commands/sharing_commands.h"

#include "app/serving/serving.h"
#include "app/state/state.h"

namespace brennoak::app::commands {

runtime::Task<Answer> readers(shell::App& app, const Args& args) {
  auto vorle = args.string("vorleId");
  if (!vorle) co_return std::unexpected(vorle.error());
  if (!app.try_state<state::AppState>()) co_return std::unexpected(args.missing_state("state"));
  // Kept in this coroutine's frame, so it lives until the awaited task has ended.
  Json given{{"vorleId", *vorle}};
  auto listing = serving::readers_command(app, given);
  co_return co_await std::move(listing);
}

runtime::Task<Answer> remove_readers(shell::App& app, const Args& args) {
  auto vorle = args.string("vorleId");
  if (!vorle) co_return std::unexpected(vorle.error());
  auto reader = args.string_or_null("reader");
  if (!reader) co_return std::unexpected(reader.error());
  if (!app.try_state<state::AppState>()) co_return std::unexpected(args.missing_state("state"));
  Json given{{"vorleId", *vorle}, {"reader", nullptr}};
  // The reader key is present either way, as null when none was named.
  if (*reader) given["reader"] = **reader;
  auto removing = serving::remove_readers_command(app, given);
  co_return co_await std::move(removing);
}

}  // namespace brennoak::app::commands
