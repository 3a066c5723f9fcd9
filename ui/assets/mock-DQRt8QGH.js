// Sample data for working on the page in an ordinary browser: open
// index.html?mock. Answers the calls the page makes without a back end.

const listeners = new Map(); // event -> Set of handlers
let nextEventId = 1;

const samples = {
  "app.state": () => ({ ready: true, sample: true, version: "0.3.3" }),
  "app.locale": () => "en",
};

export async function invoke(cmd, args = {}) {
  if (cmd !== "rpc") throw `Command ${cmd} not allowed by ACL`;
  const answer = samples[args.method];
  if (!answer) throw { code: "not_found", message: `unknown method ${args.method}` };
  setTimeout(() => deliver("core", { name: "sample.called", payload: { method: args.method } }), 10);
  return answer(args.params);
}

export async function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return async () => listeners.get(event)?.delete(handler);
}

function deliver(event, payload) {
  for (const handler of listeners.get(event) ?? []) handler({ event, id: nextEventId++, payload });
}
