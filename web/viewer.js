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

  // The title's markup from the text of the page's last element: the server
  // puts the title on a line of its own there, and appends the request's
  // body on the next line (a settings value holds no line break).
  function titleSourceOf(text) {
    const end = text.search(/[\r\n]/);
    return end < 0 ? text : text.slice(0, end);
  }

  // The text a title's markup shows as text, for the tab and a saved
  // picture's name: the text of `node` and its descendants, without what
  // never shows as text (script, style, template) and the content of form
  // fields (textarea, select), blank space collapsed.
  function shownTextOf(node) {
    const hidden = new Set(["SCRIPT", "STYLE", "TEMPLATE", "TEXTAREA", "SELECT"]);
    const collect = (n) => {
      if (n.nodeType === 3) return n.data;
      if (n.nodeType !== 1 && n.nodeType !== 11) return "";
      if (hidden.has(String(n.nodeName).toUpperCase())) return "";
      let text = "";
      for (const child of n.childNodes) text += collect(child);
      return text;
    };
    return collect(node).replace(/\s+/g, " ").trim();
  }

  // ---- When to ask for the picture -----------------------------------------
  // The capture app writes the picture at the ticks of its timer, one interval
  // apart, and only when the screen changed; the page cannot see when. Asked
  // at a fixed moment every interval, a new picture would wait anywhere up to
  // an interval for the next request (half an interval on average, on top of
  // the app's own wait for its tick). So the requests learn the moment of the
  // writes from what they find, and go just after it:
  // - `due` is when the next regular request goes, on a schedule of whole
  //   intervals; the write is believed to come within `spread` before it.
  //   Unknown at first: a whole interval.
  // - A change found less than an interval after the request before bounds
  //   the write between the two starts. Where the bound meets the believed
  //   span, the span shrinks to the overlap. Where it does not, the writes
  //   vary or moved (a busier capture, the app started anew, a relay's time
  //   slot): the span grows to cover both, or, when that would be wider than
  //   half an interval, becomes the bound alone. `due` goes three fine steps
  //   after a bound that ends before it: not on the edge, as the next write
  //   may come later (on a busy machine one write in ten came 20 to 40 ms
  //   late). A fine step is a hundredth of the interval, 5 to 10 ms.
  // - Regular requests a whole interval apart bound nothing. So, while the
  //   spread is wider than eight fine steps, a request tries to go earlier
  //   than `due` by half the spread, and after every 64th change by a quarter
  //   of an interval until one brings a bound (the writes may have moved
  //   without a sign). A try that finds nothing is asked again when due. The
  //   page tries in the eight intervals after a change that came within eight
  //   intervals of the one before, where the next change is likeliest, and
  //   in every 16th interval. Once the moment is learned, a still screen is
  //   asked once an interval.
  // - After two intervals or more with changes in a row, no change when due
  //   means the run stopped, or its write came late: the page asks again two
  //   fine steps after `due`, and after four or more, eight.
  // - A change found without a bound widens the spread by a sixteenth of a
  //   fine step, so the page checks again now and then. Moments that passed
  //   while a request ran or the page slept are skipped, not caught up.
  // The moments are the page's own clock's, learned from what it found, so
  // the presenter's clock does not matter.
  const probing = 8;      // intervals after a change in which the page tries...
  const close = 8;        // ...when it came within this many intervals of the one before
  const trickle = 16;     // and every 16th interval
  const recheck = 64;     // every 64th change the tries go wide, until one brings a bound

  function pacingStart(now, interval) {
    return { due: now, spread: interval, lead: 0, previous: -Infinity, run: 0, active: 0, since: 0, changes: 0, count: 0, wide: false, wideTry: false };
  }

  // The pacing after a picture request that started at `started` and whose
  // picture was dealt with at `ended` (`changed`: other bytes than before):
  // the new state and when the next request starts. `lead` is how much
  // earlier than `due` that request went, `wideTry` whether it (or the try
  // it asked again after) was a wide one; `previous`, when it started.
  function pacingNext(last, { started, ended, changed }, interval) {
    const fine = Math.min(10, Math.max(5, interval / 100));
    const pace = { ...last, lead: 0, wideTry: false, previous: started };
    let at;
    if (changed) {
      if (started - last.previous < interval) {   // the write came after the request before
        let low = last.wideTry ? last.previous : Math.max(last.previous, last.due - last.spread);
        let high = Math.min(started, last.due);
        if (high <= low) {                        // outside the span: the writes vary, or moved
          low = Math.min(last.previous, last.due - last.spread);
          high = Math.max(started, last.due);
          if (high - low > interval / 2) [low, high] = [last.previous, started];
        }
        // Not on the edge: the next write may come a little later.
        pace.due = high === last.due ? last.due : high + 3 * fine;
        pace.spread = pace.due - low;
        if (last.wideTry) pace.wide = false;
      } else {
        pace.spread = Math.min(interval, last.spread + fine / 16);
      }
      pace.run += 1;
      pace.active = last.since <= close ? probing : 0;
      pace.since = 0;
      pace.changes += 1;
      if (pace.changes % recheck === 0) pace.wide = true;
      pace.due += interval;
    } else if (last.lead > 0) {                   // the try found nothing: ask again when due
      pace.wideTry = last.wideTry;
      at = last.due;
    } else if (last.run >= 2 && started < last.due + (last.run >= 4 ? 8 : 2) * fine) {
      at = last.due + (started < last.due + 2 * fine ? 2 : 8) * fine;
    } else {
      pace.run = 0;
      pace.active = Math.max(0, last.active - 1);
      pace.due += interval;
    }
    if (at === undefined) {
      if (pace.due < ended) pace.due += Math.ceil((ended - pace.due) / interval) * interval;
      pace.count += 1;
      pace.since += 1;
      const probe = pace.active > 0 || pace.count % trickle === 0;
      if (probe && pace.wide) {
        pace.wideTry = true;
        pace.lead = interval / 4;
      } else if (probe && pace.spread > 8 * fine) {
        pace.lead = pace.spread / 2;
      }
      at = pace.due - pace.lead;
    }
    if (at < ended) {                            // no request before the last one ended
      pace.lead = Math.max(0, pace.lead - (ended - at));
      at = ended;
    }
    return { pace, at };
  }

  // The pacing still holds after a pause (a hidden tab, a phone asleep, a
  // failed request) when the page's clock kept pace with the wall clock:
  // `shift` is how much the one moved against the other since. A phone's
  // clock for timers may stand still while it sleeps; then the moments
  // learned no longer match the writes, and the page learns them anew.
  function pacingKept(pace, shift, interval) {
    return pace && Math.abs(shift) <= interval / 10 ? pace : null;
  }


  // ---- Whether to download the picture: the frame signal --------------------
  // The capture app keeps a one-line file beside the picture that names the
  // picture the file holds (docs/capture.md, "The frame signal"):
  //   "pelvar-frame/1 <identity> <length> <crc32> <beat>", or with "- - -"
  //   where it names none.
  // It replaces the picture first and the signal after it, and rewrites the
  // signal every second while it shares (the beat). So the page asks the
  // signal, a few dozen bytes, and downloads the picture only when the signal
  // names another than the one shown; it checks the bytes it got against the
  // signal's length and CRC-32 (a relay keeps the two at different moments,
  // and a picture may be newer or older than the signal it got), and asks
  // again at the next request while they differ. Without a signal (an older
  // app, pictures written by other means), with one that names no picture,
  // and with one that stopped changing (the app ended without a word), the
  // page downloads the picture every time, as before; it looks for a signal
  // again every signalRecheck ms.
  const signalPath = "/desktop.jpg/frame.txt";
  const signalTrust = 4000;     // ms a signal is trusted beyond an interval after it last changed
  const signalRecheckAtLeast = 10000;
  const signalLine = /^pelvar-frame\/1 (?:([0-9a-f]{16}-[0-9]{1,10}) ([0-9]{1,12}) ([0-9a-f]{8})|- - -) [0-9]{1,20}\r?\n?$/;

  // The signal's text as {frame: {id, length, crc} or null}; null for a text
  // that is not a signal.
  function parseSignal(text) {
    const match = signalLine.exec(text);
    if (!match) return null;
    if (match[1] === undefined) return { frame: null };
    return { frame: { id: match[1], length: Number(match[2]), crc: Number.parseInt(match[3], 16) } };
  }

  // CRC-32 of zlib and PNG, as the app computes it (crypto.subtle is missing
  // on plain-HTTP addresses of the LAN, and has no CRC anyway).
  const crcTable = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
    crcTable[n] = c;
  }
  function crc32(bytes) {
    let c = -1;
    for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ -1) >>> 0;
  }

  // What the page knows of the signal: `text` the last one read and
  // `trustedUntil` (page clock); `absentAt` when a look found none (or one
  // not trusted); `shownId` the identity of the picture shown, known only when
  // its bytes were checked against a signal; `checked`, the bytes whose CRC-32
  // is `checkedCrc`.
  function signalStart() {
    return { text: "", trustedUntil: -Infinity, absentAt: null, shownId: "", checked: null, checkedCrc: 0 };
  }

  // Whether `bytes` have the frame's length and CRC-32 (computed once per picture).
  function signalMatches(sig, frame, bytes) {
    if (!frame || !bytes || bytes.length !== frame.length) return false;
    if (sig.checked !== bytes) {
      sig.checked = bytes;
      sig.checkedCrc = crc32(bytes);
    }
    return sig.checkedCrc === frame.crc;
  }

  // Whether the request at `now` asks the signal first.
  function signalDue(sig, now, interval) {
    return sig.absentAt === null || now - sig.absentAt >= Math.max(signalRecheckAtLeast, 4 * interval);
  }

  // After asking the signal at `started`: `answer` is its text, "absent" (404,
  // or a text that is no signal) or "error" (any other failed answer);
  // `shown` the bytes on screen (null for none). Returns whether to download
  // the picture and, if so, the frame the signal expects (null: none known,
  // as before).
  function signalRead(sig, answer, started, interval, shown) {
    const parsed = answer === "absent" || answer === "error" ? null : parseSignal(answer);
    if (!parsed) {
      if (answer !== "error") Object.assign(sig, { text: "", absentAt: started, shownId: "" });
      return { download: true, expect: null };
    }
    if (answer !== sig.text) {                // it changed: the app is alive
      sig.text = answer;
      sig.trustedUntil = started + interval + signalTrust;
    }
    if (started > sig.trustedUntil) {         // it stopped changing
      Object.assign(sig, { absentAt: started, shownId: "" });
      return { download: true, expect: null };
    }
    sig.absentAt = null;
    if (!parsed.frame) {
      sig.shownId = "";
      return { download: true, expect: null };
    }
    if (parsed.frame.id === sig.shownId) return { download: false, expect: null };
    // Bytes shown whose identity is not known (they came without a signal, or
    // with one they did not match: a picture newer than its signal) take
    // the identity of a frame of the same length and CRC-32, rather than be
    // downloaded again.
    if (sig.shownId === "" && signalMatches(sig, parsed.frame, shown)) {
      sig.shownId = parsed.frame.id;
      return { download: false, expect: null };
    }
    return { download: true, expect: parsed.frame };
  }

  // Whether a response's declared length already shows that it is not the
  // frame expected but, most likely, the one shown (`shownLength`, 0 for
  // none): a relay's copy older than its signal, whose body need not be
  // downloaded again.
  function signalLengthDiffers(expect, declared, shownLength) {
    if (!expect || declared === null || !/^[0-9]+$/.test(declared)) return false;
    const length = Number(declared);
    return length !== expect.length && length === shownLength;
  }

  // After a download: the identity of the bytes now shown is that of the
  // frame expected when they are its bytes, else unknown (and the next
  // request downloads again). Returns whether they were.
  function signalChecked(sig, expect, bytes) {
    const matches = signalMatches(sig, expect, bytes);
    sig.shownId = matches ? expect.id : "";
    return matches;
  }

  if (typeof document === "undefined") {
    module.exports = {
      intervalFrom, ageText, memoTextOf, memoParts, trimAddress, pictureFileName, titleSourceOf, shownTextOf,
      pacingStart, pacingNext, pacingKept,
      parseSignal, crc32, signalStart, signalDue, signalRead, signalLengthDiffers, signalChecked, signalPath,
    };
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

  // The title is the last thing of the page, after this script, so it is
  // shown once the page is read. Its markup is parsed on its own into the
  // heading: whatever it leaves open ends there (script in it never runs).
  let titleText = "";
  function showTitle() {
    const source = $("title-source");
    if (!source) return;
    const heading = $("title");
    heading.innerHTML = titleSourceOf(source.textContent);
    titleText = shownTextOf(heading);
    if (titleText) document.title = titleText;
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", showTitle, { once: true });
  } else {
    showTitle();
  }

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
  let frameRatio = "";
  let frameReceivedAt = 0;         // performance.now() of the last good answer
  let frameReceivedDate = null;
  let pictureChangedAt = 0;
  let memoDueAt = 0;
  let memoShown = null;
  let state = "connecting";
  let pacing = null;               // when to ask (pacingNext), kept through pauses (pacingKept)
  let pacingClock = 0;             // Date.now() - performance.now() when `pacing` was made
  let pictureChanged = false;      // the last good picture request brought other bytes
  const frameSignal = signalStart();  // what the frame signal said (signalRead)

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
      schedule(0);
    } else if (ok) {
      const now = performance.now();
      const clock = Date.now() - now;
      pacing = pacingKept(pacing, clock - pacingClock, interval);
      const next = pacingNext(pacing || pacingStart(started, interval), { started, ended: now, changed: pictureChanged }, interval);
      pacing = next.pace;
      pacingClock = clock;
      schedule(next.at - now);
    } else {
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
    let expect = null;
    if (signalDue(frameSignal, performance.now(), interval)) {
      const asked = performance.now();
      let answer;
      try {
        const response = await fetch(signalPath + "?" + (++counter), { cache: "no-store", signal });
        const text = await response.text();
        answer = response.ok ? text : response.status === 404 ? "absent" : "error";
      } catch (error) {
        return failed("network");
      }
      const read = signalRead(frameSignal, answer, asked, interval, shownBytes);
      if (!read.download) return pictureConfirmed(false);   // the picture shown is the current one
      expect = read.expect;
    }
    let bytes;
    // Its own controller, so that a picture that is not the one expected
    // need not be downloaded whole.
    const download = new AbortController();
    const abort = () => download.abort();
    signal.addEventListener("abort", abort);
    try {
      const response = await fetch("/desktop.jpg?" + (++counter), { cache: "no-store", signal: download.signal });
      if (!response.ok) {
        await response.arrayBuffer().catch(() => null);
        return failed("server");
      }
      if (signalLengthDiffers(expect, response.headers.get("Content-Length"), shownBytes ? shownBytes.length : 0)) {
        // A relay's copy older than its signal: asked again next time.
        download.abort();
        await response.arrayBuffer().catch(() => null);
        signalChecked(frameSignal, expect, new Uint8Array(0));
        return pictureConfirmed(false);
      }
      bytes = new Uint8Array(await response.arrayBuffer());
    } catch (error) {
      return failed("network");
    } finally {
      signal.removeEventListener("abort", abort);
    }
    pictureChanged = !sameBytes(bytes, shownBytes);
    if (pictureChanged) {
      try {
        await showPicture(bytes);
      } catch (error) {
        signalChecked(frameSignal, null, bytes);   // what is shown is not known to be named
        return failed("picture");
      }
      pictureChangedAt = performance.now();
    }
    // Only now, with these bytes on screen, may they take the signal's identity.
    signalChecked(frameSignal, expect, bytes);
    return pictureConfirmed(pictureChanged);
  }

  // A good answer: the picture shown is the server's (or a newer one is on
  // its way), so the status says "Updated just now".
  function pictureConfirmed(changed) {
    pictureChanged = changed;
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
    const ratio = next.naturalWidth + " / " + next.naturalHeight;
    if (ratio !== frameRatio) {           // a new value lays the page out again; the same one need not
      frameRatio = ratio;
      app.style.setProperty("--frame-ratio", ratio);
    }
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
