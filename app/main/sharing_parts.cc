/*
 * Fills the sharing services and the tray's start. The forgetting of received items is adapted
 * here: a failure of the whole run becomes one AppError, while failures of single items come back
 * as a list of names and errors.
 */
#include "app/main/sharing_parts.h"

#include "app/sharing/start_sharing.h"
#include "app/tray/shell_ports.h"
#include "core/received/received.h"

namespace brennoak::app {

namespace {

sharing::ForgettingFn forgets_of_received() {
  return [](core::store::StateStore& store, core::SecretStore& secrets,
            const std::filesystem::path& folder) -> std::expected<sharing::WaitingFailures, AppError> {
    auto r = core::received::finish_forgetting(store, secrets, folder);
    if (!r) return std::unexpected(AppError::from(r.error()));
    sharing::WaitingFailures out;
    // One failed item does not make the result an error; an empty list means that nothing was left
    // over.
    for (auto& f : *r) out.emplace_back(f.name, AppError::from(f.error));
    return out;
  };
}

}  // namespace

void fill_sharing_parts(Services& services) {
  sharing::fill_sharing_services(services, forgets_of_received());
  services.start_tray_service = tray::tray_setup_part();
}

}  // namespace brennoak::app
