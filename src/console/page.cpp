// The status page: plain HTML and a small script that reads /status.json
// every 2 seconds and redraws with text nodes only (the terminals' hello
// texts and the message lines are shown, never interpreted), the last
// minutes' chart as an SVG it draws itself. No external assets: sites have
// no internet.
#include "console/console.h"

namespace tarvo {

// Served for "/" as text/html. The elements with ids are empty placeholders that the script fills
// in, and the table's empty tbody exists because the script swaps tBodies[0] for a new one at each
// redraw. Styles sit in an inline style element, which the server's Content-Security-Policy
// allows. Scripts may come only from this server, so the script is the separate /console.js rather
// than inline.
const char* const kConsolePage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tarvo - Comunicação com KELVO TCP/IP</title>
<style>
body { font: 13px/1.35 system-ui, sans-serif; margin: 0 1em 1em; color: #222; }
h1 { font-size: 1.2em; margin: .6em 0 .2em; }
h2 { font-size: 1em; margin: 1.2em 0 .3em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 2px 6px; text-align: left; white-space: nowrap; }
th { background: #eee; }
td.n { text-align: right; }
#protocol { font-family: monospace; font-size: 1.1em; }
#messages { font: 12px monospace; background: #f6f6f6; border: 1px solid #ccc; padding: 4px;
            height: 18em; overflow-y: scroll; white-space: pre; margin: 0; }
#stale { color: #b00; font-weight: bold; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0 1em; margin: 0; }
dt { font-weight: bold; }
dd { margin: 0; font-family: monospace; }
tr.gone td { background: #fdd; color: #900; font-weight: bold; }
#chart { border: 1px solid #ccc; background: #fafafa; }
#chart .passages { fill: #6a8fc7; }
#chart .refusals { fill: #c33; }
#chart text { font: 10px system-ui, sans-serif; fill: #555; }
.key { display: inline-block; width: .8em; height: .8em; margin: 0 .3em 0 .8em; }
</style>
</head>
<body>
<h1>Tarvo <span id="version"></span></h1>
<div>Updated <span id="updated">-</span> <span id="stale"></span></div>
<h2>Protocol</h2>
<div id="protocol">-</div>
<h2>Last <span id="minutes"></span> minutes</h2>
<svg id="chart" width="604" height="120" viewBox="0 0 604 120" role="img"
     aria-label="passages and refusals per minute"></svg>
<div><span class="key" style="background:#6a8fc7"></span>passages <span id="recent-passages">-</span>
<span class="key" style="background:#c33"></span>refusals <span id="recent-refusals">-</span>
<span class="key" style="background:#fdd"></span>terminals that went away <span id="recent-gone">-</span></div>
<h2>Terminals</h2>
<table id="terminals">
<thead><tr><th>Slot</th><th>Address</th><th>Peer</th><th>Hello</th><th>Connected since</th><th>State</th>
<th>Last message</th><th>At</th><th>Last decision</th><th>At</th><th>Passages</th><th>Refusals</th>
<th>Commands</th><th>Errors</th></tr></thead>
<tbody></tbody>
</table>
<h2>Messages</h2>
<pre id="messages"></pre>
<h2>About</h2>
<dl id="about"></dl>
<script src="/console.js"></script>
</body>
</html>
)HTML";

// Served for /console.js. refresh fetches /status.json, and draw rebuilds every part with
// createElement and textContent only. setTimeout schedules the next fetch 2 seconds after each
// attempt ends, so at most one request is in flight; a failure keeps the last drawing and shows
// its reason in #stale. Bars scale to the busiest minute's passages, at least 1: with a peak of
// 40, 10 passages give round(22.5) = 23 of 90 pixels. Rows for terminals that went away pad 6
// filled cells with 8 empty ones to span 14 columns.
const char* const kConsoleScript = R"JS("use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const time = (s) => (s ? new Date(s * 1000).toLocaleString() : "");
  function cell(tr, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
  }
  // Passages and refusals per minute, oldest left, the current minute right:
  // a bar per minute, refusals over the passages they are part of.
  const svgNs = "http://www.w3.org/2000/svg";
  function svg(parent, name, attrs, text) {
    const e = document.createElementNS(svgNs, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    parent.appendChild(e);
    return e;
  }
  function chart(r) {
    const box = $("chart");
    box.textContent = "";
    const n = r.passages.length, w = 10, top = 14, h = 90;
    const most = Math.max(1, ...r.passages);
    const hhmm = (i) => new Date((r.first_minute + 60 * i) * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    svg(box, "line", { x1: 2, y1: top + h, x2: 2 + n * w, y2: top + h, stroke: "#999" });
    svg(box, "text", { x: 4, y: 10 }, most + " per minute");
    svg(box, "text", { x: 2, y: top + h + 13 }, hhmm(0));
    svg(box, "text", { x: 2 + n * w, y: top + h + 13, "text-anchor": "end" }, "now");
    for (let i = 0; i < n; ++i) {
      const g = svg(box, "g", { "data-minute": r.first_minute + 60 * i });
      svg(g, "title", {}, hhmm(i) + ": " + r.passages[i] + " passages, " + r.refusals[i] + " refusals");
      for (const [cls, v] of [["passages", r.passages[i]], ["refusals", r.refusals[i]]]) {
        const bh = Math.round((v / most) * h);
        svg(g, "rect", { class: cls, "data-count": v, x: 3 + i * w, y: top + h - bh, width: w - 2, height: bh });
      }
    }
    const sum = (a) => a.reduce((x, y) => x + y, 0);
    $("minutes").textContent = n;
    $("recent-passages").textContent = sum(r.passages);
    $("recent-refusals").textContent = sum(r.refusals);
    $("recent-gone").textContent = r.gone.length;
  }
  function draw(s) {
    $("version").textContent = s.version;
    $("protocol").textContent = s.protocol + "\t" + s.connected + " / " + s.max_terminals;
    const body = document.createElement("tbody");
    for (const t of s.terminals) {
      const tr = document.createElement("tr");
      tr.dataset.address = t.address;
      cell(tr, t.slot, "n");
      cell(tr, t.address, "address");
      cell(tr, t.peer);
      cell(tr, t.hello);
      cell(tr, time(t.connected_at));
      cell(tr, t.state, "state");
      cell(tr, t.last_message);
      cell(tr, time(t.last_message_at));
      cell(tr, t.last_decision, "decision");
      cell(tr, time(t.last_decision_at));
      cell(tr, t.passages, "n passages");
      cell(tr, t.refusals, "n refusals");
      cell(tr, t.commands, "n commands");
      cell(tr, t.errors, "n errors");
      body.appendChild(tr);
    }
    for (const g of s.recent.gone) {
      const tr = document.createElement("tr");
      tr.className = "gone";
      tr.dataset.address = g.address;
      cell(tr, g.slot, "n");
      cell(tr, g.address, "address");
      cell(tr, g.peer);
      cell(tr, "");
      cell(tr, "");
      cell(tr, "went away " + time(g.gone_at), "state");
      for (let k = 0; k < 8; ++k) cell(tr, "");
      body.appendChild(tr);
    }
    $("terminals").replaceChild(body, $("terminals").tBodies[0]);
    chart(s.recent);
    const pre = $("messages");
    const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
    pre.textContent = s.messages.join("\n");
    if (atEnd) pre.scrollTop = pre.scrollHeight;
    const about = $("about");
    about.textContent = "";
    const rows = [["Version", s.version], ["Build", s.build], ["Started", time(s.started_at)],
                  ["Database contexts", s.db_contexts_in_use + " in use of " + s.db_contexts],
                  ["Consecutive database failures", s.db_consecutive_failures]].concat(s.settings);
    for (const [k, v] of rows) {
      const dt = document.createElement("dt");
      dt.textContent = k;
      const dd = document.createElement("dd");
      dd.textContent = v;
      about.appendChild(dt);
      about.appendChild(dd);
    }
    $("updated").textContent = new Date(s.now * 1000).toLocaleTimeString();
    $("stale").textContent = "";
  }
  async function refresh() {
    try {
      const r = await fetch("/status.json", { cache: "no-store" });
      if (!r.ok) throw new Error("HTTP " + r.status);
      draw(await r.json());
    } catch (e) {
      $("stale").textContent = "(server not answering: " + e.message + ")";
    }
    setTimeout(refresh, 2000);
  }
  refresh();
})();
)JS";

}  // namespace tarvo
