// Opens tarvo's status page in headless Chromium and checks what an operator
// sees: both terminals listed, a passage made meanwhile (by the test, once
// this script writes the ready file) showing up without a reload and in the
// last minutes' chart, the other terminal (which the test then closes)
// highlighted as gone, and /metrics in valid Prometheus text format with that
// passage counted.
//
//   node check_page.js URL ADDRESS OTHER_ADDRESS READY_FILE
//
// Exit status 0 when every check holds; the reason on stderr otherwise.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, address, other, readyFile] = process.argv.slice(2);
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
const kWaitMs = 30000;

function fail(why) {
  throw new Error(why);
}

// Every line of the exposition: a HELP or TYPE comment, or a sample of a
// declared family; label values escaped; a number (or NaN, +Inf, -Inf).
function parseExposition(text) {
  if (!text.endsWith("\n")) fail("metrics do not end with a line feed");
  const name = "[a-zA-Z_:][a-zA-Z0-9_:]*";
  const value = '"(?:[^"\\\\\\n]|\\\\[\\\\"n])*"';
  const pair = `[a-zA-Z_][a-zA-Z0-9_]*=${value}`;
  const sampleRe = new RegExp(
    `^(${name})(?:\\{((?:${pair})(?:,${pair})*,?)?\\})? (NaN|[+-]Inf|[+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?)(?: -?\\d+)?$`);
  const helpRe = new RegExp(`^# HELP (${name}) .*$`);
  const typeRe = new RegExp(`^# TYPE (${name}) (counter|gauge|histogram|summary|untyped)$`);
  const types = new Map();
  const samples = [];
  const lines = text.slice(0, -1).split("\n");
  lines.forEach((line, i) => {
    let m;
    if ((m = typeRe.exec(line))) {
      if (types.has(m[1])) fail(`line ${i + 1}: family ${m[1]} typed twice`);
      types.set(m[1], m[2]);
    } else if (helpRe.exec(line)) {
      // fine
    } else if ((m = sampleRe.exec(line))) {
      const family = [m[1], m[1].replace(/_(bucket|sum|count)$/, "")].find((f) => types.has(f));
      if (!family) fail(`line ${i + 1}: sample of an undeclared family: ${line}`);
      if (family !== m[1] && types.get(family) !== "histogram" && types.get(family) !== "summary")
        fail(`line ${i + 1}: ${m[1]} is not part of ${family}`);
      const labels = {};
      for (const lp of (m[2] || "").matchAll(new RegExp(`([a-zA-Z_][a-zA-Z0-9_]*)=(${value})`, "g")))
        labels[lp[1]] = JSON.parse(lp[2].replace(/\\n/g, "\\n"));
      samples.push({ name: m[1], labels, value: Number(m[3]) });
    } else {
      fail(`line ${i + 1} is not in the text exposition format: ${JSON.stringify(line)}`);
    }
  });
  return samples;
}

async function main() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tarvo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    let navigations = 0;
    page.on("framenavigated", (f) => { if (f === page.mainFrame()) ++navigations; });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(url);
    const row = (a) => `#terminals tbody tr[data-address="${a}"]`;
    await page.waitForSelector(row(address), { timeout: kWaitMs });
    await page.waitForSelector(row(other), { timeout: kWaitMs });
    const protocol = await page.textContent("#protocol");
    if (!/^TCP\/IP\s+2 \/ \d+$/.test(protocol)) fail(`protocol line: ${JSON.stringify(protocol)}`);
    const before = Number(await page.textContent(`${row(address)} td.passages`));
    await page.evaluate(() => { window.__sameDocument = true; });

    fs.writeFileSync(readyFile, "ready\n");
    await page.waitForFunction(
      ([sel, n]) => { const c = document.querySelector(sel); return c && Number(c.textContent) > n; },
      [`${row(address)} td.passages`, before], { timeout: kWaitMs, polling: 200 });
    const decision = await page.textContent(`${row(address)} td.decision`);
    if (decision !== "granted") fail(`last decision shown: ${JSON.stringify(decision)}`);

    // The chart: a bar per minute, the passage in the last minutes' bars.
    const barSum = (cls) => `[...document.querySelectorAll("#chart rect.${cls}")]
      .reduce((a, r) => a + Number(r.dataset.count), 0)`;
    await page.waitForFunction(`${barSum("passages")} === 1`, null, { timeout: kWaitMs, polling: 200 });
    const bars = await page.evaluate(() => [...document.querySelectorAll("#chart rect.passages")]
      .map((r) => ({ count: Number(r.dataset.count), height: Number(r.getAttribute("height")) })));
    if (bars.length !== 60) fail(`the chart has ${bars.length} minutes`);
    if (bars.some((b) => (b.count > 0) !== (b.height > 0))) fail(`bar heights do not follow the counts`);
    if (!bars.slice(-2).some((b) => b.count === 1)) fail("the passage is not in the last minutes' bars");
    if ((await page.evaluate(barSum("refusals"))) !== 0) fail("a refusal is charted");
    if ((await page.textContent("#recent-passages")) !== "1") fail("the chart's total is not 1");

    // The other terminal, closed by the test after the passage: highlighted.
    const gone = `#terminals tbody tr.gone[data-address="${other}"]`;
    await page.waitForSelector(gone, { timeout: kWaitMs });
    const background = (sel) => page.$eval(`${sel} td.address`, (td) => getComputedStyle(td).backgroundColor);
    const [goneBg, hereBg] = [await background(gone), await background(row(address))];
    if (goneBg === hereBg) fail(`the terminal that went away is not highlighted (${goneBg})`);
    if (await page.$(`#terminals tbody tr.gone[data-address="${address}"]`)) fail("a connected terminal shown as gone");
    if ((await page.textContent("#recent-gone")) !== "1") fail("the count of terminals that went away is not 1");
    if (!(await page.evaluate(() => window.__sameDocument === true))) fail("the page was reloaded");
    if (navigations !== 1) fail(`the page navigated ${navigations} times`);
    if (errors.length) fail(`script errors: ${errors.join("; ")}`);

    const r = await fetch(new URL("/metrics", url));
    if (r.status !== 200) fail(`/metrics answered ${r.status}`);
    if (!/^text\/plain; version=0\.0\.4/.test(r.headers.get("content-type") || ""))
      fail(`/metrics content type ${r.headers.get("content-type")}`);
    const samples = parseExposition(await r.text());
    const sum = (n, pred = () => true) =>
      samples.filter((s) => s.name === n && pred(s.labels)).reduce((a, s) => a + s.value, 0);
    if (sum("tarvo_passages_total") !== 1) fail(`tarvo_passages_total adds up to ${sum("tarvo_passages_total")}`);
    if (sum("tarvo_passages_total", (l) => l.outcome === "granted") !== 1) fail("the passage is not counted as granted");
    if (sum("tarvo_terminals_connected") !== 1) fail("tarvo_terminals_connected is not 1");
    if (sum("tarvo_decision_duration_seconds_count") < 1) fail("no decision in the latency histogram");
    if (sum("tarvo_db_calls_total") < 1) fail("no database call counted");
    console.log(`console page ok: ${samples.length} samples, passages ${before} -> ${before + 1}`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

const timer = setTimeout(() => { console.error("check_page: timed out"); process.exit(1); }, 90000);
main().then(() => { clearTimeout(timer); process.exit(0); },
            (e) => { console.error("check_page: " + e.message); process.exit(1); });
