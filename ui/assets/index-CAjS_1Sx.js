// The application bundle for now: the boot state, a form to call any
// back-end method with JSON parameters, the answer, and the events that
// arrive on the channel "core". Plain DOM code; texts are only ever set
// through textContent, never parsed as HTML.

const MOCK = new URLSearchParams(location.search).has("mock");
const MAX_EVENTS = 200;

let bridgePromise = null;

// The framework modules are loaded when first needed; ?mock loads the
// sample-data module instead.
function bridge() {
  if (!bridgePromise) {
    bridgePromise = MOCK
      ? import("./mock-DQRt8QGH.js")
      : Promise.all([import("./core-BUhCcD2K.js"), import("./event-Cs6lN1fb.js")]).then(
          ([core, event]) => ({ invoke: core.invoke, listen: event.listen }),
        );
  }
  return bridgePromise;
}

async function rpc(method, params) {
  const { invoke } = await bridge();
  return invoke("rpc", { method, params });
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

function pretty(value) {
  if (value === undefined) return "";
  if (typeof value === "string") return value;
  return JSON.stringify(value, null, 2);
}

function render(root) {
  const bootView = el("pre", { className: "json", textContent: "…" });
  const method = el("input", { id: "method", value: "app.state", spellcheck: false });
  const params = el("textarea", { id: "params", value: "{}", rows: 6, spellcheck: false });
  const callButton = el("button", { type: "submit", textContent: "Call" });
  const answer = el("pre", { className: "json", textContent: "" });
  const events = el("ol", { className: "events" });

  const form = el(
    "form",
    { className: "call" },
    el("label", { htmlFor: "method", textContent: "Method" }),
    method,
    el("label", { htmlFor: "params", textContent: "Params (JSON)" }),
    params,
    callButton,
  );

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    let parsed;
    try {
      parsed = params.value.trim() === "" ? null : JSON.parse(params.value);
    } catch (err) {
      showAnswer(answer, false, `params are not JSON: ${err.message}`);
      return;
    }
    callButton.disabled = true;
    try {
      showAnswer(answer, true, await rpc(method.value.trim(), parsed));
    } catch (err) {
      showAnswer(answer, false, err);
    } finally {
      callButton.disabled = false;
    }
  });

  root.replaceChildren(
    el(
      "header",
      {},
      el("img", { src: "/rozuzover.svg", alt: "", className: "logo" }),
      el("h1", { textContent: "Rozuzover" }),
      el("span", { className: "mode", textContent: MOCK ? "sample data" : "" }),
    ),
    el(
      "main",
      {},
      el("section", {}, el("h2", { textContent: "Boot state" }), bootView),
      el("section", {}, el("h2", { textContent: "Call a method" }), form, answer),
      el("section", {}, el("h2", { textContent: "Events" }), events),
    ),
  );

  return { bootView, events };
}

function showAnswer(node, ok, value) {
  node.classList.toggle("error", !ok);
  node.textContent = pretty(value);
}

function addEvent(list, delivery) {
  const { name, payload } = delivery?.payload ?? {};
  const item = el(
    "li",
    {},
    el("time", { textContent: new Date().toLocaleTimeString() }),
    el("strong", { textContent: name ?? "(unnamed)" }),
    el("pre", { className: "json", textContent: pretty(payload) }),
  );
  list.prepend(item);
  while (list.childElementCount > MAX_EVENTS) list.lastElementChild.remove();
}

async function start() {
  const { bootView, events } = render(document.getElementById("root"));
  try {
    const { listen } = await bridge();
    await listen("core", (delivery) => addEvent(events, delivery));
  } catch (err) {
    addEvent(events, { payload: { name: "listen failed", payload: pretty(err) } });
  }
  try {
    showAnswer(bootView, true, await rpc("app.state", {}));
  } catch (err) {
    showAnswer(bootView, false, err);
  }
}

start();
