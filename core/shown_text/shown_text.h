// A name or path from outside made safe to put into a message: control characters and the
// bidirectional embedding, override and isolate marks are written as \u{hex}, so they can
// neither hide text nor reorder it. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace brennoak::core {

std::string shown_text(std::string_view text);

}  // namespace brennoak::core
