// The sharing service's page commands in the dispatcher: the readers list and taking lines off it.
#pragma once

#include "app/commands/commands.h"

namespace brennoak::app::commands {

runtime::Task<Answer> readers(shell::App& app, const Args& args);
runtime::Task<Answer> remove_readers(shell::App& app, const Args& args);

}  // namespace brennoak::app::commands
