#include "platform/shell/gtk_shell.h"

namespace brennoak::shell {

// Requests go through the "brennoak" message handler with a reply; the answer is an envelope
// so a rejection carries the plain error text (WebKit's own error replies arrive as Error).
const char* bridge_script() {
  return R"JS((function () {
  if (window.__BRENNOAK__) return;
  const listeners = new Map();
  function invoke(name, args) {
    const message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    return window.webkit.messageHandlers.brennoak.postMessage(message).then(function (reply) {
      const envelope = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(envelope, "err")) throw envelope.err;
      return envelope.ok;
    }, function (e) {
      throw String(e && e.message !== undefined ? e.message : e);
    });
  }
  function listen(name, handler) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = function (payload) { handler({ event: name, payload: payload }); };
    listeners.get(name).add(entry);
    return function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  }
  Object.defineProperty(window, "__BRENNOAK_DISPATCH__", {
    value: function (name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try { entry(payload); } catch (e) { console.error(e); }
      }
    }
  });
  Object.defineProperty(window, "__BRENNOAK__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      closeWindow: function () { return invoke("plugin:window|close", {}); },
      // enter, over, drop (with absolute paths) and leave
      onDragDrop: function (handler) {
        return listen("plugin:drag-drop", function (e) { handler(e.payload); });
      }
    })
  });

  // Opener: links meant for another window open in the desktop's default handler.
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    let node = e.target;
    while (node && !(node instanceof HTMLAnchorElement)) node = node.parentElement;
    if (!node || !node.href) return;
    if (node.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    let scheme;
    try { scheme = new URL(node.href).protocol; } catch (_) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(scheme) < 0) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: node.href });
  });

  // Dialogs: native alert and an asynchronous native confirm.
  window.alert = function (text) {
    invoke("plugin:dialog|message", { message: String(text) });
  };
  window.confirm = function (text) {
    return invoke("plugin:dialog|ask", { message: String(text) });
  };
})();
)JS";
}

}  // namespace brennoak::shell
