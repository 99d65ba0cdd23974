#include "platform/shell/gtk_shell.h"

namespace brennoak::shell {

// Requests go through the "brennoak" message handler, each with an id; the answer comes back by
// the path events take (a script calling __BRENNOAK_ANSWER__ with the id and an envelope text),
// so no JavaScriptCore value is made outside the page. The envelope lets a rejection carry the
// plain error text. Ids carry a mark of this page load: an answer meant for a page that was
// reloaded meanwhile is dropped.
const char* bridge_script() {
  return R"JS((function () {
  if (window.__BRENNOAK__) return;
  const listeners = new Map();
  const pending = new Map();
  const load = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let next = 0;
  function invoke(name, args) {
    const id = load + ":" + (++next);
    const message = JSON.stringify({ id: id, name: String(name), args: args === undefined ? {} : args });
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        window.webkit.messageHandlers.brennoak.postMessage(message);
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message !== undefined ? e.message : e));
      }
    });
  }
  Object.defineProperty(window, "__BRENNOAK_ANSWER__", {
    value: function (id, text) {
      const waiting = pending.get(id);
      if (!waiting) return;
      pending.delete(id);
      let envelope;
      try { envelope = JSON.parse(text); } catch (e) { waiting.reject("the answer could not be read"); return; }
      if (Object.prototype.hasOwnProperty.call(envelope, "err")) waiting.reject(envelope.err);
      else waiting.resolve(envelope.ok);
    }
  });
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
