// Test-hooks build only: a command handler that answers the page from a JSON script, records
// every scripted call with its time and emits events on request, for page states that are hard to make
// real (a download in progress, readers, a copy that takes a while, failures).
//
// The script: {"answers": {"<command>": <answer> or [<answer>, ...]}}. A list is used in order
// and its last answer stays. An answer is {"ok": value} or {"err": "text"}, optionally with
// "delay_ms", "hold" (a tag: answered only on test_release) and "emit" (events sent after the
// answer: [{"event", "payload", "delay_ms"}]). Commands the script does not name go to the
// real handler. Read from BRENNOAK_TEST_SCRIPT (a file) at start; replaced by test_script.
//
// Its own commands: test_script {script}, test_calls (the calls so far: name, args, t_ms
// since the script was set; emitted events show as "emit:<event>"), test_emit {events, every_ms}
// and test_release {tag}.
#pragma once

#include "platform/shell/shell.h"

namespace brennoak::app {

shell::CommandHandler scripted_handler(shell::CommandHandler inner);

}  // namespace brennoak::app
