"use strict";
(function () {
  // ---- Helpers of plain values: no page needed -----------------------------
  // Node's test runner loads them from this file, where there is no document
  // (tests/web/viewer_helpers.test.mjs).

  // The capture interval of the presenter's app in milliseconds, from the
  // page's data-speed. Guarded so that a missing or odd value still gives a
  // working page.
  function intervalFrom(speedText) {
    const speed = Number.parseInt(speedText, 10);
    return Number.isFinite(speed) && speed > 0 ? Math.min(Math.max(speed, 100), 10000) : 1000;
  }

  // How long ago, as the status line says it.
  function ageText(ms) {
    const s = Math.floor(ms / 1000);
    if (s < 2) return "just now";
    if (s < 60) return s + " s ago";
    const m = Math.floor(s / 60);
    if (m < 60) return m + " min ago";
    return Math.floor(m / 60) + " h ago";
  }

  // The memo as shown: line ends made LF, trailing blank space dropped.
  function memoTextOf(raw) {
    return raw.replace(/\r\n?/g, "\n").replace(/\s+$/, "");
  }

  const addressPattern = /\bhttps?:\/\/[^\s<>"'`]+/gi;

  // The memo split into plain text and links: a string for text, and
  // {text, href} for an http or https address (the text as written, the
  // address as parsed). An address that does not parse stays text.
  function memoParts(text) {
    const parts = [];
    let last = 0;
    for (const match of text.matchAll(addressPattern)) {
      const address = trimAddress(match[0]);
      const start = match.index;
      if (start > last) parts.push(text.slice(last, start));
      const href = linkHref(address);
      parts.push(href ? { text: address, href } : address);
      last = start + address.length;
    }
    if (last < text.length) parts.push(text.slice(last));
    return parts;
  }

  // Leaves sentence punctuation after an address outside the link; a closing
  // bracket stays when the address opened one.
  function trimAddress(address) {
    for (;;) {
      const end = address.slice(-1);
      if (".,;:!?'\"".includes(end)) { address = address.slice(0, -1); continue; }
      const open = { ")": "(", "]": "[", "}": "{" }[end];
      if (open && address.split(open).length <= address.split(end).length - 1) { address = address.slice(0, -1); continue; }
      return address;
    }
  }

  // Where a link to the address goes, or null for anything but a valid http
  // or https address.
  function linkHref(address) {
    let parsed;
    try { parsed = new URL(address); } catch (error) { return null; }
    if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
    return parsed.href;
  }

  // The name of a saved picture: the title with the characters that are
  // unsafe in file names made "-", and the time the picture arrived.
  function pictureFileName(title, when) {
    const pad = (n) => String(n).padStart(2, "0");
    const stamp = when.getFullYear() + "-" + pad(when.getMonth() + 1) + "-" + pad(when.getDate()) +
      "_" + pad(when.getHours()) + pad(when.getMinutes()) + pad(when.getSeconds());
    return (title.replace(/[^\p{L}\p{N} _.-]+/gu, "-").replace(/^[-. ]+|[-. ]+$/g, "") || "screen") + "_" + stamp + ".jpg";
  }

  // ---- When to ask for the picture -----------------------------------------
  // The capture app writes the picture at the ticks of its timer, one interval
  // apart, and the page cannot see when. Asked at a fixed moment every
  // interval, a new picture would wait anywhere up to an interval for the next
  // request (half an interval on average, on top of the app's own wait for
  // its tick). So while the picture keeps changing, the requests learn the
  // moment of the writes from what they find:
  // - `due` is when the next regular request goes, just after the expected
  //   write; the write may come up to `spread` earlier.
  // - After two changes in a row, a request tries to go earlier than `due`:
  //   by half the spread while that is wider than two fine steps, and every
  //   32nd by a quarter or a sixteenth of an interval in turn, in case the
  //   capture started anew at another moment. Changed: the write came before
  //   it, and `due` moves there, a fine step later (not on the edge: the next
  //   write may come a little later). A fine step is a hundredth of the
  //   interval, 5 to 10 ms.
  // - No change within a run of changes: the write is still to come (the
  //   request was early, or the write late), or the screen stopped changing.
  //   The page asks again at `due` (when it was earlier), two fine steps
  //   after it, and after four changes or more in a row, where a late write
  //   is the likelier, eight fine steps after it. A change found moves `due`
  //   there; none found ends the run. Changes again at once after a long run
  //   ended make the next try a wide one: the writes may have come later for
  //   good, and a `due` just before them finds a change at every request.
  // - The spread widens by a sixteenth of a fine step with every change, so
  //   the page keeps checking; `due` moves on by whole intervals, so it does
  //   not drift with the timer's delays.
  // A still picture is asked for once an interval; a changing one a few
  // percent more often (the requests that came too early are asked again),
  // and once or twice more when it stops changing.
  function pacingStart(now, interval) {
    return { due: now, spread: interval, changes: 0, lead: 0, wide: false, asking: null, tries: 0, stopped: false };
  }

  // The pacing after a picture request that started at `started` and whose
  // picture was dealt with at `ended` (`changed`: other bytes than before):
  // the new state and when the next request starts. `lead` is how much
  // earlier than `due` that request went; `asking`, while the page asks
  // again after no change, when the first request without it went and
  // whether the run was long.
  function pacingNext(previous, { started, ended, changed }, interval) {
    const fine = Math.min(10, Math.max(5, interval / 100));
    const pace = { ...previous, asking: null };
    const asked = previous.asking;
    const tryEarlier = () => {
      pace.wide = false;
      if (pace.changes < 2) return 0;
      pace.tries += 1;
      if (pace.tries % 32 === 0) {
        pace.wide = true;
        return pace.tries % 64 === 0 ? interval / 16 : interval / 4;
      }
      return pace.spread > 2 * fine ? pace.spread / 2 : 0;
    };
    let at;
    if (changed) {
      if (asked) {                            // the write came after the first ask
        pace.spread = Math.max(fine, started - asked.from);
        pace.due = started;
        pace.changes = Math.max(2, pace.changes + 1);
      } else {
        if (pace.lead > 0) {                  // earlier worked: the write came before it
          pace.spread = pace.wide ? interval - pace.lead : Math.max(fine, pace.spread - pace.lead);
          pace.due = started + fine;          // not on the edge: the next write may come a little later
        } else {
          pace.spread = Math.min(interval, pace.spread + fine / 16);
        }
        if (pace.stopped) pace.tries = Math.floor(pace.tries / 64) * 64 + 31;
        pace.changes += 1;
      }
      pace.stopped = false;
      pace.due += interval;
      at = pace.due - tryEarlier();
    } else if (pace.changes >= 2) {           // no change within a run
      if (!asked && pace.lead > 0) pace.spread = Math.max(fine, Math.min(pace.spread, pace.lead));
      const long = asked ? asked.long : pace.changes >= 4;
      const again = [0, 2 * fine, ...(long ? [8 * fine] : [])].map((after) => pace.due + after).find((t) => t > started);
      if (again !== undefined) {
        pace.asking = { from: asked ? asked.from : started, long };
        at = again;
      } else {                                // the screen stopped, or the writes came later
        pace.changes = 0;
        pace.stopped = long;
        pace.due += interval;
        at = pace.due;
      }
    } else {
      pace.changes = 0;
      pace.stopped = false;
      pace.due += interval;
      at = pace.due;
    }
    pace.lead = pace.asking ? 0 : pace.due - at;
    if (at < ended) {                         // that request took too long: at once, no catching up
      at = ended;
      if (!pace.asking) {
        pace.due = ended;
        pace.lead = 0;
      }
    }
    return { pace, at };
  }

  if (typeof document === "undefined") {
    module.exports = { intervalFrom, ageText, memoTextOf, memoParts, trimAddress, pictureFileName, pacingStart, pacingNext };
    return;
  }

  // ---- The page ------------------------------------------------------------
  const interval = intervalFrom(document.documentElement.getAttribute("data-speed"));
  const fetchTimeout = Math.max(15000, 4 * interval);   // a request that hangs this long has failed
  const staleAfter = Math.max(5000, 3 * interval);      // a picture this old is shown as stale
  const memoEvery = Math.max(5000, interval);
  const longestBackoff = 15000;

  const $ = (id) => document.getElementById(id);
  const app = $("app"), stage = $("stage"), scroller = $("scroller"), frame = $("frame");
  const statusText = $("status-text"), announce = $("announce");
  const waiting = $("waiting"), lost = $("lost"), lostDetail = $("lost-detail"), ageBadge = $("age-badge");
  const fitToggle = $("fit-toggle"), saveButton = $("save"), fullButton = $("fullscreen");
  const memo = $("memo"), memoText = $("memo-text");

  const titleText = $("title").textContent.trim();
  if (!document.title.trim()) document.title = titleText || "Shared screen";

  // ---- State --------------------------------------------------------------
  let counter = Date.now();        // query part that makes every request new to caches
  let inFlight = null;             // {controller, started} of the one running request
  let timer = 0;                   // the pending next step
  let nextStepAt = 0;
  let kickPending = false;         // a wake-up came while a request ran
  let failures = 0;                // consecutive failed picture requests
  let backoffStep = 0;
  let failureKind = "";
  let shownBytes = null;           // bytes of the picture on screen
  let shownUrl = "";
  let frameReceivedAt = 0;         // performance.now() of the last good answer
  let frameReceivedDate = null;
  let pictureChangedAt = 0;
  let memoDueAt = 0;
  let memoShown = null;
  let state = "connecting";
  let pacing = null;               // when to ask (pacingNext); null after a failure or a wake-up
  let pictureChanged = false;      // the last good picture request brought other bytes

  // ---- Picture loop: one request at a time, about one an interval ----------
  function schedule(delay) {
    clearTimeout(timer);
    nextStepAt = performance.now() + delay;
    timer = setTimeout(step, Math.max(0, delay));
  }

  async function step() {
    timer = 0;
    if (inFlight) return;
    if (document.hidden) return;          // resumes on visibilitychange
    const started = performance.now();
    let ok = false;
    try {
      ok = await request(fetchPicture);
      // The memo comes whenever the server answered, even without a picture.
      const answered = ok || failureKind !== "network";
      if (answered && performance.now() >= memoDueAt && !document.hidden) {
        await request(fetchMemo);         // after the picture, never beside it
        memoDueAt = performance.now() + memoEvery;
      }
    } catch (error) {
      // Whatever went wrong, the loop goes on below.
    }
    if (kickPending) {
      kickPending = false;
      backoffStep = 0;
      pacing = null;
      schedule(0);
    } else if (ok) {
      const now = performance.now();
      const next = pacingNext(pacing || pacingStart(started, interval), { started, ended: now, changed: pictureChanged }, interval);
      pacing = next.pace;
      schedule(next.at - now);
    } else {
      pacing = null;
      schedule(nextBackoff());
    }
    render();
  }

  // Runs one request with a deadline; the loop never has two at once.
  async function request(work) {
    const controller = new AbortController();
    inFlight = { controller, started: performance.now() };
    const deadline = setTimeout(() => controller.abort(), fetchTimeout);
    try {
      return await work(controller.signal);
    } finally {
      clearTimeout(deadline);
      inFlight = null;
    }
  }

  async function fetchPicture(signal) {
    let bytes;
    try {
      const response = await fetch("/desktop.jpg?" + (++counter), { cache: "no-store", signal });
      if (!response.ok) {
        await response.arrayBuffer().catch(() => null);
        return failed("server");
      }
      bytes = new Uint8Array(await response.arrayBuffer());
    } catch (error) {
      return failed("network");
    }
    pictureChanged = !sameBytes(bytes, shownBytes);
    if (pictureChanged) {
      try {
        await showPicture(bytes);
      } catch (error) {
        return failed("picture");
      }
      pictureChangedAt = performance.now();
    }
    frameReceivedAt = performance.now();
    frameReceivedDate = new Date();
    if (failures >= 2) say("Connected again.");
    failures = 0;
    backoffStep = 0;
    return true;
  }

  function failed(kind) {
    failures += 1;
    backoffStep += 1;
    failureKind = kind;
    if (failures === 2) say(kind === "network" ? "Connection lost, retrying." : "No picture from the server, retrying.");
    return false;
  }

  function nextBackoff() {
    // The first retry comes soon; then 1, 2, 4, 8, 15 s with a little spread, so
    // that many viewers do not all knock at the same moment.
    if (backoffStep <= 1) return Math.min(interval, 1000);
    const base = Math.min(longestBackoff, 1000 * 2 ** (backoffStep - 2));
    return base * (0.8 + 0.4 * Math.random());
  }

  function sameBytes(a, b) {
    if (!a || !b || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  // Decodes the new picture off-screen and swaps only a ready picture in, so the
  // screen never flickers or shows a broken image.
  async function showPicture(bytes) {
    const url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
    const next = new Image();
    next.src = url;
    try {
      if (next.decode) await next.decode();
      else await new Promise((resolve, reject) => { next.onload = resolve; next.onerror = reject; });
      if (!next.naturalWidth) throw new Error("empty picture");
    } catch (error) {
      URL.revokeObjectURL(url);
      throw error;
    }
    const old = shownUrl;
    frame.src = url;
    frame.hidden = false;
    shownUrl = url;
    shownBytes = bytes;
    app.style.setProperty("--frame-ratio", next.naturalWidth + " / " + next.naturalHeight);
    if (old) setTimeout(() => URL.revokeObjectURL(old), 1000);
    saveButton.disabled = false;
  }

  // ---- The memo: plain text, links made from http and https addresses only --
  async function fetchMemo(signal) {
    try {
      const response = await fetch("/memo.txt?" + (++counter), { cache: "no-store", signal });
      const text = await response.text();  // read whole in every case: then the request is over
      if (response.status === 404) { showMemo(""); return true; }
      if (!response.ok) return false;
      showMemo(text);
      return true;
    } catch (error) {
      return false;                       // keep what is shown
    }
  }

  function showMemo(raw) {
    const text = memoTextOf(raw);
    if (text === memoShown) return;       // leave a reader's selection alone
    memoShown = text;
    memoText.replaceChildren(...memoParts(text).map((part) => (typeof part === "string" ? part : link(part))));
    memo.hidden = text === "";
  }

  function link(part) {
    const a = document.createElement("a");
    a.href = part.href;
    a.textContent = part.text;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    return a;
  }

  // ---- What the viewer sees about freshness ---------------------------------
  function render() {
    const now = performance.now();
    const age = frameReceivedAt ? now - frameReceivedAt : Infinity;
    let next;
    if (failures >= 2) next = "lost";
    else if (!frameReceivedAt) next = "connecting";
    else if (age > staleAfter) next = "stale";
    else next = "live";
    if (next !== state) {
      state = next;
      app.dataset.state = state;
    }

    if (state === "connecting") {
      statusText.textContent = "Connecting…";
    } else if (state === "lost") {
      const what = failureKind === "network" ? "Connection lost, retrying" : "No picture from the server, retrying";
      statusText.textContent = frameReceivedAt ? what + " · last picture " + ageText(age) : what;
    } else {
      let text = "Updated " + ageText(age);
      const same = now - pictureChangedAt;
      if (same >= 60000) text += " · same picture for " + ageText(same).replace(" ago", "");
      statusText.textContent = text;
    }

    waiting.hidden = !!frameReceivedAt || state === "lost";
    lost.hidden = state !== "lost";
    if (state === "lost") {
      const wait = Math.max(0, Math.ceil((nextStepAt - now) / 1000));
      const heading = lost.querySelector("h2");
      heading.textContent = failureKind === "network" ? "Connection lost, retrying…" : "No picture from the server, retrying…";
      const parts = [];
      if (frameReceivedAt) parts.push("Last picture received " + ageText(age) + ".");
      parts.push(inFlight || timer === 0 ? "Trying now…" : "Next try in " + wait + " s.");
      lostDetail.textContent = parts.join(" ");
    }
    ageBadge.textContent = frameReceivedAt ? "Picture " + ageText(age).replace(" ago", " old") : "";
  }

  function say(text) { announce.textContent = text; }

  // ---- Waking up: tab shown again, phone awake, network back ----------------
  function kick() {
    if (document.hidden) return;
    if (inFlight) {
      kickPending = true;
      // A request left over from before a sleep may never answer.
      if (performance.now() - inFlight.started > 2 * interval + 2000) inFlight.controller.abort();
      return;
    }
    backoffStep = 0;
    pacing = null;
    schedule(0);
  }

  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) { kick(); render(); }
  });
  window.addEventListener("online", kick);
  window.addEventListener("pageshow", (event) => { if (event.persisted) kick(); });
  document.addEventListener("resume", kick);
  $("retry").addEventListener("click", kick);
  setInterval(() => { if (!document.hidden) render(); }, 1000);

  // ---- Viewing modes -------------------------------------------------------
  function setActualSize(on) {
    stage.classList.toggle("actual", on);
    fitToggle.setAttribute("aria-pressed", String(on));
    if (on) {                             // start from the middle of the picture
      scroller.scrollLeft = (scroller.scrollWidth - scroller.clientWidth) / 2;
      scroller.scrollTop = (scroller.scrollHeight - scroller.clientHeight) / 2;
    }
  }
  fitToggle.addEventListener("click", () => setActualSize(!stage.classList.contains("actual")));

  // Dragging with the mouse pans the picture at actual size (touch pans natively).
  let pan = null;
  scroller.addEventListener("pointerdown", (event) => {
    if (event.pointerType !== "mouse" || event.button !== 0 || !stage.classList.contains("actual")) return;
    pan = { x: event.clientX, y: event.clientY, id: event.pointerId };
    scroller.setPointerCapture(event.pointerId);
    scroller.classList.add("panning");
    event.preventDefault();
  });
  scroller.addEventListener("pointermove", (event) => {
    if (!pan || event.pointerId !== pan.id) return;
    scroller.scrollLeft -= event.clientX - pan.x;
    scroller.scrollTop -= event.clientY - pan.y;
    pan.x = event.clientX;
    pan.y = event.clientY;
  });
  const endPan = () => { pan = null; scroller.classList.remove("panning"); };
  scroller.addEventListener("pointerup", endPan);
  scroller.addEventListener("pointercancel", endPan);

  // Full screen: the browser's where it has one, else the page fills the window
  // (as on iPhone, where only videos may go full screen).
  const nativeFull = !!(document.fullscreenEnabled || document.webkitFullscreenEnabled);
  const fullElement = () => document.fullscreenElement || document.webkitFullscreenElement || null;

  function isFull() { return app.classList.contains("full"); }

  function syncFull() {
    const on = fullElement() === app || app.classList.contains("pseudo");
    app.classList.toggle("full", on);
    fullButton.querySelector(".label").textContent = on ? "Exit full screen" : "Full screen";
    fullButton.title = on ? "Exit full screen (F)" : "Full screen (F)";
    document.documentElement.style.overflow = app.classList.contains("pseudo") ? "hidden" : "";
    if (on) wakeControls(); else app.classList.remove("idle");
  }

  async function toggleFull() {
    if (isFull()) {
      if (app.classList.contains("pseudo")) app.classList.remove("pseudo");
      else await (document.exitFullscreen || document.webkitExitFullscreen).call(document).catch(() => {});
      syncFull();
      return;
    }
    if (nativeFull) {
      try {
        await (app.requestFullscreen || app.webkitRequestFullscreen).call(app);
        syncFull();
        return;
      } catch (error) {
        // refused (for example in an embedded view): fall back to the page's own
      }
    }
    app.classList.add("pseudo");
    syncFull();
  }
  fullButton.addEventListener("click", toggleFull);
  document.addEventListener("fullscreenchange", syncFull);
  document.addEventListener("webkitfullscreenchange", syncFull);

  // In full screen the bar hides after a few quiet seconds and comes back on any touch.
  let idleTimer = 0;
  function wakeControls() {
    app.classList.remove("idle");
    clearTimeout(idleTimer);
    if (isFull()) idleTimer = setTimeout(() => app.classList.add("idle"), 3000);
  }
  for (const type of ["pointermove", "pointerdown", "keydown", "focusin"]) {
    app.addEventListener(type, () => { if (isFull()) wakeControls(); }, { passive: true });
  }

  // Keys: f full screen; Space or 1 fit or actual size; Escape leaves the in-page full screen.
  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing || event.repeat) return;
    const target = event.target;
    if (target.closest && target.closest("input, textarea, select, [contenteditable]")) return;
    const onControl = target.closest && target.closest("button, a");
    if (event.key === "f" || event.key === "F") {
      event.preventDefault();
      toggleFull();
    } else if (event.key === "1" || (event.key === " " && !onControl)) {
      event.preventDefault();
      setActualSize(!stage.classList.contains("actual"));
    } else if (event.key === "Escape" && app.classList.contains("pseudo")) {
      toggleFull();
    }
  });

  // Saves the picture on screen, exactly as received, under the title and its time.
  saveButton.addEventListener("click", () => {
    if (!shownUrl) return;
    const a = document.createElement("a");
    a.href = shownUrl;
    a.download = pictureFileName(titleText, frameReceivedDate || new Date());
    document.body.append(a);
    a.click();
    a.remove();
  });

  render();
  schedule(0);
})();
