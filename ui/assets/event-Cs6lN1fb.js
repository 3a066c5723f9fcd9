// Events: listen, listen once and emit, over the shell's event operations.
// The back end's events arrive on the channel "core"; each delivery is
// {event, id, payload} with payload {name, payload} (see ui/README.md).
import { invoke, transformCallback, unregisterCallback } from "./core-BUhCcD2K.js";

// Calls `handler` for every event of that name; resolves with a function
// that stops listening.
export async function listen(event, handler) {
  const callback = transformCallback(handler);
  let eventId;
  try {
    eventId = await invoke("event:listen", { event, handler: callback });
  } catch (err) {
    unregisterCallback(callback);
    throw err;
  }
  let stopped = false;
  return async () => {
    if (stopped) return;
    stopped = true;
    unregisterCallback(callback);
    await invoke("event:unlisten", { event, eventId });
  };
}

// Like listen, for the first event only.
export async function once(event, handler) {
  let unlisten = null;
  let fired = false;
  unlisten = await listen(event, (e) => {
    if (fired) return;
    fired = true;
    if (unlisten) unlisten();
    handler(e);
  });
  if (fired) unlisten();
  return unlisten;
}

export function emit(event, payload) {
  return invoke("event:emit", { event, payload });
}

export function emitTo(target, event, payload) {
  return invoke("event:emit_to", { target, event, payload });
}
