// Command calls, callbacks and channels over the shell's bridge.
//
// A call is posted to the WebKit script-message handler "rz" as
// {id, cmd, args}; the shell answers by calling the global function
// window.__rzReceive with {id, ok: true, value} or {id, ok: false, error}.
// Callbacks (event handlers, channels) are numbered functions the shell
// calls through the same function with {callback, payload}.
// The message format is written down in ui/README.md.

const pending = new Map(); // call id -> {resolve, reject}
const callbacks = new Map(); // callback id -> {fn, once}
let nextId = 1;

function post(message) {
  const handler = window.webkit?.messageHandlers?.rz;
  if (!handler) throw new Error("the Rozuzover bridge is not available in this page");
  handler.postMessage(message);
}

// Registers `fn` and returns the number under which the shell can call it.
export function transformCallback(fn, once = false) {
  const id = nextId++;
  callbacks.set(id, { fn, once });
  return id;
}

export function unregisterCallback(id) {
  callbacks.delete(id);
}

// Calls a command of the shell; resolves with its value, rejects with its error.
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      post({ id, cmd, args });
    } catch (err) {
      pending.delete(id);
      reject(err);
    }
  });
}

// A stream of messages from the shell to one handler. Passed inside `args`
// it travels as {"__channel": id}.
export class Channel {
  constructor(onmessage = () => {}) {
    this.onmessage = onmessage;
    this.id = transformCallback((message) => this.onmessage(message));
  }
  close() {
    unregisterCallback(this.id);
  }
  toJSON() {
    return { __channel: this.id };
  }
}

function receive(message) {
  if (message === null || typeof message !== "object") return;
  if ("callback" in message) {
    const entry = callbacks.get(message.callback);
    if (!entry) return;
    if (entry.once) callbacks.delete(message.callback);
    entry.fn(message.payload);
    return;
  }
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if (message.ok) call.resolve(message.value);
  else call.reject(message.error);
}

if (!window.__rzReceive) {
  Object.defineProperty(window, "__rzReceive", { value: receive });
  Object.defineProperty(window, "__rz", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, Channel }),
  });
}
