// The window page: every view of every window, built by hand from the DOM. Names and texts from
// the backend only ever become text nodes; the one picture taken from it (the QR code) is
// checked against its one known form and rebuilt element by element.

// ---- backend ----

export function call(name, args = {}) {
  try {
    return Promise.resolve(window.__BRENNOAK__.invoke(name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function errorText(e) {
  return String(e);
}

// Registers an event handler; answers the function that removes it.
export function listen(name, handler) {
  try {
    const off = window.__BRENNOAK__.listen(name, (e) => handler(e.payload));
    return typeof off === "function" ? off : () => {};
  } catch (_) {
    return () => {};
  }
}

function onDragDrop(handler) {
  try {
    const off = window.__BRENNOAK__.onDragDrop(handler);
    return typeof off === "function" ? off : () => {};
  } catch (_) {
    return () => {};
  }
}

function closeOwnWindow() {
  try {
    window.__BRENNOAK__.closeWindow();
  } catch (_) {
    // nothing else can close it
  }
}

// Numbers requests so only the latest answer counts.
export class Latest {
  constructor() {
    this.n = 0;
  }
  ask(promise, onOk, onErr) {
    const n = ++this.n;
    this.pending = true;
    promise.then(
      (v) => {
        if (n !== this.n) return;
        this.pending = false;
        onOk(v);
      },
      (e) => {
        if (n !== this.n) return;
        this.pending = false;
        if (onErr) onErr(e);
      }
    );
  }
}

// ---- shared texts ----

// Whole numbers of a quotient with halves rounded up (non-negative counts).
function roundDiv(b, unit) {
  return Math.floor((b + unit / 2) / unit);
}

export function sizeText(bytes) {
  const b = Math.max(0, Number(bytes) || 0);
  if (b >= 1e9) {
    if (b % 1e9 === 0) return b / 1e9 + " GB";
    const tenths = roundDiv(b, 1e8);
    return Math.floor(tenths / 10) + "." + (tenths % 10) + " GB";
  }
  if (b >= 1e6 || b === 0) return roundDiv(b, 1e6) + " MB";
  return Math.max(1, roundDiv(b, 1000)) + " KB";
}

export function rateText(perSecond) {
  const r = Math.max(0, Number(perSecond) || 0);
  if (r >= 1e6) {
    const tenths = roundDiv(r, 1e5);
    return Math.floor(tenths / 10) + "." + (tenths % 10) + " MB/s";
  }
  return roundDiv(r, 1000) + " KB/s";
}

export function fileCountText(n) {
  return n === 1 ? "1 file" : n + " files";
}

function sameLocalDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
    a.getDate() === b.getDate();
}

export function clockText(d) {
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}

export function dayText(d) {
  return new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" }).format(d);
}

export function sinceText(ms, now = new Date()) {
  const d = new Date(ms);
  return "since " + (sameLocalDay(d, now) ? clockText(d) : dayText(d));
}

// When a reader's last report came: "at 14:05" today, else "on 3 Mar".
export function whenText(ms, now = new Date()) {
  const d = new Date(ms);
  return sameLocalDay(d, now) ? "at " + clockText(d) : "on " + dayText(d);
}

export function kindWord(kind) {
  switch (kind) {
    case "macos": return "Mac";
    case "windows": return "Windows PC";
    case "linux": return "Linux PC";
    default: return "computer";
  }
}

// Names in a dialog sentence built as one text: quoted and isolated.
export function namesList(names) {
  const q = (n) => "\u201c\u2068" + n + "\u2069\u201d";
  if (!names || names.length === 0) return "";
  if (names.length === 1) return q(names[0]);
  return names.slice(0, -1).map(q).join(", ") + " and " + q(names[names.length - 1]);
}

// Left-out entries grouped by their top folder, as nodes: "a, b, c and 2 more (inside F)".
export function leftOutList(entries) {
  const groups = [];
  const byInside = new Map();
  for (const e of entries) {
    const key = e.inside === null || e.inside === undefined ? null : String(e.inside);
    const k = key === null ? "\u0000top" : "f" + key;
    if (!byInside.has(k)) {
      const g = { inside: key, names: [] };
      byInside.set(k, g);
      groups.push(g);
    }
    byInside.get(k).names.push(String(e.shown));
  }
  const out = [];
  groups.forEach((g, gi) => {
    if (gi > 0) out.push("; ");
    const shown = g.names.slice(0, 3);
    shown.forEach((name, i) => {
      if (i > 0) out.push(i === g.names.length - 1 ? " and " : ", ");
      out.push(iso(name));
    });
    if (g.names.length > 3) out.push(" and " + (g.names.length - 3) + " more");
    if (g.inside !== null) out.push(" (inside ", iso(g.inside), ")");
  });
  return out;
}

// The last non-empty part of a path, split at "/" and "\".
export function pathName(path) {
  const parts = String(path).split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : String(path);
}

// The parts of the path display: before the last separator, and from it on.
export function splitPath(path) {
  const p = String(path);
  const i = Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\"));
  return i < 0 ? ["", p] : [p.slice(0, i), p.slice(i)];
}

// The QR picture, taken only in its one known form: an svg with a white rect of the viewBox
// and one black path of unit squares. Answers the rebuilt element, or null.
const QR_FORM = new RegExp(
  '^<svg xmlns="http://www\\.w3\\.org/2000/svg" viewBox="0 0 ([1-9][0-9]{0,3}) ([1-9][0-9]{0,3})" ' +
  'shape-rendering="crispEdges"><rect width="([1-9][0-9]{0,3})" height="([1-9][0-9]{0,3})" ' +
  'fill="#fff"/><path d="((?:M(?:0|[1-9][0-9]{0,3}) (?:0|[1-9][0-9]{0,3})h1v1h-1z)*)" ' +
  'fill="#000"/></svg>$');

export function qrPicture(text) {
  if (typeof text !== "string") return null;
  const m = QR_FORM.exec(text);
  if (!m || m[1] !== m[2] || m[1] !== m[3] || m[1] !== m[4]) return null;
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 " + m[1] + " " + m[1]);
  svg.setAttribute("shape-rendering", "crispEdges");
  const rect = document.createElementNS(ns, "rect");
  rect.setAttribute("width", m[1]);
  rect.setAttribute("height", m[1]);
  rect.setAttribute("fill", "#fff");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", m[5]);
  path.setAttribute("fill", "#000");
  svg.append(rect, path);
  return svg;
}

// ---- building and updating the DOM ----

// A description of an element: h("tag.class", props, ...children). Children are strings,
// descriptions, arrays of them, or null/false (left out).
export function h(sel, props, ...children) {
  const [tag, ...classes] = sel.split(".");
  const p = props || {};
  if (classes.length) p.class = (p.class ? p.class + " " : "") + classes.join(" ");
  const kids = [];
  const add = (c) => {
    if (c === null || c === undefined || c === false || c === true) return;
    if (Array.isArray(c)) c.forEach(add);
    else if (typeof c === "object") kids.push(c);
    else kids.push(String(c));
  };
  children.forEach(add);
  return { tag, props: p, kids };
}

function iso(text) {
  return h("bdi", null, String(text));
}

const PROPS = new Set(["value", "checked", "indeterminate", "disabled"]);

function setProps(el, old, props) {
  for (const k of Object.keys(old)) {
    if (k in props) continue;
    if (k.startsWith("on")) el.removeEventListener(k.slice(2), handlerOf(el));
    else if (PROPS.has(k)) el[k] = false;
    else if (k !== "key" && k !== "focus" && k !== "node" && k !== "mount") el.removeAttribute(k);
  }
  for (const [k, v] of Object.entries(props)) {
    if (k === "key" || k === "focus" || k === "node" || k === "mount") continue;
    if (k.startsWith("on")) {
      el._on = el._on || {};
      const type = k.slice(2);
      if (!el._on[type]) el.addEventListener(type, handlerOf(el));
      el._on[type] = v;
    } else if (PROPS.has(k)) {
      if (k === "value") {
        if (el.value !== String(v)) el.value = String(v);
      } else if (el[k] !== !!v) {
        el[k] = !!v;
      }
    } else if (v === null || v === undefined || v === false) {
      el.removeAttribute(k);
    } else {
      const s = v === true ? "" : String(v);
      if (el.getAttribute(k) !== s) el.setAttribute(k, s);
    }
  }
}

function handlerOf(el) {
  if (!el._handler) el._handler = (e) => el._on && el._on[e.type] && el._on[e.type](e, el);
  return el._handler;
}

const toFocus = [];

function create(v) {
  if (typeof v === "string") return document.createTextNode(v);
  const svg = v.tag === "svg" || v.tag === "path";
  const el = svg ? document.createElementNS("http://www.w3.org/2000/svg", v.tag)
    : document.createElement(v.tag);
  el._v = v;
  setProps(el, {}, v.props);
  if (v.props.node) {
    // a ready-made node (the checked QR picture) as the only child
    el.append(v.props.node);
  } else {
    for (const k of v.kids) el.appendChild(create(k));
  }
  if (v.props.focus) toFocus.push(el);
  if (v.props.mount) v.props.mount(el);
  return el;
}

function same(node, v) {
  if (typeof v === "string") return node.nodeType === Node.TEXT_NODE;
  return node.nodeType === Node.ELEMENT_NODE && node._v && node._v.tag === v.tag &&
    node._v.props.key === v.props.key && node._v.props.node === v.props.node;
}

function patch(node, v) {
  if (typeof v === "string") {
    if (node.data !== v) node.data = v;
    return;
  }
  setProps(node, node._v.props, v.props);
  node._v = v;
  if (!v.props.node) patchKids(node, v.kids);
  if (v.props.mount) v.props.mount(node);
}

function patchKids(el, kids) {
  for (let i = 0; i < kids.length; i++) {
    const node = el.childNodes[i];
    if (!node) el.appendChild(create(kids[i]));
    else if (same(node, kids[i])) patch(node, kids[i]);
    else el.replaceChild(create(kids[i]), node);
  }
  while (el.childNodes.length > kids.length) el.removeChild(el.lastChild);
}

let root = null;
let rootView = null;
let queued = false;

export function schedule() {
  if (queued) return;
  queued = true;
  queueMicrotask(() => {
    queued = false;
    if (!root || !rootView) return;
    patchKids(root, [rootView.render()]);
    while (toFocus.length) {
      const el = toFocus.shift();
      if (el.isConnected) {
        el.focus();
        if (el.select && el._v && el._v.props.selectall) el.select();
      }
    }
  });
}

// Remembers who opened a menu or question, to give the focus back when it closes.
function opener() {
  return document.activeElement;
}
function giveBack(el) {
  if (el && el.isConnected && typeof el.focus === "function") queueMicrotask(() => el.focus());
}

function errorLine(text) {
  return text ? h("p.error", { role: "alert" }, text) : null;
}

function blank(s) {
  return String(s).trim() === "";
}

function pathDisplay(label, path) {
  const [head, tail] = splitPath(path);
  return h("div.path", { title: String(path) },
    label ? h("span.path-label", null, label + " ") : null,
    h("span.path-head", null, head),
    h("bdi.path-tail", null, tail));
}

// ---- menus ----

// One open menu per window; a click outside it or Escape closes it.
const menus = { close: null };

function openMenu(closeFn) {
  if (menus.close) {
    const c = menus.close;
    menus.close = null;
    c(false);
  }
  menus.close = closeFn;
}

document.addEventListener("click", (e) => {
  if (!menus.close) return;
  const t = e.target;
  if (t instanceof Element && (t.closest(".menu") || t.closest("[data-menu-button]"))) return;
  const c = menus.close;
  menus.close = null;
  c(false);
});

document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape") return;
  if (menus.close) {
    const c = menus.close;
    menus.close = null;
    c(true);
    e.preventDefault();
    return;
  }
  if (escapeHandlers.length) {
    escapeHandlers[escapeHandlers.length - 1]();
    e.preventDefault();
  }
});

const escapeHandlers = [];

// A menu's state: which one is open and who opened it.
class MenuState {
  constructor() {
    this.open = null;
    this.from = null;
  }
  toggle(which, button) {
    if (this.open === which) {
      this.close(true);
      return;
    }
    const from = button || opener();
    openMenu((back) => this.close(back));
    this.from = from;
    this.open = which;
    schedule();
  }
  close(back = true) {
    if (!this.open) return;
    this.open = null;
    menus.close = null;
    if (back) giveBack(this.from);
    schedule();
  }
  // The menu box with its items: [text, action, {danger, disabled}].
  box(which, items, extra) {
    if (this.open !== which) return null;
    return h("div.menu" + (extra ? "." + extra : ""), { role: "menu" },
      items.map(([text, action, o = {}], i) => h("button.menu-item" + (o.danger ? ".danger-text" : ""), {
        type: "button", role: "menuitem", disabled: !!o.disabled, focus: i === 0 && !o.disabled,
        onclick: () => {
          this.close(false);
          action();
        },
      }, text)));
  }
}

// ---- what-to-get tree and saved-as note ----

export class Tree {
  constructor() {
    this.rowsKey = null;
    this.open = new Set();
    this.loaded = new Map();
    this.ticks = null; // {key, states: Map}
    this.ticking = false;
    this.latest = new Latest();
    this.askedKey = null;
    this.none = false;
    this.shown = [];
  }

  // Inputs: rows, loadInside (or null), disabled, known, leftOut, setLeftOut, onFailure.
  render(o) {
    const known = o.known !== false;
    const rows = o.rows || [];
    const key = rows.map((r) => r.name).join("\n");
    if (key !== this.rowsKey) {
      this.rowsKey = key;
      this.open = new Set();
      this.loaded = new Map();
      if (rows.length === 1 && rows[0].is_dir && o.loadInside) this.toggle(rows[0], o);
    }
    const shown = [];
    for (const r of rows) {
      shown.push(r);
      if (this.open.has(r.name)) for (const c of this.loaded.get(r.name) || []) shown.push(c);
    }
    this.shown = shown;
    const names = shown.map((r) => r.name);
    const askKey = names.join("\n") + "\u0000" + o.leftOut.join("\n");
    if (askKey !== this.askedKey) {
      this.askedKey = askKey;
      const paths = names.slice();
      this.latest.ask(call("choice_ticks", { leftOut: o.leftOut.slice(), paths }), (states) => {
        const m = new Map();
        paths.forEach((p, i) => m.set(p, Array.isArray(states) ? states[i] : undefined));
        this.ticks = m;
        schedule();
      }, (e) => o.onFailure(errorText(e)));
    }
    const state = (r) => {
      const s = this.ticks && this.ticks.get(r.name);
      if (s === "on" || s === "off" || s === "part") return s;
      return o.leftOut.includes(r.name) ? "off" : "on";
    };
    const none = known && rows.length > 0 && rows.every((r) => state(r) === "off");
    if (none !== this.none) {
      this.none = none;
      queueMicrotask(schedule);
    }
    const disabled = !!o.disabled;
    return h("ul.tree", { role: "list" }, shown.map((r) => {
      const inner = known && String(r.name).includes("/");
      const st = state(r);
      const arrow = !inner && r.is_dir && o.loadInside && r.on_vorle !== false;
      const isOpen = this.open.has(r.name);
      let right = null;
      if (r.on_vorle === false) right = known ? "not on the vorle now" : null;
      else right = sizeText(r.bytes);
      return h("li.tree-row" + (inner ? ".inner" : ""), { key: "r" + r.name },
        inner ? null : arrow
          ? h("button.arrow", {
            type: "button", disabled, "aria-label": isOpen ? "Hide what is inside" : "Show what is inside",
            "aria-expanded": isOpen ? "true" : "false", onclick: () => this.toggle(r, o),
          }, isOpen ? "\u25be" : "\u25b8")
          : h("span.arrow-space", { "aria-hidden": "true" }),
        h("label.tick", null,
          h("input", {
            type: "checkbox", checked: st === "on", indeterminate: st === "part",
            disabled: disabled || this.ticking,
            onchange: (e, el) => this.tick(r, st, el.checked, o),
          }),
          h("span.tree-name", { title: String(r.shown) }, iso(r.shown), r.is_dir ? "/" : "")),
        right === null ? null : h("span.muted.tree-size", null, right));
    }));
  }

  toggle(r, o) {
    if (this.open.has(r.name)) {
      this.open.delete(r.name);
      schedule();
      return;
    }
    if (!o.loadInside) return;
    if (this.loaded.has(r.name)) {
      this.open.add(r.name);
      schedule();
      return;
    }
    const key = this.rowsKey;
    o.loadInside(r.name).then((entries) => {
      if (key !== this.rowsKey) return;
      this.loaded.set(r.name, Array.isArray(entries) ? entries : []);
      this.open.add(r.name);
      schedule();
    }, (e) => o.onFailure(errorText(e)));
  }

  tick(r, noted, on, o) {
    let siblings = [];
    const name = String(r.name);
    if (name.includes("/")) {
      const top = name.slice(0, name.indexOf("/"));
      siblings = (this.loaded.get(top) || []).map((c) => c.name);
    }
    this.ticking = true;
    schedule();
    call("choice_tick", { leftOut: o.leftOut.slice(), path: name, on, siblings }).then((list) => {
      this.ticking = false;
      o.setLeftOut(Array.isArray(list) ? list : []);
    }, (e) => {
      this.ticking = false;
      // the box shows its noted state again on the next render
      this.ticks = this.ticks || new Map();
      this.ticks.set(name, noted);
      o.onFailure(errorText(e));
      schedule();
    });
  }
}

export class SavedAsNote {
  constructor() {
    this.expanded = false;
  }
  render(list, coming) {
    const lines = list && Array.isArray(list.lines) ? list.lines : [];
    if (lines.length === 0) return null;
    const files = Number(list.files) || 0;
    const more = Number(list.more) || 0;
    const first = files === 1
      ? "1 file " + (coming ? "will have" : "has") + " a slightly different name here than at the sender:"
      : files + " files " + (coming ? "will have" : "have") + " slightly different names here than at the sender:";
    const shown = this.expanded ? lines : lines.slice(0, 10);
    return h("div.saved-as", null,
      h("p", null, first),
      h("ul.saved-as-list", null, shown.map((l) => h("li", null,
        iso(l.path), " is saved as ", iso(l.saved_as),
        l.files > 1 ? h("span.muted", null, " (" + fileCountText(l.files) + ")") : null))),
      this.expanded && more > 0
        ? h("p.muted", null, "\u2026 and " + more + " more " + (more === 1 ? "name" : "names") + " (see the folder).")
        : null,
      lines.length > 10
        ? h("button.link", {
          type: "button", onclick: () => {
            this.expanded = !this.expanded;
            schedule();
          },
        }, this.expanded ? "Show fewer" : "Show all " + (lines.length + more))
        : null);
  }
}

// ---- local-network note ----

class LocalNetworkNote {
  constructor() {
    this.error = "";
  }
  render(who) {
    return h("div.local-network", null,
      h("p", null, h("span.error", null, "This is slow: " + who +
        " is on your network, but Brennoak is not allowed to reach it. "),
      h("span.muted", null, "(System Settings \u2192 Privacy & Security \u2192 Local Network)")),
      h("button", {
        type: "button", onclick: () => {
          this.error = "";
          call("open_local_network_settings", {}).then(() => schedule(), (e) => {
            this.error = errorText(e);
            schedule();
          });
          schedule();
        },
      }, "Open Settings"),
      errorLine(this.error));
  }
}

// ---- adding files: one copy state per vorle for the window's life ----

const copies = new Map();

export function copyState(id) {
  if (!copies.has(id)) {
    copies.set(id, { copying: false, copied: null, queue: [], already: null, tooBig: null, failures: [], linking: false });
  }
  return copies.get(id);
}

function blocked(s) {
  return s.copying || s.already !== null || s.tooBig !== null;
}

function batchNames(paths) {
  return paths.map(pathName).join(", ");
}

export function enqueue(id, paths, answer = null, continuing = false) {
  if (!Array.isArray(paths) || paths.length === 0) return;
  const s = copyState(id);
  if (blocked(s) && !answer) {
    s.queue.push(paths);
    schedule();
    return;
  }
  if (!continuing && s.queue.length === 0) s.failures = [];
  s.copying = true;
  s.copied = null;
  schedule();
  call("add_paths", { vorleId: id, paths, onConflict: answer }).then((r) => {
    const kind = r && r.kind;
    if (kind === "does_not_fit") s.tooBig = { paths, needed: r.needed, left: r.left };
    else if (kind === "already_there") s.already = { paths, names: Array.isArray(r.names) ? r.names : [] };
  }, (e) => {
    s.failures.push(batchNames(paths) + ": " + errorText(e));
  }).then(() => {
    s.copying = false;
    s.copied = null;
    schedule();
    nextBatch(id);
  });
}

function nextBatch(id) {
  const s = copyState(id);
  if (blocked(s) || s.queue.length === 0) return;
  enqueue(id, s.queue.shift(), null, true);
}

export function answerAlready(id, answer) {
  const s = copyState(id);
  const asked = s.already;
  s.already = null;
  schedule();
  if (asked && answer) enqueue(id, asked.paths, answer, true);
  else nextBatch(id);
}

function closeTooBig(id, error) {
  const s = copyState(id);
  const asked = s.tooBig;
  s.tooBig = null;
  if (error) s.failures.push(asked ? batchNames(asked.paths) + ": " + error : error);
  schedule();
  nextBatch(id);
}

function dropQueue(id) {
  copyState(id).queue = [];
  schedule();
}

let copyListening = false;
function listenCopyProgress() {
  if (copyListening) return;
  copyListening = true;
  listen("copy-progress", (p) => {
    if (!p) return;
    const s = copies.get(p.vorle_id);
    if (s && s.copying) {
      s.copied = { done: Number(p.done) || 0, total: Number(p.total) || 0 };
      schedule();
    }
  });
}

// ---- who has it ----

class WhoHasIt {
  constructor(id) {
    this.id = id;
    this.rows = [];
    this.error = "";
    this.timer = null;
    this.off = listen("readers-changed", (p) => {
      if (!p || p.vorle_id !== this.id || this.timer !== null) return;
      this.timer = setTimeout(() => {
        this.timer = null;
        this.load();
      }, 250);
    });
    this.load();
  }
  dispose() {
    this.off();
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.disposed = true;
  }
  load() {
    call("readers", { vorleId: this.id }).then((rows) => {
      if (this.disposed) return;
      this.rows = Array.isArray(rows) ? rows : [];
      this.error = "";
      schedule();
    }, (e) => {
      if (this.disposed) return;
      this.error = errorText(e);
      schedule();
    });
  }
  remove(reader) {
    call("remove_readers", { vorleId: this.id, reader }).catch((e) => {
      this.error = errorText(e);
      schedule();
    });
  }
  label(r) {
    if (r.name !== null && r.name !== undefined) return r.name + " (" + kindWord(r.kind) + ")";
    let text = "A " + kindWord(r.kind);
    const twin = this.rows.some((o) => o !== r && o.kind === r.kind && (o.name === null || o.name === undefined));
    if (twin) text += " (since " + dayText(new Date(r.first_ms)) + ")";
    return text;
  }
  state(r) {
    switch (r.has) {
      case "all": return "has all of it, up to date.";
      case "what_it_chose": return "has what it chose, up to date.";
      case "so_far": return "has " + (r.everything ? "everything" : "what it chose") + " so far; you are still reading your folder.";
      case "older": return "had " + (r.everything ? "all of it" : "what it chose") + " " + whenText(r.received_ms) + "; not what changed since.";
      case "downloading": return "is downloading: " + (Number(r.percent) || 0) + "%.";
      case "paused": return "paused it.";
      case "waiting":
        switch (r.reason) {
          case "no_room": return "is waiting: no room there.";
          case "folder_missing": return "is waiting: its folder is not there.";
          case "sender_away": return "was waiting for this computer.";
          default: return "is waiting.";
        }
      default: return "";
    }
  }
  render() {
    if (this.rows.length === 0 && !this.error) return null;
    const all = this.rows.length > 0 && this.rows.every((r) => r.has === "all" || r.has === "what_it_chose");
    const st = (r) => this.state(r);
    return h("section.who", { "aria-label": "Who has it" },
      all ? h("p.bold", null, "Everyone who received it is up to date.") : null,
      this.rows.slice(0, 5).map((r) => h("div.who-row", { key: "w" + r.reader },
        h("span.who-text", null, iso(this.label(r)), st(r) ? " " + st(r) : ""),
        h("button.remove-reader", {
          type: "button", "aria-label": "Remove from this list", title: "Remove from this list",
          onclick: () => this.remove(r.reader),
        }, "\u00d7"))),
      h("div.row", null,
        this.rows.length > 5 ? h("span.muted", null, "and " + (this.rows.length - 5) + " more") : null,
        this.rows.length > 0 ? h("button", { type: "button", onclick: () => this.remove(null) }, "Clear this list") : null),
      h("p.muted", null, "What each computer says of itself."),
      errorLine(this.error));
  }
}

// ---- own vorle view ----

const NO_ACTIVITY = { readers: 0, bytes_per_second: 0, preparing: false, relay_only: null, giving_way: false, local_network_declined: false };

function activityOf(o) {
  const a = Object.assign({}, NO_ACTIVITY);
  if (o) for (const k of Object.keys(NO_ACTIVITY)) if (k in o) a[k] = o[k];
  return a;
}

class OwnView {
  constructor(id, main) {
    this.id = id;
    this.main = main;
    this.view = null;
    this.activity = activityOf(null);
    this.givingWayReading = false;
    this.menu = new MenuState();
    this.ask = null; // {kind, name, text, busy, error, from}
    this.error = "";
    this.entryAsk = null;
    this.dragging = false;
    this.latest = new Latest();
    this.who = new WhoHasIt(id);
    this.network = new LocalNetworkNote();
    this.offs = [];
    for (const ev of ["vorle-changed", "sharing-changed", "mount-changed", "problems-changed"]) {
      this.offs.push(listen(ev, () => this.load()));
    }
    this.offs.push(listen("activity", (p) => {
      if (!p || p.vorle_id !== this.id) return;
      this.activity = activityOf(p);
      schedule();
    }));
    this.offs.push(listen("giving-way", (p) => {
      if (!p || p.vorle_id !== this.id) return;
      this.givingWayReading = !!p.giving_way;
      schedule();
    }));
    this.offs.push(onDragDrop((p) => {
      if (!p) return;
      if (p.type === "enter" || p.type === "over") {
        if (!this.dragging) {
          this.dragging = true;
          schedule();
        }
      } else if (p.type === "drop") {
        this.dragging = false;
        schedule();
        enqueue(this.id, Array.isArray(p.paths) ? p.paths : []);
      } else if (p.type === "leave") {
        this.dragging = false;
        schedule();
      }
    }));
    this.escape = () => {
      if (copyState(this.id).already) answerAlready(this.id, null);
    };
    escapeHandlers.push(this.escape);
    this.load();
  }

  dispose() {
    this.offs.forEach((off) => off());
    this.who.dispose();
    const i = escapeHandlers.indexOf(this.escape);
    if (i >= 0) escapeHandlers.splice(i, 1);
    this.menu.close(false);
    this.disposed = true;
  }

  load() {
    this.latest.ask(call("vorle", { vorleId: this.id }), (v) => {
      if (this.disposed) return;
      this.view = v;
      this.activity = activityOf(v && v.sharing);
      schedule();
    }, (e) => {
      if (this.disposed) return;
      this.error = errorText(e);
      schedule();
    });
  }

  action(command) {
    this.menu.close(false);
    call(command, { vorleId: this.id }).catch((e) => {
      this.error = errorText(e);
    }).then(() => {
      schedule();
      this.load();
    });
  }

  openAsk(kind) {
    const name = this.view ? String(this.view.name) : "";
    this.ask = { kind, name, text: name, busy: false, error: "", from: this.menu.from };
    schedule();
  }

  closeAsk(outcome) {
    const from = this.ask && this.ask.from;
    this.ask = null;
    schedule();
    giveBack(from);
    this.main.askOutcome(outcome);
  }

  confirmAsk() {
    const a = this.ask;
    if (!a || a.busy) return;
    if (a.kind === "rename" && blank(a.text)) return;
    a.busy = true;
    a.error = "";
    schedule();
    const p = a.kind === "rename" ? call("rename", { vorleId: this.id, name: a.text })
      : a.kind === "new_link" ? call("new_link", { vorleId: this.id })
        : call("remove", { vorleId: this.id });
    p.then((r) => {
      if (this.ask !== a) return;
      if (a.kind === "rename") {
        this.closeAsk(null);
        this.load();
      } else if (a.kind === "new_link") {
        this.closeAsk({ select: r });
      } else {
        this.closeAsk({ removed: true });
      }
    }, (e) => {
      a.busy = false;
      a.error = errorText(e);
      schedule();
    });
  }

  renderAsk() {
    const a = this.ask;
    if (!a) return null;
    const dis = a.busy;
    const cancel = h("button", { type: "button", disabled: dis, onclick: () => this.closeAsk(null) }, "Cancel");
    let body;
    if (a.kind === "rename") {
      body = h("form.ask-form", {
        onsubmit: (e) => {
          e.preventDefault();
          this.confirmAsk();
        },
      },
      h("label", { for: "rename-field" }, "New name for \u201c", iso(a.name), "\u201d"),
      h("input", {
        id: "rename-field", type: "text", required: true, maxlength: "60", value: a.text, disabled: dis,
        focus: true, spellcheck: "false", autocomplete: "off",
        oninput: (e, el) => {
          a.text = el.value;
          schedule();
        },
      }),
      a.busy ? h("p.muted", null, "Renaming\u2026 please wait.") : null,
      errorLine(a.error),
      h("div.actions", null, cancel, h("button.primary", { type: "submit", disabled: dis || blank(a.text) }, "Rename")));
    } else {
      const isLink = a.kind === "new_link";
      body = [
        h("p.bold", null, isLink ? "Change the sharing link of \u201c" : "Remove \u201c", iso(a.name), "\u201d?"),
        h("p", null, isLink
          ? "The old sharing link stops working. Send the new one to the people who should still have it. The files stay."
          : "Its sharing link stops working, and the files copied onto it are deleted from this computer. Folders shared as they are (linked) stay where they are."),
        a.busy ? h("p.muted", null, isLink ? "Changing the sharing link\u2026 please wait." : "Removing\u2026 please wait.") : null,
        errorLine(a.error),
        h("div.actions", null, cancel, h("button.danger", {
          type: "button", disabled: dis, focus: true, onclick: () => this.confirmAsk(),
        }, isLink ? "Change it" : "Remove")),
      ];
    }
    return h("div.box.ask", { "aria-live": "polite", key: "ask-" + a.kind }, body);
  }

  renderEntries() {
    const entries = this.view && Array.isArray(this.view.entries) ? this.view.entries : [];
    // The question follows its entry by name (the list is sorted by name, so a reload may move
    // it), and goes when that entry is gone.
    const asked = this.entryAsk;
    if (asked && !entries.some((e) => e.name === asked.name && !!e.linked === asked.linked)) this.entryAsk = null;
    return h("ul.entries", { "aria-label": "On the vorle" }, entries.map((e) => {
      const shownName = String(e.name) + (e.is_dir ? "/" : "");
      const a = this.entryAsk;
      if (a && a.name === e.name && a.linked === !!e.linked) {
        const cancel = () => {
          this.entryAsk = null;
          schedule();
        };
        const confirm = () => {
          this.entryAsk = null;
          schedule();
          call("remove_entry", { vorleId: this.id, name: e.name }).catch((err) => {
            this.error = errorText(err);
          }).then(() => this.load());
        };
        // Removing goes by name, and a linked entry of exactly this name is the one it takes:
        // the copy it hides can only be deleted in the folder.
        const hider = e.linked ? null : entries.find((x) => x.linked && x.name === e.name);
        if (hider) {
          const open = () => {
            this.entryAsk = null;
            schedule();
            this.action("open_in_file_manager");
          };
          return h("li.entry.asking", { key: "askc:" + e.name },
            h("span.entry-question", null, ["Not shared: the linked ", iso(String(hider.name) + (hider.is_dir ? "/" : "")),
              " has the same name. To delete this copy, open the vorle's folder."]),
            h("button", { type: "button", focus: true, onclick: cancel }, "Cancel"),
            h("button", { type: "button", onclick: open }, "Open in file manager"));
        }
        return h("li.entry.asking", { key: "ask" + (e.linked ? "l:" : "c:") + e.name },
          h("span.entry-question", null, e.linked
            ? ["Stop sharing ", iso(shownName), "? It stays where it is."]
            : ["Remove ", iso(shownName), " from the vorle?"]),
          h("button", { type: "button", focus: true, onclick: cancel }, "Cancel"),
          h("button.danger", { type: "button", onclick: confirm }, e.linked ? "Stop sharing" : "Remove"));
      }
      return h("li.entry" + (e.left_out ? ".left-out" : ""), {
        key: "e" + (e.linked ? "l:" : "c:") + e.name, tabindex: "0",
        oncontextmenu: (ev) => {
          ev.preventDefault();
          this.entryAsk = { name: e.name, linked: !!e.linked };
          schedule();
        },
      },
      h("span.entry-name", { title: shownName }, iso(shownName)),
      e.linked ? h("span.tag", { title: "Shared from where it is, not copied" }, "linked") : null,
      e.missing ? h("span.tag.warn", { title: "Its disk is unplugged, or it was moved. People still get what they had." }, "not available") : null,
      e.left_out ? h("span.tag.warn", { title: "Not shared: another item on the vorle has this name." }, "hidden: same name") : null,
      h("span.muted.entry-size", null, e.size === null || e.size === undefined ? "reading\u2026" : sizeText(e.size)));
    }));
  }

  renderDrop() {
    const s = copyState(this.id);
    const entries = this.view && Array.isArray(this.view.entries) ? this.view.entries : [];
    const folders = entries.filter((e) => e.is_dir).length;
    const files = entries.length - folders;
    const parts = [];
    if (folders > 0) parts.push(folders === 1 ? "1 folder" : folders + " folders");
    if (files > 0 || folders === 0) parts.push(fileCountText(files));
    parts.push(sizeText(this.view ? this.view.used : 0));
    const choose = (pick) => {
      call("choose_for_vorle", { pick }).then((paths) => enqueue(this.id, Array.isArray(paths) ? paths : []), (e) => {
        this.error = errorText(e);
        schedule();
      });
    };
    return h("div.drop-wrap", null,
      h("button.drop" + (this.dragging ? ".over" : "") + (s.copying ? ".busy" : ""), {
        type: "button", "data-menu-button": "add", "aria-busy": s.copying ? "true" : "false",
        "aria-haspopup": "menu", "aria-expanded": this.menu.open === "add" ? "true" : "false",
        onclick: (e, el) => this.menu.toggle("add", el),
      },
      s.copying
        ? [h("span.bold", null, "Copying\u2026", s.copied ? " " + sizeText(s.copied.done) + " of " + sizeText(s.copied.total) : ""),
          h("progress", { max: String(s.copied && s.copied.total > 0 ? s.copied.total : 1), value: String(s.copied ? s.copied.done : 0) })]
        : [h("span.bold", null, "Drop files or folders here, or click to choose"), h("span.muted", null, parts.join(" \u00b7 "))]),
      this.menu.box("add", [["Add files\u2026", () => choose("files")], ["Add folders\u2026", () => choose("folders")]], "centred"));
  }

  renderCopyQuestions() {
    const s = copyState(this.id);
    const out = [];
    if (s.queue.length > 0) {
      const names = [];
      s.queue.forEach((b) => b.forEach((p) => {
        if (names.length) names.push(", ");
        names.push(iso(pathName(p)));
      }));
      out.push(h("div.row.queue", null, h("span.muted", null, "Next: ", names),
        h("button", { type: "button", onclick: () => dropQueue(this.id) }, "Don't add these")));
    }
    if (s.already) {
      const n = s.already.names;
      const first = n.length <= 1
        ? ["\u201c", iso(n[0] === undefined ? "" : n[0]), "\u201d is already on the vorle."]
        : ["\u201c", iso(n[0]), "\u201d and " + (n.length - 1) + (n.length === 2 ? " more is already on the vorle." : " more are already on the vorle.")];
      out.push(h("div.box.already", {
        key: "already", role: "group", tabindex: "-1", focus: true, "aria-label": "Already on the vorle",
        "aria-describedby": "already-first",
      },
      h("p", { id: "already-first" }, first),
      h("p.muted", null, "Replace changes only the vorle's copy, never the original."),
      h("div.actions", null,
        h("button", { type: "button", onclick: () => answerAlready(this.id, null) }, "Cancel"),
        h("button", { type: "button", onclick: () => answerAlready(this.id, "keep_both") }, "Keep both"),
        h("button.primary", { type: "button", onclick: () => answerAlready(this.id, "replace") }, "Replace"))));
    }
    if (s.tooBig) {
      const t = s.tooBig;
      const share = () => {
        if (s.linking) return;
        s.linking = true;
        schedule();
        call("link_paths", { vorleId: this.id, paths: t.paths }).then(() => {
          s.linking = false;
          closeTooBig(this.id, null);
        }, (e) => {
          s.linking = false;
          closeTooBig(this.id, errorText(e));
        }).then(() => this.load());
      };
      out.push(h("div.box.too-big", { role: "alert", key: "too-big", tabindex: "-1", focus: true },
        h("p", null, "Does not fit: " + (t.paths.length === 1 ? "it needs " : "they need ") + sizeText(t.needed) +
          ", and " + sizeText(t.left) + (Number(t.left) === 1 ? " is left on this computer." : " are left on this computer.")),
        h("p.muted", null, "Share it as it is: shared from where it is, not copied, taking no room on the vorle. If you move or delete it there, it is gone from the vorle too."),
        s.linking ? h("p.muted", null, "Adding\u2026 please wait.") : null,
        h("div.actions", null,
          h("button", {
            type: "button", disabled: s.linking, onclick: () => {
              if (s.linking) return;
              closeTooBig(this.id, null);
              this.load();
            },
          }, "Cancel"),
          h("button.primary", { type: "button", disabled: s.linking, onclick: share }, "Share it as it is"))));
    }
    return out;
  }

  render() {
    const v = this.view;
    const sharing = (v && v.sharing) || {};
    const st = sharing.state;
    const a = this.activity;
    const used = v ? Number(v.used) || 0 : 0;
    const left = v ? Number(v.left) || 0 : 0;
    const fill = used + left > 0 ? (100 * used) / (used + left) : 0;
    const problem = v && v.problem;
    const s = copyState(this.id);
    const name = v ? String(v.name) : "";
    const header = h("div.view-header", null,
      h("h1.title", { title: name }, name),
      v ? h("div.menu-anchor", null,
        h("button.pill", {
          type: "button", "data-menu-button": "mount", "aria-haspopup": "menu",
          "aria-expanded": this.menu.open === "mount" ? "true" : "false", onclick: (e, el) => this.menu.toggle("mount", el),
        }, v.mounted ? [h("span.green", { "aria-hidden": "true" }, "\u25cf"), " Mounted \u25be"] : ["\u25cb", " Ejected \u25be"]),
        this.menu.box("mount", [
          ["Open in file manager", () => this.action("open_in_file_manager"), { disabled: !v.mounted }],
          v.mounted ? ["Eject (keeps sharing)", () => this.action("eject")] : ["Mount", () => this.action("mount")],
        ])) : null,
      v ? h("div.menu-anchor", null,
        h("button.more", {
          type: "button", "data-menu-button": "more", "aria-label": "More for this vorle", "aria-haspopup": "menu",
          "aria-expanded": this.menu.open === "more" ? "true" : "false", onclick: (e, el) => this.menu.toggle("more", el),
        }, "\u22ef"),
        this.menu.box("more", [
          ["Rename\u2026", () => this.openAsk("rename")],
          st === "on" || st === "starting"
            ? ["Stop sharing\u2026", () => {
              call("open_dialog", { quit: false, vorleId: this.id }).catch((e) => {
                this.error = errorText(e);
                schedule();
              });
            }]
            : ["Start sharing", () => this.action("start_sharing_again")],
          ["Change the sharing link\u2026", () => this.openAsk("new_link")],
          ["Remove this vorle\u2026", () => this.openAsk("remove"), { danger: true }],
        ])) : null);
    let stateLine = null;
    if (v && st === "off") {
      stateLine = h("div.row", null, h("span.muted", null, "Not sharing: nobody can download."),
        h("button", { type: "button", onclick: () => this.action("start_sharing_again") }, "Start sharing"));
    } else if (v && st === "starting") {
      stateLine = h("p.muted", null, "Getting ready to share\u2026");
    } else if (v && st === "failed") {
      stateLine = h("p.error", null, "Not sharing: " + (sharing.message === null || sharing.message === undefined ? "" : sharing.message));
    }
    let problemLine = null;
    if (problem && problem.kind === "ejected") problemLine = h("p.muted", null, "The vorle is ejected; people still get its last version.");
    else if (problem && problem.kind === "failed") problemLine = h("p.error", null, String(problem.message));
    else if (problem && problem.kind === "seen_slowly") problemLine = h("p.muted", null, "This vorle has so many folders that changes in some of them show up within a minute, not at once.");
    return h("div.view.own", { key: "own-" + this.id },
      header,
      this.renderAsk(),
      this.renderDrop(),
      this.renderCopyQuestions(),
      this.renderEntries(),
      h("div.capacity", null,
        h("div", null, sizeText(used) + " used \u00b7 " + sizeText(left) + " left"),
        h("div.bar", { role: "presentation" }, h("div.fill" + (left === 0 && v ? ".full" : ""), { style: "width: " + fill.toFixed(2) + "%" }))),
      a.readers > 0 ? h("p.green.activity", null, "\u25cf " + (a.readers === 1 ? "Someone downloading" : a.readers + " downloading") +
        " \u00b7 " + (a.preparing ? "getting their files ready" : rateText(a.bytes_per_second))) : null,
      a.readers > 0 && a.giving_way ? h("p.muted", null, "Sending slowly, so another program can use the disk.") : null,
      this.who.render(),
      a.local_network_declined ? this.network.render("someone downloading")
        : a.relay_only !== null && a.relay_only !== undefined ? h("p.error", null, String(a.relay_only)) : null,
      stateLine,
      this.givingWayReading && (st === "on" || st === "starting")
        ? h("p.muted", null, "Reading your folder slowly, so another program can use the disk.") : null,
      problemLine,
      errorLine(this.error),
      s.failures.map((f) => h("p.error", null, f)),
      h("button.share", {
        type: "button", onclick: () => call("open_share", { vorleId: this.id }).catch((e) => {
          this.error = errorText(e);
          schedule();
        }),
      }, "\u2934 Share"));
  }
}

// ---- received vorle view ----

class ReceivedView {
  constructor(id, main) {
    this.id = id;
    this.main = main;
    this.menu = new MenuState();
    this.forgetOpen = false;
    this.editor = null;
    this.busy = false;
    this.error = "";
    this.network = new LocalNetworkNote();
    this.note = new SavedAsNote();
  }
  dispose() {
    this.menu.close(false);
    this.disposed = true;
  }
  action(command, after) {
    this.menu.close(false);
    this.busy = true;
    this.error = "";
    schedule();
    call(command, { vorleId: this.id }).then(() => {
      this.busy = false;
      schedule();
      if (after) after();
    }, (e) => {
      this.busy = false;
      this.error = errorText(e);
      schedule();
    });
  }
  openEditor() {
    this.editorFrom = this.menu.from;
    const ed = { loaded: false, failed: false, entries: [], known: true, leftOut: [], staying: [], saving: false, error: "", tree: new Tree() };
    this.editor = ed;
    schedule();
    call("received_contents", { vorleId: this.id, folder: null }).then((r) => {
      if (this.editor !== ed) return;
      ed.loaded = true;
      ed.entries = Array.isArray(r && r.entries) ? r.entries : [];
      ed.known = !(r && r.known === false);
      ed.leftOut = Array.isArray(r && r.left_out) ? r.left_out.slice() : [];
      ed.staying = Array.isArray(r && r.staying) ? r.staying : [];
      schedule();
    }, (e) => {
      if (this.editor !== ed) return;
      ed.loaded = true;
      ed.failed = true;
      ed.error = errorText(e);
      schedule();
    });
  }
  renderEditor() {
    const ed = this.editor;
    if (!ed) return null;
    const body = [h("p.bold", null, "What to get:")];
    let none = false;
    if (!ed.loaded) {
      body.push(h("p.muted", null, "Looking\u2026 please wait."));
    } else if (!ed.failed) {
      if (!ed.known) body.push(h("p.muted", null, "The rest of the list comes once the sender's computer is on. For now only what you chose not to get is listed."));
      if (ed.known && ed.entries.length > 0) {
        body.push(h("div.row", null,
          h("button", { type: "button", disabled: ed.saving, onclick: () => { ed.leftOut = []; schedule(); } }, "All"),
          h("button", { type: "button", disabled: ed.saving, onclick: () => { ed.leftOut = ed.entries.map((e) => e.name); schedule(); } }, "None")));
      }
      body.push(ed.tree.render({
        rows: ed.entries,
        loadInside: ed.known ? (folder) => call("received_contents", { vorleId: this.id, folder }).then((r) => (r && r.entries) || []) : null,
        disabled: ed.saving, known: ed.known, leftOut: ed.leftOut,
        setLeftOut: (l) => { ed.leftOut = l; schedule(); },
        onFailure: (t) => { ed.error = t; schedule(); },
      }));
      none = ed.tree.none;
      body.push(h("p.muted", null, "New things the sender adds will come too."));
      const staying = [];
      const seen = new Set();
      for (const r of ed.tree.shown) {
        if (r.here && ed.leftOut.includes(r.name) && !seen.has(r.name)) {
          seen.add(r.name);
          staying.push(r.shown);
        }
      }
      for (const r of ed.staying) {
        if (ed.leftOut.includes(r.name) && !seen.has(r.name)) {
          seen.add(r.name);
          staying.push(r.shown);
        }
      }
      if (staying.length) {
        const parts = [];
        staying.forEach((n, i) => {
          if (i) parts.push(", ");
          parts.push(iso(n));
        });
        body.push(h("p", null, parts, staying.length === 1
          ? " stays in your folder, but is no longer updated. Brennoak never deletes anything."
          : " stay in your folder, but are no longer updated. Brennoak never deletes anything."));
      }
      if (none) body.push(h("p.error", null, "Tick at least one thing."));
    }
    body.push(errorLine(ed.error));
    body.push(h("div.actions", null,
      h("button", { type: "button", disabled: ed.saving, onclick: () => { this.editor = null; schedule(); giveBack(this.editorFrom); } }, "Cancel"),
      h("button.primary", {
        type: "button", disabled: ed.saving || !ed.loaded || ed.failed || none,
        onclick: () => {
          ed.error = "";
          ed.saving = true;
          schedule();
          call("choose_what_to_get", { vorleId: this.id, leftOut: ed.leftOut.slice() }).then(() => {
            if (this.editor === ed) this.editor = null;
            schedule();
          }, (e) => {
            ed.saving = false;
            ed.error = errorText(e);
            schedule();
          });
        },
      }, "Save")));
    return h("div.box.editor", { key: "editor", tabindex: "-1", focus: true, "aria-label": "What to get" }, body);
  }
  statusText(r) {
    switch (r.state) {
      case "starting": return "Getting ready\u2026";
      case "downloading": return Number(r.total) > 0 ? "Downloading: " + sizeText(r.done) + " of " + sizeText(r.total) : "Downloading\u2026";
      case "getting_more": return "Up to date so far. Anything more the sender adds will come by itself.";
      case "up_to_date": return "Up to date. New files from the sender come by themselves while Brennoak is open.";
      case "waiting": return "Waiting" + (r.since_ms !== null && r.since_ms !== undefined ? " " + sinceText(r.since_ms) : "") + ". " + (r.message === null || r.message === undefined ? "" : r.message);
      case "paused": return "Paused: nothing new comes until you resume it.";
      case "stopped": return r.message === null || r.message === undefined ? "Stopped." : String(r.message);
      default: return "";
    }
  }
  render(r) {
    const name = String(r.name);
    const leftOut = Array.isArray(r.left_out) ? r.left_out : [];
    const notHere = leftOut.filter((e) => !e.here);
    const here = leftOut.filter((e) => e.here);
    let button = null;
    if (r.state === "stopped") button = h("button", { type: "button", disabled: this.busy, onclick: () => this.action("resume_received") }, "Try again");
    else if (r.paused) button = h("button.primary", { type: "button", disabled: this.busy, onclick: () => this.action("resume_received") }, "Resume");
    else if (r.state) button = h("button", { type: "button", disabled: this.busy, onclick: () => this.action("pause_received") }, "Pause");
    const done = Number(r.done) || 0;
    const total = Number(r.total) || 0;
    return h("div.view.received", { key: "rec-" + this.id },
      h("div.view-header", null,
        h("h1.title", { title: name }, iso(name)),
        h("div.menu-anchor", null,
          h("button.more", {
            type: "button", "data-menu-button": "more", "aria-label": "More for this vorle", "aria-haspopup": "menu",
            "aria-expanded": this.menu.open === "more" ? "true" : "false", onclick: (e, el) => this.menu.toggle("more", el),
          }, "\u22ef"),
          this.menu.box("more", [
            ["Choose what to get\u2026", () => this.openEditor()],
            ["Forget this vorle\u2026", () => { this.forgetOpen = true; this.forgetFrom = this.menu.from; schedule(); }, { danger: true }],
          ]))),
      this.renderEditor(),
      this.forgetOpen ? h("div.box.forget", { key: "forget" },
        h("p.bold", null, "Forget \u201c", iso(name), "\u201d?"),
        h("p", null, "It is no longer kept up to date. Its files stay in ", iso(r.folder), "."),
        this.busy ? h("p.muted", null, "Forgetting\u2026 please wait.") : null,
        h("div.actions", null,
          h("button", {
            type: "button", disabled: this.busy, focus: true,
            onclick: () => { this.forgetOpen = false; schedule(); giveBack(this.forgetFrom); },
          }, "Cancel"),
          h("button.danger", {
            type: "button", disabled: this.busy,
            onclick: () => this.action("forget_received_vorle", () => this.main.forgotten()),
          }, "Forget"))) : null,
      h("div.row", null, pathDisplay("Saved in", r.folder),
        h("button", { type: "button", onclick: () => this.action("open_received_folder") }, "Open folder")),
      h("p.status" + (r.state === "stopped" ? ".error" : ""), null, this.statusText(r)),
      r.state === "downloading" ? h("div.bar.progress", { role: "presentation" },
        h("div.fill.accent", { style: "width: " + (total > 0 ? Math.min(100, (100 * done) / total).toFixed(2) : "0") + "%" })) : null,
      r.local_network_declined ? this.network.render("the sender") : null,
      button,
      errorLine(this.error),
      notHere.length ? h("p.muted.not-getting", null, "Not getting: ", leftOutList(notHere), ".") : null,
      here.length ? h("p.muted.not-updating", null, "Not updating: ", leftOutList(here),
        here.length === 1 ? " (it stays in the folder)." : " (they stay in the folder).") : null,
      this.note.render(r.saved_as, false));
  }
}

// ---- adding a sharing link ----

class AddLinkView {
  constructor(main) {
    this.main = main;
    this.text = "";
    this.lastText = null;
    this.parent = null;
    this.preview = null;
    this.leftOut = [];
    this.needed = 0;
    this.needsAnswered = false;
    this.looking = false;
    this.adding = false;
    this.focused = false;
    this.error = "";
    this.tree = new Tree();
    this.note = new SavedAsNote();
    this.needs = new Latest();
    this.needsKey = null;
    this.box = null;
    call("link_on_clipboard", {}).then((t) => {
      if (typeof t === "string" && t !== "" && this.text === "" && !this.disposed) {
        this.text = t;
        schedule();
        queueMicrotask(() => queueMicrotask(() => {
          if (this.box) {
            this.size();
            this.box.select();
          }
        }));
      }
    }, () => {});
  }
  dispose() {
    this.disposed = true;
  }
  size() {
    const b = this.box;
    if (!b) return;
    b.style.height = "auto";
    b.style.height = b.scrollHeight + 2 + "px";
  }
  look() {
    if (this.looking || this.adding || blank(this.text)) return;
    const t = this.text;
    this.looking = true;
    this.error = "";
    schedule();
    call("preview_link", { text: t, parent: this.parent }).then((p) => {
      if (t !== this.lastText) this.leftOut = [];
      this.preview = p;
      this.previewN = (this.previewN || 0) + 1;
      this.lastText = t;
    }, (e) => {
      if (t !== this.lastText) this.preview = null;
      this.error = errorText(e);
    }).then(() => {
      this.looking = false;
      schedule();
    });
  }
  askNeeds() {
    if (!this.preview) {
      this.needsKey = null;
      return;
    }
    const key = this.previewN + "\u0000" + this.leftOut.join("\n");
    if (key === this.needsKey) return;
    this.needsKey = key;
    this.needsAnswered = false;
    this.needs.ask(call("preview_needs", { leftOut: this.leftOut.slice() }), (n) => {
      this.needed = Number(n) || 0;
      this.needsAnswered = true;
      schedule();
    }, (e) => {
      this.error = errorText(e);
      schedule();
    });
  }
  get() {
    const p = this.preview;
    if (!p || this.adding || this.looking) return;
    this.adding = true;
    this.error = "";
    schedule();
    call("add_received", { text: this.lastText, folder: p.folder, name: p.name, leftOut: this.leftOut.slice() }).then((id) => {
      this.adding = false;
      this.main.added(id);
    }, (e) => {
      this.adding = false;
      this.error = errorText(e);
      schedule();
    });
  }
  render() {
    this.askNeeds();
    const p = this.preview;
    const busy = this.looking || this.adding;
    const rows = p && Array.isArray(p.entries)
      ? p.entries.map((e, i) => [e, i]).sort((a, b) => (Number(b[0].bytes) || 0) - (Number(a[0].bytes) || 0) || a[1] - b[1]).map((x) => x[0])
      : [];
    let treeNode = null;
    let none = false;
    if (p) {
      treeNode = this.tree.render({
        rows,
        loadInside: (folder) => call("preview_inside", { folder }).then((es) => (Array.isArray(es) ? es : [])
          .map((e, i) => [e, i]).sort((a, b) => (Number(b[0].bytes) || 0) - (Number(a[0].bytes) || 0) || a[1] - b[1]).map((x) => x[0])),
        disabled: busy, known: true, leftOut: this.leftOut,
        setLeftOut: (l) => { this.leftOut = l; schedule(); },
        onFailure: (t) => { this.error = t; schedule(); },
      });
      none = this.tree.none;
    }
    const left = p ? Number(p.left) || 0 : 0;
    const fits = !!p && this.needed <= left;
    let room = null;
    if (p) {
      if (none) room = h("p.error", null, "Tick at least one thing.");
      else if (p.partial && fits) room = h("p.muted", null, "The sender is still counting its files: more is coming.");
      else if (p.partial) room = h("p.error", null, "Needs at least " + sizeText(this.needed) + " so far, and only " + sizeText(left) + " are left where it would be saved. Un-tick something, choose another place, or free some room.");
      else if (fits) room = h("p.muted", null, "Needs up to " + sizeText(this.needed) + " \u00b7 fits");
      else room = h("p.error", null, "Needs up to " + sizeText(this.needed) + ", and only " + sizeText(left) + " are left where it would be saved. Un-tick something, choose another place, or free some room.");
    }
    const compact = !!p && !this.focused;
    return h("div.view.add-link", { key: "add-link" },
      h("h1", null, "Add a sharing link"),
      h("form.link-form", {
        onsubmit: (e) => {
          e.preventDefault();
          this.look();
        },
      },
      h("label", { for: "link-box" }, "Paste the sharing link someone sent you"),
      h("textarea.link-box" + (compact ? ".compact" : ""), {
        id: "link-box", rows: "1", spellcheck: "false", autocomplete: "off", autocapitalize: "off",
        value: this.text, disabled: busy,
        focus: !document.activeElement || document.activeElement === document.body,
        mount: (el) => { this.box = el; },
        oninput: (e, el) => {
          this.text = el.value;
          this.size();
          if (this.text !== this.lastText) {
            this.preview = null;
            this.parent = null;
          }
          schedule();
        },
        onkeydown: (e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            this.look();
          }
        },
        onfocus: () => { this.focused = true; schedule(); },
        onblur: () => { this.focused = false; schedule(); },
      }),
      h("div.actions", null,
        h("button", { type: "button", disabled: this.adding, onclick: () => this.main.cancelAddLink() }, "Cancel"),
        h("button.primary", { type: "submit", disabled: busy || blank(this.text) }, "Look at it"))),
      this.looking ? h("p.muted", null, "Looking for the sender\u2026 please wait.") : null,
      errorLine(this.error),
      p ? [
        h("h2", null, iso(p.name)),
        h("div.row", null, h("span.bold", null, "What to get:"),
          h("button", { type: "button", disabled: busy || this.leftOut.length === 0, onclick: () => { this.leftOut = []; schedule(); } }, "All"),
          h("button", { type: "button", disabled: busy || none, onclick: () => { this.leftOut = rows.map((r) => r.name); schedule(); } }, "None")),
        treeNode,
        h("p.muted", null, "New things the sender adds will come too."),
        h("div.row", null, pathDisplay("Save to", p.folder),
          h("button", {
            type: "button", disabled: busy, onclick: () => {
              call("choose_folder", {}).then((f) => {
                if (typeof f === "string" && f !== "") {
                  this.parent = f;
                  this.look();
                }
              }, (e) => {
                this.error = errorText(e);
                schedule();
              });
            },
          }, "Choose\u2026")),
        p.earlier ? h("p.muted", null, "You received this vorle here before: it goes on in the same folder.")
          : p.earlier_elsewhere ? h("p.muted", null, "You received this vorle before, in ", iso(p.earlier_elsewhere), ". The files there stay there; it starts again in the new folder.") : null,
        this.note.render(p.saved_as, true),
        room,
        this.adding ? h("p.muted", null, "Adding\u2026 please wait.") : null,
        h("div.actions", null, h("button.primary.get-it", {
          type: "button", disabled: busy || !fits || none || !this.needsAnswered, onclick: () => this.get(),
        }, "Get it")),
      ] : null);
  }
}

// ---- welcome page ----

class Welcome {
  constructor(frame) {
    this.frame = frame;
    this.name = "Brennoak";
    this.busy = false;
    this.error = "";
  }
  render() {
    return h("div.card.centred.welcome", { key: "welcome" },
      h("h1", null, "Welcome to Brennoak"),
      h("p", null, "Brennoak is a virtual USB vorle. It appears in your file manager like any USB drive. Put files on it, then send its sharing link \u2014 the other person sees the same vorle. It holds as much as your computer has room for."),
      h("form.welcome-form", {
        onsubmit: (e) => {
          e.preventDefault();
          if (this.busy || blank(this.name)) return;
          this.error = "";
          this.busy = true;
          schedule();
          call("plug_in", { name: this.name }).then(() => {
            this.busy = false;
            this.frame.welcomeDone();
          }, (err) => {
            this.busy = false;
            this.error = errorText(err);
            schedule();
          });
        },
      },
      h("label", { for: "welcome-name" }, "Name of your vorle"),
      h("input", {
        id: "welcome-name", type: "text", required: true, maxlength: "60", value: this.name, disabled: this.busy, focus: true,
        oninput: (e, el) => { this.name = el.value; schedule(); },
      }),
      errorLine(this.error),
      h("button.primary", { type: "submit", disabled: this.busy || blank(this.name) }, "Plug it in")),
      h("p.muted.got-link", null, "Someone sent you a sharing link? ",
        h("button", { type: "button", disabled: this.busy, onclick: () => this.frame.gotLink() }, "I got a sharing link")));
  }
}

// ---- main window ----

class MainWindow {
  constructor(startAddLink) {
    this.own = [];
    this.received = [];
    this.problem = null;
    this.error = "";
    this.selection = startAddLink ? { kind: "add" } : { kind: "none" };
    this.formOpen = false;
    this.formText = "";
    this.formBusy = false;
    this.formError = "";
    this.formFrom = null;
    this.bannerHidden = null;
    this.viewKey = null;
    this.view = null;
    this.latest = new Latest();
    this.receiver = { asked: false, kind: null, name: null, editing: false, text: "", error: "" };
    for (const ev of ["vorles-changed", "sharing-changed", "mount-changed", "problems-changed", "received-changed"]) {
      listen(ev, () => this.load());
    }
    listen("activity", (p) => {
      if (!p) return;
      const row = this.own.find((r) => r.id === p.vorle_id);
      if (row && row.readers !== p.readers) this.load();
    });
    listen("new-vorle", () => this.openForm());
    this.load();
  }

  load() {
    const all = Promise.all([call("vorles", {}), call("received", {}), call("app_problem", {})]);
    this.latest.ask(all, ([own, received, problem]) => {
      this.own = Array.isArray(own) ? own : [];
      this.received = Array.isArray(received) ? received : [];
      // a dismissed banner stays hidden until another problem comes
      if (!problem || problem.kind !== "failed" || problem.message !== this.bannerHidden) this.bannerHidden = null;
      this.problem = problem;
      this.error = "";
      const s = this.selection;
      const keep = s.kind === "add" || (s.kind === "own" && this.own.some((r) => r.id === s.id)) ||
        (s.kind === "received" && this.received.some((r) => r.id === s.id));
      if (!keep) {
        if (this.own.length) this.selection = { kind: "own", id: this.own[0].id };
        else if (this.received.length) this.selection = { kind: "received", id: this.received[0].id };
        else this.selection = { kind: "none" };
      }
      schedule();
    }, (e) => {
      this.error = errorText(e);
      schedule();
    });
  }

  select(sel) {
    this.selection = sel;
    schedule();
    this.load();
  }

  openForm() {
    if (this.formOpen) return;
    this.formFrom = opener();
    this.formOpen = true;
    schedule();
  }
  closeForm() {
    this.formOpen = false;
    this.formText = "";
    this.formError = "";
    schedule();
    giveBack(this.formFrom);
  }

  askOutcome(outcome) {
    if (outcome && outcome.select) this.selection = { kind: "own", id: outcome.select };
    this.load();
  }
  added(id) {
    this.selection = { kind: "received", id };
    schedule();
    this.load();
  }
  forgotten() {
    this.selection = { kind: "none" };
    this.load();
  }
  cancelAddLink() {
    this.selection = { kind: "none" };
    this.load();
  }

  // The main area's view object, made anew when the selection changes.
  currentView() {
    const s = this.selection;
    let key = null;
    if (s.kind === "own") key = "own:" + s.id;
    else if (s.kind === "received" && this.received.some((r) => r.id === s.id)) key = "received:" + s.id;
    else if (s.kind === "add") key = "add";
    if (key !== this.viewKey) {
      if (this.view) this.view.dispose();
      this.viewKey = key;
      this.view = key === null ? null : s.kind === "own" ? new OwnView(s.id, this)
        : s.kind === "received" ? new ReceivedView(s.id, this) : new AddLinkView(this);
    }
    return this.view;
  }

  renderOwnList() {
    const s = this.selection;
    const rows = this.own.map((r) => {
      const on = r.sharing === "on";
      let line;
      if (r.sharing === "on") line = r.readers === 1 ? "Someone downloading" : r.readers > 1 ? r.readers + " downloading" : "Sharing";
      else if (r.sharing === "starting") line = "Getting ready\u2026";
      else if (r.sharing === "busy") line = r.doing === null || r.doing === undefined ? "Busy\u2026" : String(r.doing);
      else line = "Not sharing";
      const selected = s.kind === "own" && s.id === r.id;
      return h("button.side-row" + (selected ? ".selected" : ""), {
        type: "button", key: "o" + r.id, "aria-current": selected ? "true" : null,
        onclick: () => this.select({ kind: "own", id: r.id }),
      },
      h("span.side-name", null, h("span.dot" + (on ? ".green" : ".muted"), { "aria-hidden": "true" }, "\u25cf"), " ", iso(r.name)),
      h("span.side-state" + (r.readers > 0 ? ".green" : ".muted"), null, line));
    });
    let form;
    if (this.formOpen) {
      form = h("form.new-vorle", {
        key: "new-form",
        onsubmit: (e) => {
          e.preventDefault();
          if (this.formBusy || blank(this.formText)) return;
          this.formBusy = true;
          this.formError = "";
          schedule();
          call("new_vorle", { name: this.formText }).then((id) => {
            this.formBusy = false;
            this.formOpen = false;
            this.formText = "";
            this.selection = { kind: "own", id };
            schedule();
            this.load();
          }, (err) => {
            this.formBusy = false;
            this.formError = errorText(err);
            schedule();
          });
        },
      },
      h("label", { for: "new-vorle-name" }, "Name of the new vorle"),
      h("input", {
        id: "new-vorle-name", type: "text", required: true, maxlength: "60", value: this.formText, focus: true,
        disabled: this.formBusy, oninput: (e, el) => { this.formText = el.value; schedule(); },
        onkeydown: (e) => {
          if (e.key === "Escape" && !this.formBusy) this.closeForm();
        },
      }),
      this.formBusy ? h("p.muted", null, "Making it\u2026 please wait.") : null,
      errorLine(this.formError),
      h("div.row", null,
        h("button", { type: "button", disabled: this.formBusy, onclick: () => this.closeForm() }, "Cancel"),
        h("button.primary", { type: "submit", disabled: this.formBusy || blank(this.formText) }, "Make it")));
    } else {
      form = h("button.side-add", { type: "button", key: "new-button", onclick: () => this.openForm() }, "+ New vorle\u2026");
    }
    return h("section.side-list", { "aria-label": "Your vorles" }, h("h2", null, "My vorles"), rows, form);
  }

  receivedLine(r) {
    switch (r.state) {
      case "starting": return "Getting ready\u2026";
      case "downloading": return Number(r.total) > 0 ? "Downloading " + Math.floor((100 * (Number(r.done) || 0)) / Number(r.total)) + "%" : "Downloading\u2026";
      case "getting_more": return "Up to date so far";
      case "up_to_date": return "Up to date";
      case "waiting": return "Waiting";
      case "paused": return "Paused";
      case "stopped": return "Stopped";
      default: return "Getting ready\u2026";
    }
  }

  renderReceiverName() {
    const rc = this.receiver;
    if (!rc.asked) {
      rc.asked = true;
      call("receiver_name", {}).then((r) => {
        rc.kind = r && r.kind;
        rc.name = r && r.name !== undefined ? r.name : null;
        schedule();
      }, () => {});
    }
    const word = rc.kind ? kindWord(rc.kind) : "computer";
    if (rc.editing) {
      return h("form.receiver-form.small", {
        key: "rform",
        onsubmit: (e) => {
          e.preventDefault();
          const text = rc.text;
          call("set_receiver_name", { name: text }).then(() => {
            const t = text.trim();
            rc.name = t === "" ? null : t;
            rc.editing = false;
            rc.error = "";
            schedule();
            giveBack(rc.from);
          }, (err) => {
            rc.error = errorText(err);
            schedule();
          });
        },
      },
      h("label.muted", { for: "receiver-name" }, "Your name for senders (optional)"),
      h("input", {
        id: "receiver-name", type: "text", maxlength: "40", spellcheck: "false", autocomplete: "off", value: rc.text, focus: true,
        oninput: (e, el) => { rc.text = el.value; schedule(); },
      }),
      h("div.row", null,
        h("button", { type: "button", onclick: () => { rc.editing = false; schedule(); giveBack(rc.from); } }, "Cancel"),
        h("button.primary", { type: "submit" }, "Save")),
      h("p.muted", null, "Leave it empty to show only a " + word + ". Your computer's own name is never sent."),
      errorLine(rc.error));
    }
    return h("div.receiver-line.small", { key: "rline" },
      h("span.muted", null, "Senders see you as: "),
      rc.name !== null && rc.name !== undefined ? [iso(rc.name), " (" + word + ")"] : "a " + word,
      ". ",
      h("button.link", {
        type: "button", onclick: () => {
          rc.from = opener();
          rc.editing = true;
          rc.text = rc.name === null || rc.name === undefined ? "" : String(rc.name);
          schedule();
        },
      }, "Change\u2026"),
      errorLine(rc.error));
  }

  renderReceivedList() {
    const s = this.selection;
    const rows = this.received.map((r) => {
      const selected = s.kind === "received" && s.id === r.id;
      return h("button.side-row" + (selected ? ".selected" : ""), {
        type: "button", key: "r" + r.id, "aria-current": selected ? "true" : null,
        onclick: () => this.select({ kind: "received", id: r.id }),
      },
      h("span.side-name", null, iso(r.name)),
      h("span.side-state" + (r.state === "stopped" ? ".error" : ".muted"), null, this.receivedLine(r)));
    });
    const addSel = s.kind === "add";
    return h("section.side-list", { "aria-label": "Vorles you received" },
      h("h2", null, "Received"),
      rows,
      h("button.side-add" + (addSel ? ".selected" : ""), {
        type: "button", "aria-current": addSel ? "true" : null, onclick: () => this.select({ kind: "add" }),
      }, "+ Add a sharing link\u2026"),
      this.received.length > 0 ? this.renderReceiverName() : null);
  }

  render() {
    const view = this.currentView();
    let area;
    if (view instanceof ReceivedView) area = view.render(this.received.find((r) => r.id === this.selection.id));
    else if (view) area = view.render();
    else if (this.error) area = errorLine(this.error);
    else area = h("p.muted.hint", null, "No vorle yet: make one with \u201cNew vorle\u2026\u201d, or add a sharing link someone sent you.");
    const p = this.problem;
    const banner = p && p.kind === "failed" && this.bannerHidden !== p.message
      ? h("div.banner.error", { role: "alert" },
        h("span.banner-text", null, String(p.message)),
        h("button.banner-close", {
          type: "button", "aria-label": "Close", onclick: () => {
            this.bannerHidden = p.message;
            schedule();
            call("dismiss_app_problem", {}).catch((e) => {
              this.error = errorText(e);
              schedule();
            });
          },
        }, "\u00d7"))
      : null;
    return h("div.card.main-window", { key: "main" },
      banner,
      h("div.panes", null,
        h("nav.side", null, this.renderOwnList(), this.renderReceivedList()),
        h("main.area" + (view ? "" : ".empty"), null, area)));
  }
}

// ---- share popup, stop and quit dialogs ----

class SharePopup {
  constructor(id) {
    this.id = id;
    this.view = null;
    this.answered = false;
    this.note = "";
    this.latest = new Latest();
    listen("sharing-changed", () => this.load());
    this.load();
  }
  load() {
    this.latest.ask(call("share_view", { vorleId: this.id }), (v) => {
      this.answered = true;
      this.view = v && typeof v === "object" ? v : null;
      this.qr = this.view ? qrPicture(this.view.qr_svg) : null;
      schedule();
    }, () => {});
  }
  button(text, command, done) {
    return h("button", {
      type: "button", onclick: () => call(command, { vorleId: this.id }).then(() => {
        this.note = done;
        schedule();
      }, (e) => {
        this.note = errorText(e);
        schedule();
      }),
    }, text);
  }
  render() {
    const v = this.view;
    return h("div.card.share-popup", { key: "share" },
      h("div.row.header", null, h("h1", null, "Share Brennoak"),
        h("button.close", { type: "button", "aria-label": "Close", onclick: () => closeOwnWindow() }, "\u2715")),
      h("p.muted", null, "Anyone with this sharing link can read the vorle."),
      v ? [
        h("div.row", null,
          h("input.link-field", {
            type: "text", readonly: true, value: v.link === null || v.link === undefined ? "" : String(v.link), "aria-label": "Sharing link",
            onfocus: (e, el) => el.select(),
          }),
          this.button("Copy", "copy_link", "Link copied.")),
        this.qr ? h("div.qr", { key: "qr", node: this.qr }) : h("div.qr", { key: "qr-empty" }),
        h("div.row.two", null, this.button("Copy QR image", "copy_qr_image", "QR image copied."),
          this.button("Send by email", "send_by_email", "Your mail program should open now.")),
      ] : this.answered ? h("p", null, "The sharing link is not ready yet: the vorle is getting ready.") : null,
      this.note ? h("p.muted.note", null, this.note) : null);
  }
}

class ConfirmDialog {
  constructor(id) {
    this.id = id; // null for the quit dialog
    this.answer = null;
    this.busy = false;
    this.error = "";
    call("confirm_view", { vorleId: id }).then((a) => {
      this.answer = a && typeof a === "object" ? a : {};
      schedule();
    }, (e) => {
      this.error = errorText(e);
      schedule();
    });
  }
  confirm() {
    this.busy = true;
    this.error = "";
    schedule();
    const p = this.id === null ? call("quit", {}) : call("stop_sharing", { vorleId: this.id }).then(() => closeOwnWindow());
    p.catch((e) => {
      this.busy = false;
      this.error = errorText(e);
      schedule();
    });
  }
  render() {
    const a = this.answer;
    const list = (x) => (Array.isArray(x) ? x.map(String) : []);
    let content = null;
    if (a && this.id !== null) {
      const name = a.name === null || a.name === undefined ? "" : String(a.name);
      content = [
        h("h1", null, name === "" ? "Stop sharing this vorle?" : ["Stop sharing \u201c", iso(name), "\u201d?"]),
        h("div.dialog-body", null,
          h("p", null, "Anyone with the sharing link will no longer be able to download."),
          Number(a.readers) > 0 ? h("p.bold", null, "Someone is still downloading.") : null),
        h("div.actions", null,
          h("button", { type: "button", disabled: this.busy, onclick: () => closeOwnWindow() }, "Keep sharing"),
          h("button.danger", { type: "button", disabled: this.busy, onclick: () => this.confirm() }, "Stop")),
      ];
    } else if (a) {
      const shared = list(a.shared);
      const downloading = list(a.downloading);
      const receiving = list(a.receiving);
      const copying = list(a.copying);
      const dontQuit = !!a.sharing || receiving.length > 0 || copying.length > 0;
      const danger = !!a.sharing || copying.length > 0;
      content = [
        h("h1", null, "Quit Brennoak?"),
        h("div.dialog-body", null,
          shared.length
            ? [h("p", null, "Sharing " + namesList(shared) + " stops: anyone with " + (shared.length === 1 ? "its sharing link" : "their sharing links") + " will no longer be able to download."),
              downloading.length ? h("p.bold", null, "Someone is still downloading from " + namesList(downloading) + ".") : null]
            : h("p", null, "No vorle is being shared."),
          receiving.length ? h("p", null, "Getting " + namesList(receiving) + " stops; it goes on where it was next time.") : null,
          copying.length ? h("p", null, h("span.bold", null, "Copying onto " + namesList(copying) + " is not done."), " It stops, and nothing of it is kept: drop it again next time.") : null),
        h("div.actions", null,
          h("button", { type: "button", disabled: this.busy, onclick: () => closeOwnWindow() }, dontQuit ? "Don't quit" : "Cancel"),
          h("button" + (danger ? ".danger" : ".primary"), { type: "button", disabled: this.busy, onclick: () => this.confirm() }, "Quit")),
      ];
    }
    return h("div.card.dialog", { key: "dialog" },
      errorLine(this.error),
      !a && this.error ? h("div.actions", null, h("button", { type: "button", onclick: () => closeOwnWindow() }, "Close")) : null,
      content);
  }
}

// ---- the frame: what this window shows ----

export function route(hash) {
  const parts = String(hash || "").split("/");
  const first = parts[0];
  const id = parts.slice(1).join("/");
  if (first === "#share" && id !== "") return { kind: "share", id };
  if (first === "#stop" && id !== "") return { kind: "stop", id };
  if (first === "#quit") return { kind: "quit" };
  return { kind: "main" };
}

class Frame {
  constructor() {
    this.route = route(location.hash);
    this.child = null;
    this.failed = "";
    this.cameFromLink = false;
    if (this.route.kind === "share") this.child = new SharePopup(this.route.id);
    else if (this.route.kind === "stop") this.child = new ConfirmDialog(this.route.id);
    else if (this.route.kind === "quit") this.child = new ConfirmDialog(null);
    this.askState(true);
  }
  askState(first) {
    call("app_state", {}).then((s) => {
      if (s && typeof s.platform === "string") document.documentElement.dataset.platform = s.platform;
      if (this.route.kind !== "main") return;
      if (s && s.first_launch && !this.cameFromLink) this.child = new Welcome(this);
      else if (!(this.child instanceof MainWindow)) this.child = new MainWindow(this.cameFromLink);
      schedule();
    }, (e) => {
      if (this.route.kind !== "main" || !first) return;
      this.failed = errorText(e);
      schedule();
    });
  }
  welcomeDone() {
    this.askState(false);
  }
  gotLink() {
    this.cameFromLink = true;
    this.child = new MainWindow(true);
    schedule();
  }
  render() {
    if (this.failed && !this.child) return h("div.card.centred.failed", { key: "failed" }, errorLine(this.failed));
    if (!this.child) return h("div.empty", { key: "empty" });
    return this.child.render();
  }
}

export function start() {
  root = document.getElementById("app");
  if (!root || rootView) return;
  listenCopyProgress();
  rootView = new Frame();
  schedule();
}

start();
