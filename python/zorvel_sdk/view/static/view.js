// The live view's page script: embeds the plots (a Bokeh document from doc.json),
// reads the server's event stream (min/max per pixel column, per module) and
// redraws once per animation frame when something changed.
"use strict";
(function () {
  const settings = JSON.parse(document.getElementById("zorvel-view").textContent);
  const token = new URLSearchParams(location.search).get("token");
  // What the tests and the benchmark read: frames drawn, delays from arrival to drawing.
  const stats = (window.zorvelView = {
    frames: 0, delays: [], newest: null, state: "connecting", reason: null, messages: 0, modules: [], ready: false,
  });
  const $ = (id) => document.getElementById(id);
  const state = { window: settings.window, hp: "off", notch: "off", paused: false, hidden: new Set() };
  let traces = [];        // one per signal module
  let eventsSource = null;
  let events = [];        // [seconds, label], oldest first
  let eventsDirty = false;
  let xRange = null;
  let rootView = null;
  let stream = null;
  let waiting = [];       // arrival times of data applied but not yet drawn

  function address(path, params) {
    const u = new URL(path, location.href);
    u.search = "";
    if (token) u.searchParams.set("token", token);
    for (const [k, v] of Object.entries(params || {})) u.searchParams.set(k, v);
    return u.toString();
  }

  function decode(b64) {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    return new Float32Array(bytes.buffer);
  }

  // Rounds up to 1, 2 or 5 times a power of ten.
  function nice(x) {
    if (!(x > 0) || !isFinite(x)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(x)));
    for (const m of [1, 2, 5, 10]) if (m * p >= x) return m * p;
    return 10 * p;
  }

  function quantile(values, q) {
    const sorted = Float64Array.from(values).sort();
    return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1)))];
  }

  class Trace {
    constructor(desc, doc) {
      this.desc = desc;
      this.key = desc.key;
      this.n = desc.labels.length;
      this.source = doc.get_model_by_name("src:" + desc.key);
      this.figure = doc.get_model_by_name("fig:" + desc.key);
      this.axis = doc.get_model_by_name("yaxis:" + desc.key);
      this.hz = desc.nominal_hz;
      this.scale = new Float64Array(this.n).fill(0);
      this.center = new Float64Array(this.n).fill(0);
      this.scaledAt = 0;
    }

    reset(binSeconds, capacity) {
      this.bin = binSeconds;
      this.cap = capacity;
      this.keys = new Float64Array(capacity).fill(NaN);
      this.mins = new Float32Array(capacity * this.n);
      this.maxs = new Float32Array(capacity * this.n);
      this.newestKey = -Infinity;
      this.scaledAt = 0;
      this.dirty = true;
    }

    add(message) {
      const mins = decode(message.min);
      const maxs = decode(message.max);
      const n = this.n;
      for (let j = 0; j < message.k.length; j++) {
        const k = message.k[j];
        const slot = ((k % this.cap) + this.cap) % this.cap;
        this.keys[slot] = k;
        this.mins.set(mins.subarray(j * n, j * n + n), slot * n);
        this.maxs.set(maxs.subarray(j * n, j * n + n), slot * n);
        if (k > this.newestKey) this.newestKey = k;
      }
      this.dirty = true;
    }

    newest() {
      return this.newestKey === -Infinity ? null : (this.newestKey + 1) * this.bin;
    }

    // The bins on screen, oldest first: [key, slot] pairs.
    present(endKey) {
      const out = [];
      for (let k = endKey - this.cap + 1; k <= endKey; k++) {
        const slot = ((k % this.cap) + this.cap) % this.cap;
        if (this.keys[slot] === k) out.push(k, slot);
      }
      return out;
    }

    // A scale per trace: the smallest 1-2-5 step that holds 98% of what is shown, changed only
    // when the signal outgrows it or shrinks well below it, so the traces do not breathe.
    rescale(bins, now) {
      if (now - this.scaledAt < 500 || bins.length < 4) return;
      this.scaledAt = now;
      let changed = false;
      const count = bins.length / 2;
      const lo = new Float64Array(count), hi = new Float64Array(count);
      for (let c = 0; c < this.n; c++) {
        for (let j = 0; j < count; j++) {
          const slot = bins[2 * j + 1];
          lo[j] = this.mins[slot * this.n + c];
          hi[j] = this.maxs[slot * this.n + c];
        }
        const a = quantile(lo, 0.01), b = quantile(hi, 0.99);
        const half = (b - a) / 2;
        // A trace that does not move (a constant element of a tensor) gets a scale of its size.
        const wanted = half > 1e-6 * Math.max(1, Math.abs(a)) ? nice(half * 1.1) : nice(Math.max(1, Math.abs(a)));
        if (this.scale[c] === 0 || wanted > this.scale[c] || wanted < this.scale[c] / 2.5) {
          this.scale[c] = wanted;
          changed = true;
        }
        const middle = (a + b) / 2;
        if (Math.abs(middle - this.center[c]) > 0.25 * this.scale[c]) this.center[c] = middle;
      }
      if (changed) {
        const labels = new Map();
        for (let c = 0; c < this.n; c++) {
          const unit = this.desc.units[c] ? " " + this.desc.units[c] : "";
          labels.set(this.n - 1 - c, `${this.desc.labels[c]} ±${+this.scale[c].toPrecision(1)}${unit}`);
        }
        this.axis.major_label_overrides = labels;
      }
    }

    render(endKey, now) {
      const bins = this.present(endKey);
      this.rescale(bins, now);
      const count = bins.length / 2;
      // A break in the line where bins are missing for longer than a few sample periods.
      const gapBins = Math.max(3, this.hz ? 3 / (this.hz * this.bin) : 3);
      let breaks = 0;
      for (let j = 1; j < count; j++) if (bins[2 * j] - bins[2 * j - 2] > gapBins) breaks++;
      const size = 2 * count + breaks;
      const x = new Float64Array(size);
      const ys = Array.from({ length: this.n }, () => new Float64Array(size));
      const n = this.n;
      let i = 0;
      for (let j = 0; j < count; j++) {
        const k = bins[2 * j], slot = bins[2 * j + 1];
        if (j > 0 && k - bins[2 * j - 2] > gapBins) {
          x[i] = NaN;
          for (let c = 0; c < n; c++) ys[c][i] = NaN;
          i++;
        }
        x[i] = x[i + 1] = (k + 0.5) * this.bin;
        for (let c = 0; c < n; c++) {
          const lane = n - 1 - c;
          const s = 0.45 / (this.scale[c] || 1);
          ys[c][i] = lane + (this.mins[slot * n + c] - this.center[c]) * s;
          ys[c][i + 1] = lane + (this.maxs[slot * n + c] - this.center[c]) * s;
        }
        i += 2;
      }
      const data = { xs: ys.map(() => x), ys: ys, color: this.source.data.color };
      this.source.data = data;
      this.dirty = false;
    }
  }

  function plotWidth() {
    return Math.max(200, Math.min(4000, Math.round($("plots").clientWidth - settings.labels_px - 10)));
  }

  function openStream() {
    if (stream) stream.close();
    const width = plotWidth();
    const binSeconds = Math.max(1e-6, Math.floor((state.window * 1e6) / width)) / 1e6;
    for (const t of traces) t.reset(binSeconds, width + 2);
    events = [];
    eventsDirty = true;
    const shown = stats.modules.filter((m) => !state.hidden.has(m.key)).map((m) => m.key);
    stream = new EventSource(address("stream", {
      width: width, window: state.window, hp: state.hp, notch: state.notch, modules: shown.join(",") || "-",
    }));
    stream.onmessage = (e) => receive(JSON.parse(e.data));
    stream.onerror = () => {
      if (stats.state !== "ended") showState("disconnected", "the viewer's server does not answer");
    };
  }

  function receive(message) {
    stats.messages++;
    for (const [key, part] of Object.entries(message.data)) {
      if (part.ev) {
        for (const e of part.ev) events.push(e);
        eventsDirty = true;
      } else {
        const t = traces.find((x) => x.key === key);
        if (t) t.add(part);
      }
      if (part.arr) waiting.push(part.arr);
    }
    if (message.status) showStatus(message.status);
  }

  function showState(name, reason) {
    stats.state = name;
    stats.reason = reason;
    const el = $("state");
    el.className = name;
    el.textContent = reason ? `${name}: ${reason}` : name;
  }

  function span(text, attrs) {
    const el = document.createElement("span");
    el.textContent = text;
    for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v);
    return el;
  }

  function showStatus(status) {
    showState(status.state, status.reason);
    const parts = [];
    for (const m of stats.modules) {
      const s = status.modules[m.key];
      if (!s) continue;
      const t = traces.find((x) => x.key === m.key);
      if (t && !t.hz && s.hz) t.hz = s.hz;
      const nominal = m.nominal_hz ? ` / ${+m.nominal_hz.toFixed(1)} Hz` : " Hz";
      const low = m.nominal_hz && s.hz < 0.9 * m.nominal_hz ? " low" : "";
      parts.push(span(`${m.key} ${s.hz.toFixed(1)}${nominal}`, { class: "rate" + low, "data-module": m.key }));
    }
    parts.push(span(`dropped ${status.dropped}`, { id: "dropped" }));
    if (status.gaps !== undefined) parts.push(span(`gaps ${status.gaps}`, { id: "gaps" }));
    $("rates").replaceChildren(...parts);
  }

  // Redrawing costs the page far more than a frame does: traces are redrawn at most every
  // `spacing` ms, twice what the last redraws cost (the frame after a redraw comes late by
  // about that), so half the page's time stays free for the browser and the user.
  let lastFrame = null, lastDraw = -Infinity, drewLast = false, spacing = 1000 / 30;
  function frame(now) {
    stats.frames++;
    // What was handed to Bokeh in the previous frame has been painted by now.
    if (drawnArrivals.length) {
      const t = Date.now() / 1000;
      for (const a of drawnArrivals) stats.delays.push(t - a);
      if (stats.delays.length > 2000) stats.delays.splice(0, stats.delays.length - 2000);
      drawnArrivals = [];
    }
    if (drewLast && lastFrame !== null) {
      const cost = Math.max(0, now - lastFrame - 1000 / 60);
      spacing = Math.min(250, Math.max(1000 / 30, 0.8 * spacing + 0.2 * 2 * cost));
      stats.spacing = spacing;
    }
    drewLast = false;
    if (!state.paused && now - lastDraw >= spacing) drewLast = draw(now);
    if (drewLast) lastDraw = now;
    lastFrame = now;
    requestAnimationFrame(frame);
  }

  let drawnArrivals = [];
  function draw(now) {
    const visible = traces.filter((t) => !state.hidden.has(t.key));
    if (!visible.some((t) => t.dirty) && !eventsDirty) return false;
    let newest = null;
    for (const t of visible) {
      const n = t.newest();
      if (n !== null && (newest === null || n > newest)) newest = n;
    }
    if (newest === null && events.length) newest = events[events.length - 1][0];
    if (newest === null) return false;
    for (const t of visible) if (t.dirty) t.render(Math.floor(newest / t.bin), now);
    if (eventsDirty) {
      events = events.filter((e) => e[0] >= newest - state.window);
      eventsSource.data = {
        x: events.map((e) => e[0]),
        y: events.map((e, i) => (i % 2 ? 1.3 : 0.6)),
        label: events.map((e) => e[1]),
      };
      eventsDirty = false;
    }
    xRange.setv({ start: newest - state.window, end: newest });
    stats.newest = newest;
    $("newest").textContent = `t = ${newest.toFixed(2)} s`;
    drawnArrivals = waiting;
    waiting = [];
    return true;
  }

  function options(select, values, chosen, format) {
    for (const v of values) {
      const o = document.createElement("option");
      o.value = String(v);
      o.textContent = format(v);
      if (String(v) === String(chosen)) o.selected = true;
      select.appendChild(o);
    }
  }

  function controls() {
    options($("window"), settings.windows.concat(settings.windows.includes(state.window) ? [] : [state.window])
      .sort((a, b) => a - b), state.window, (v) => `${v} s`);
    options($("highpass"), ["off"].concat(settings.high_pass), "off", (v) => (v === "off" ? "off" : `${v} Hz`));
    options($("notch"), ["off"].concat(settings.notch), "off", (v) => (v === "off" ? "off" : `${v} Hz`));
    $("window").onchange = (e) => { state.window = +e.target.value; openStream(); };
    $("highpass").onchange = (e) => { state.hp = e.target.value; openStream(); };
    $("notch").onchange = (e) => { state.notch = e.target.value; openStream(); };
    $("pause").onclick = () => {
      state.paused = !state.paused;
      $("pause").textContent = state.paused ? "Resume" : "Pause";
      document.body.classList.toggle("paused", state.paused);
    };
    $("screenshot").onclick = screenshot;
    for (const m of stats.modules) {
      const label = document.createElement("label");
      label.className = "module";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = true;
      box.value = m.key;
      box.onchange = () => {
        if (box.checked) state.hidden.delete(m.key); else state.hidden.add(m.key);
        const shown = stats.doc.get_model_by_name("row:" + m.key);
        if (shown) shown.visible = box.checked;
        openStream();
      };
      label.append(box, " " + m.key);
      $("modules").appendChild(label);
    }
    $("server").textContent = settings.server;
    let resized = null;
    window.addEventListener("resize", () => { clearTimeout(resized); resized = setTimeout(openStream, 300); });
  }

  async function screenshot() {
    const blob = await rootView.export("png").to_blob();
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = `zorvel-view-${new Date().toISOString().replace(/[:.]/g, "-")}.png`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  async function main() {
    const reply = await fetch(address("doc.json"));
    if (!reply.ok) throw new Error(`doc.json: ${reply.status}`);
    const doc = await reply.json();
    stats.modules = doc.modules;
    const views = await Bokeh.embed.embed_item(doc.item, "plots");
    rootView = views.roots[0];
    const bdoc = rootView.model.document;
    stats.doc = bdoc;
    xRange = bdoc.get_model_by_name("x");
    eventsSource = bdoc.get_model_by_name("events");
    traces = doc.modules.filter((m) => m.kind === "signal").map((m) => new Trace(m, bdoc));
    controls();
    openStream();
    stats.ready = true;
    requestAnimationFrame(frame);
  }

  main().catch((e) => {
    showState("failed", String(e));
    throw e;
  });
})();
