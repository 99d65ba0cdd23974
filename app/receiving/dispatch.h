// The page's receiving commands in front of the window's dispatcher: each name of receiving is
// read with the dispatcher's argument rules and answered by its command's task; every other name
// goes on to the inner handler.
#pragma once

#include "platform/shell/shell.h"

namespace brennoak::app::receiving {

shell::CommandHandler with_receiving_commands(shell::CommandHandler inner);

}  // namespace brennoak::app::receiving
