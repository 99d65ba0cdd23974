/*
 * Takes a logind inhibitor lock over the system bus and keeps it as an open file descriptor; the
 * lock lasts until that descriptor is closed. sleep_inhibitor starts an attempt if the slot is
 * empty. The attempt blocks on a detached thread, and its result is posted back to the awaiting
 * task's executor, where the task puts the descriptor in the slot. The slot is thus touched by the
 * task, not by the thread.
 */
#include "app/inhibit/inhibit.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <memory>
#include <thread>

#include "platform/log/log.h"

namespace brennoak::app::inhibit {

namespace {
constexpr const char* kTarget = "brennoak_app::inhibit";

using Attempt = std::expected<int, std::string>;

struct GFree {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using Cancel = std::shared_ptr<GCancellable>;

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Runs one attempt on a thread of its own (a logind that never answers holds only that thread)
// and resumes the awaiting task with its outcome. Cancelling the awaiting task cancels the call.
struct AttemptOp {
  template <class Handler>
  void operator()(Handler handler) const {
    Cancel cancel(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // The callback has its own reference to the cancellable, so it stays valid whichever side
      // ends first.
      slot.assign([cancel](asio::cancellation_type) { g_cancellable_cancel(cancel.get()); });
    }
    // Read before the handler is moved into the thread.
    auto ex = asio::get_associated_executor(handler);
    std::thread([h = std::move(handler), cancel, ex]() mutable {
      Attempt result = take_inhibitor_lock(cancel.get());
      asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable {
        auto s = asio::get_associated_cancellation_slot(h);
        // The call is over, so a later cancellation must not reach it; clearing also drops the
        // callback's reference.
        if (s.is_connected()) s.clear();
        std::move(h)(std::move(result));
      });
    }).detach();
  }
};

runtime::Task<Attempt> attempt() {
  AttemptOp op;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Attempt)>(
      op, asio::use_awaitable);
}

}  // namespace

InhibitorSlot& InhibitorSlot::operator=(InhibitorSlot&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    // The source gives up the number, so the descriptor is closed once.
    o.fd_ = -1;
  }
  return *this;
}

void InhibitorSlot::hold(int fd) {
  reset();
  fd_ = fd;
}

void InhibitorSlot::reset() {
  // 0 is a valid descriptor; a negative number means empty.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<int, std::string> take_inhibitor_lock(GCancellable* cancel) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel, &error);
  if (!address) return std::unexpected(error_text(error));
  // A connection of our own, not GLib's shared one: it is closed again after the call.
  GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  g_free(address);
  if (!raw) return std::unexpected(error_text(error));
  std::unique_ptr<GDBusConnection, GFree> connection(raw);
  g_dbus_connection_set_exit_on_close(raw, FALSE);

  GUnixFDList* fds_raw = nullptr;
  // G_MAXINT means no timeout: while logind is silent, the cancellable is what ends this wait.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      raw, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", kWhat, kWho, kWhy, kMode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &fds_raw, cancel, &error);
  std::unique_ptr<GUnixFDList, GFree> fds(fds_raw);
  Attempt result = std::unexpected(std::string());
  if (!reply) {
    result = std::unexpected(error_text(error));
  } else {
    // The reply holds an index into the descriptor list that came with it, not a descriptor, so it
    // is checked against the list's length before use.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    gint count = 0;
    const gint* list = fds ? g_unix_fd_list_peek_fds(fds.get(), &count) : nullptr;
    if (!list || index < 0 || index >= count) {
      result = std::unexpected(std::string("the reply holds no file descriptor"));
    } else {
      // Close-on-exec matters here: a child process that inherited the descriptor would keep the
      // lock alive after reset. The 3 keeps the copy clear of standard input, output and error.
      int dup = ::fcntl(list[index], F_DUPFD_CLOEXEC, 3);
      if (dup < 0) {
        result = std::unexpected(std::string("cannot duplicate the descriptor: ") +
                                 g_strerror(errno));
      } else {
        result = dup;
      }
    }
  }
  // The list's own copy goes with it; only our duplicate keeps the lock.
  fds.reset();
  g_dbus_connection_close_sync(raw, nullptr, nullptr);
  return result;
}

runtime::Task<void> sleep_inhibitor(InhibitorSlot& slot, bool want) {
  if (!want) {
    slot.reset();
    co_return;
  }
  if (slot.holds()) co_return;
  Attempt got = co_await attempt();
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // The lock may have been granted before the cancellation took hold; nothing else owns this
    // descriptor yet, so it is closed here.
    if (got) ::close(*got);
    co_return;
  }
  if (!got) {
    // The caller is not told of a failure: the slot stays empty, and a later call with want set
    // tries again.
    log::warn(kTarget, kWarning, {log::field("error", got.error())});
    co_return;
  }
  slot.hold(*got);
}

}  // namespace brennoak::app::inhibit
