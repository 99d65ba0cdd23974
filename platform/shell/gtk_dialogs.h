// The shell's message and question dialogs (the page's alert and confirm). Main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace brennoak::shell {

// Shows a modeless dialog over parent (none: on its own) and answers the responder once: true
// for OK, false for any other response, and false too when the dialog goes without one (its
// parent window was closed first). Answers the dialog it made.
GtkWidget* show_message_dialog(GtkWindow* parent, const std::string& title,
                               const std::string& message, bool ask,
                               std::shared_ptr<Responder> responder);

}  // namespace brennoak::shell
