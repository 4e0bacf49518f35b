// The page in headless Chromium (the system's, driven by playwright-core),
// live from the simulated board through adcplot.
//
//   node browser.test.mjs ADCPLOT BOARDSIM ELF NODE_MODULES OUT_DIR
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

const [adcplot, boardsim, elf, nodeModules, outDir] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(nodeModules, 'x.js'))('playwright-core');
const browserPath = process.env.CHROMIUM || '/usr/bin/chromium';
fs.mkdirSync(outDir, { recursive: true });
const csvLog = path.join(outDir, 'browser-log.csv');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts a program; resolves with it and the first match of each pattern in
// its stderr.
function start(argv, patterns) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    const timer = setTimeout(() => reject(new Error(`${path.basename(argv[0])} did not start: ${err}`)), 10000);
    child.stderr.on('data', (chunk) => {
      err += chunk;
      const found = patterns.map((p) => err.match(p));
      if (found.every(Boolean)) {
        clearTimeout(timer);
        resolve({ child, found: found.map((m) => m[1]), stderr: () => err });
      }
    });
    child.on('exit', (code) => reject(new Error(`${path.basename(argv[0])} exited ${code}: ${err}`)));
  });
}

async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

const csvRows = () => fs.readFileSync(csvLog, 'utf8').split('\n').filter((l) => l && !l.startsWith('host_time')).length;

let board, plot, browser, page, controlPort;

// The board's own answer to one control-port line (`ain0`: its source now).
function askBoard(line) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(controlPort), '127.0.0.1', () => socket.write(`${line}\n`));
    let answer = '';
    socket.on('data', (chunk) => {
      answer += chunk;
      if (answer.includes('\n')) {
        socket.end();
        resolve(answer.trim());
      }
    });
    socket.on('error', reject);
  });
}

const view = async () => (await page.getAttribute('#chart', 'data-view')).split(',').map(Number);
const framesShown = async () => Number(await page.getAttribute('#chart', 'data-frames'));
const chartImage = () => page.evaluate(() => document.querySelector('#chart canvas').toDataURL());
const cell = (row, name) => page.textContent(`#channels tbody tr:nth-child(${row}) .${name}`);

async function chooseWindow(seconds) {
  await page.selectOption('#window', String(seconds));
  await until(async () => {
    const [from, to] = await view();
    return Math.abs(to - from - seconds) < seconds * 0.02;
  }, `a ${seconds} s window`);
}

async function download(button) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
  return fs.readFileSync(await file.path());
}

before(async () => {
  // Both inputs give four-digit readings: 24 characters a pass, 480 frames a second.
  board = await start([boardsim, '--serial', 'tcp:0', '--control', 'tcp:0', '--pace', 'realtime',
    '--ain0', '1.65V', '--ain1', 'sine:1Hz:1V:3V', '--duration', '900s', elf],
  [/UART0 on 127\.0\.0\.1:(\d+)/, /control port on 127\.0\.0\.1:(\d+)/]);
  const [serialPort] = board.found;
  [, controlPort] = board.found;
  plot = await start([adcplot, '--tcp', `127.0.0.1:${serialPort}`, '--control', `127.0.0.1:${controlPort}`,
    '--http', '127.0.0.1:0', '--csv', csvLog], [/plot on (http:\S+)/]);
  // rebind.test stands for a name an attacker points at 127.0.0.1 (DNS rebinding).
  browser = await chromium.launch({ executablePath: browserPath,
    args: ['--host-resolver-rules=MAP rebind.test 127.0.0.1'] });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.goto(plot.found[0]);
});

after(async () => {
  if (browser) await browser.close();
  for (const p of [plot, board]) if (p) p.child.kill('SIGINT');
});

test('the page loads and shows the source connected', async () => {
  assert.equal(await page.title(), 'adcplot');
  const status = await until(async () => {
    const text = await page.textContent('#status');
    return text.includes(' connected') && text.includes('frames a second') && text;
  }, 'a connected status');
  assert.match(status, /0 garbled lines/);
  assert.match(status, /\d+ incomplete frames? · \d+ frames? missed/);
  assert.deepEqual(await page.$$eval('#channels tbody td:nth-child(3)', (cells) => cells.map((c) => c.textContent)),
    ['AIN0', 'AIN1']);
  assert.equal(await page.isVisible('#control'), true);
});

test('the status line is in words, each count with a tooltip saying what it counts', async () => {
  const spans = await page.$$eval('#status span', (all) => all.map((s) => [s.textContent, s.title]));
  const tip = (pattern) => spans.find(([text]) => pattern.test(text))?.[1] ?? '';
  assert.match(tip(/frames a second$/), /last second/);
  assert.match(tip(/garbled line/), /label:value pairs with readings 0\.\.4095/);
  assert.match(tip(/cut line/), /connect or a disconnect/);
  assert.match(tip(/incomplete frame/), /lack a channel/);
  assert.match(tip(/missed$/), /did not receive/);
  assert.equal(await page.isVisible('#problem'), false);
});

test('the sliders show each input\'s source, a wave as a wave with its level as it moves', async () => {
  await until(async () => (await page.textContent('#ain1-source')) === 'sine:1Hz:1V:3V', 'AIN1\'s source');
  assert.equal(await page.textContent('#ain0-source'), '1.65V');
  assert.equal(Number(await page.inputValue('#ain0')), 1.65);
  assert.equal(await page.textContent('#ain0-value'), '1.65 V');
  const levels = new Set();
  for (let i = 0; i < 6; i++) {
    // The slider and its label read at one moment: the page updates both
    // from each answer, so reading them one after the other can straddle one.
    const { value, label } = await page.evaluate(() => ({
      value: document.querySelector('#ain1').value,
      label: document.querySelector('#ain1-value').textContent,
    }));
    const volts = Number(value);
    assert.ok(volts >= 1 && volts <= 3, `AIN1's slider at ${volts}`);
    assert.equal(label, `${volts.toFixed(2)} V`);
    levels.add(volts);
    await sleep(300);
  }
  assert.ok(levels.size >= 3, `the slider did not follow the sine: ${[...levels]}`);
});

test('axis titles name their units; the chart fills the window', async () => {
  const labels = () => page.evaluate(() => plot.axes.map((a) => a.label));
  assert.deepEqual(await labels(), ['host time (UTC)', 'reading (counts)']);
  await page.selectOption('#units', 'volts');
  await until(async () => (await labels())[1] === 'input (V)', 'the volts axis title');
  await page.selectOption('#units', 'counts');
  await until(async () => (await labels())[1] === 'reading (counts)', 'the counts axis title');
  const fit = async () => page.evaluate(() => ({ canvas: document.querySelector('#chart canvas').clientHeight,
    window: innerHeight, page: document.documentElement.scrollHeight }));
  const tall = await fit();
  // The whole page in the window, the chart taking what the rest leaves.
  assert.ok(tall.page <= tall.window + 1, JSON.stringify(tall));
  assert.ok(tall.canvas > tall.window * 0.5, JSON.stringify(tall));
  await page.setViewportSize({ width: 1280, height: 700 });
  await until(async () => (await fit()).canvas < tall.canvas - 150, 'a smaller chart in a smaller window');
  const small = await fit();
  assert.ok(small.page <= small.window + 1, JSON.stringify(small));
  await page.setViewportSize({ width: 1280, height: 900 });
  await until(async () => (await fit()).canvas === tall.canvas, 'the chart back at its size');
});

test('the plot receives frames and draws them', async () => {
  const first = await until(framesShown, 'frames on the chart');
  await until(async () => (await framesShown()) > first, 'more frames');
  await sleep(1500);
  const shot = path.join(outDir, 'adcplot-page.png');
  await page.screenshot({ path: shot });
  assert.ok(fs.statSync(shot).size > 10000);
  // The chart area holds the two channels' coloured lines, not a blank canvas.
  const coloured = await page.evaluate(() => {
    const canvas = document.querySelector('#chart canvas');
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (data[i + 3] > 0 && Math.max(r, g, b) - Math.min(r, g, b) > 60) count++;
    }
    return { count, width: canvas.width };
  });
  // At least a line's worth across the chart.
  assert.ok(coloured.count > coloured.width, `only ${coloured.count} coloured pixels on the chart`);
  assert.equal(await cell(1, 'min'), '2048');
  assert.equal(await cell(1, 'max'), '2048');
});

test('the main thread load at 480 frames a second', async () => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics
    .find((m) => m.name === 'TaskDuration').value;
  const loads = {};
  for (const seconds of [10, 60, 3600]) {
    await chooseWindow(seconds);
    await sleep(1000);
    const [busy0, wall0, frames0] = [await taskSeconds(), Date.now(), csvRows()];
    await sleep(5000);
    const [busy1, wall1, frames1] = [await taskSeconds(), Date.now(), csvRows()];
    loads[`${seconds} s window`] = {
      busy: +((busy1 - busy0) / ((wall1 - wall0) / 1000)).toFixed(3),
      framesPerSecond: +((frames1 - frames0) / ((wall1 - wall0) / 1000)).toFixed(1),
    };
  }
  await cdp.detach();
  fs.writeFileSync(path.join(outDir, 'browser-load.json'), `${JSON.stringify(loads, null, 1)}\n`);
  console.log('main thread busy fraction:', JSON.stringify(loads));
  for (const load of Object.values(loads)) assert.ok(load.framesPerSecond > 400, JSON.stringify(load));
});

test('pause stops the plot while the log keeps growing', async () => {
  await chooseWindow(5);
  await page.click('#pause');
  await sleep(300);
  const [image, rows] = [await chartImage(), csvRows()];
  await sleep(1500);
  assert.equal(await chartImage(), image, 'the chart moved while paused');
  assert.ok(csvRows() > rows + 400, 'the CSV stopped growing');
  assert.match(await page.textContent('#status'), /paused/);
});

test('"Save CSV" gives the visible frames', async () => {
  const [from, to] = await view();
  const [file] = await Promise.all([page.waitForEvent('download'), page.click('#save-csv')]);
  // No colons: some file systems and tools refuse them.
  assert.match(file.suggestedFilename(), /^adcplot-\d{8}T\d{6}Z\.csv$/);
  const text = fs.readFileSync(await file.path()).toString();
  const lines = text.trim().split('\n');
  assert.equal(lines[0], 'host_time,seconds,AIN0,AIN0_V,AIN1,AIN1_V');
  const rows = lines.slice(1).map((l) => l.split(','));
  const shown = await framesShown();
  // The chart counts whole columns, the first of which starts up to a column
  // before the view; and frames that share the last shown frame's time (a
  // read the scheduler delayed gives those) may have reached adcplot after
  // the chart was drawn, and are saved too. Beyond those, one for rounding.
  const dt = await page.evaluate(() => (state.fixed ? state.fixed.columns : state.live).dt);
  const logged = fs.readFileSync(csvLog, 'utf8').split('\n').slice(1).filter(Boolean).map((l) => Number(l.split(',')[1]));
  const beforeView = logged.filter((t) => t >= Math.floor(from / dt) * dt && t < from).length;
  const atTheEnd = rows.filter((row) => Number(row[1]) >= to - 1e-6).length;
  const counts = `${rows.length} rows for ${shown} frames shown, ${beforeView} in the first column before the view, ` +
    `${atTheEnd} at its end`;
  assert.ok(rows.length >= shown - beforeView - 1 && rows.length <= shown + atTheEnd + 1, counts);
  console.log(counts);
  assert.ok(rows.length > 2000);
  for (const row of rows) {
    const seconds = Number(row[1]);
    assert.ok(seconds >= from && seconds <= to, `${seconds} outside ${from}..${to}`);
  }
  assert.ok(rows.every((row) => row[2] === '2048' || row[2] === ''));
});

test('drag zooms, reset returns to the window', async () => {
  const box = await page.locator('#chart .u-over').boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.3, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.6, y, { steps: 5 });
  await page.mouse.up();
  await until(async () => {
    const [from, to] = await view();
    return Math.abs(to - from - 1.5) < 0.1;
  }, 'a zoom to 30 % of 5 s');
  assert.equal(await page.isEnabled('#reset'), true);
  await page.click('#reset');
  await until(async () => {
    const [from, to] = await view();
    return Math.abs(to - from - 5) < 0.1;
  }, 'the 5 s window again');
  await page.click('#pause');  // resume
  const [, before] = await view();
  await until(async () => (await view())[1] > before + 0.5, 'the live plot moving again');
});

test('"Save PNG" gives the chart as a picture', async () => {
  const png = await download('#save-png');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(png.length > 5000);
});

const yRange = async () => (await page.getAttribute('#chart', 'data-y')).split(',').map(Number);

test('volts, and the full-range or automatic scale', async () => {
  await page.selectOption('#units', 'volts');
  // 2048 x 3.3 V / 4095, boardsim's rule.
  await until(async () => (await cell(1, 'max')) === '1.6504', 'AIN0 in volts');
  await page.selectOption('#scale', 'fixed');
  await until(async () => (await yRange()).join() === '0,3.3', 'a 0-3.3 V scale');
  await page.selectOption('#units', 'counts');
  await until(async () => (await yRange()).join() === '0,4095', 'a 0-4095 scale');
  await page.selectOption('#scale', 'auto');
  // AIN1's sine spans 1241..3723 counts: an automatic scale hugs it.
  await until(async () => {
    const [min, max] = await yRange();
    return min > 0 && min <= 1241 && max >= 3723 && max < 4095;
  }, 'an automatic scale');
});

// Pixels on the chart of about this colour.
const pixelsOf = (hex) => page.evaluate((rgb) => {
  const canvas = document.querySelector('#chart canvas');
  const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
  let count = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (Math.abs(data[i] - rgb[0]) + Math.abs(data[i + 1] - rgb[1]) + Math.abs(data[i + 2] - rgb[2]) < 60) count++;
  }
  return count;
}, [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)));

test('channels: hide and show, a colour of one\'s own, hover values', async () => {
  const red = '#d62728';  // AIN1's colour
  await until(async () => (await pixelsOf(red)) > 500, 'AIN1 drawn');
  await page.uncheck('#channels input[data-show="1"]');
  await until(async () => (await pixelsOf(red)) < 20, 'AIN1 hidden');
  await page.check('#channels input[data-show="1"]');
  await until(async () => (await pixelsOf(red)) > 500, 'AIN1 shown again');
  await page.$eval('#channels input[data-colour="0"]', (input) => {
    input.value = '#00b000';
    input.dispatchEvent(new Event('input'));
  });
  await until(async () => (await pixelsOf('#00b000')) > 500, 'AIN0 in green');
  // The legend follows the cursor: AIN0 reads 2048 anywhere.
  const box = await page.locator('#chart .u-over').boundingBox();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height * 0.5);
  await until(async () => (await page.textContent('.u-legend .u-series:nth-child(2) .u-value')) === '2048',
    'the hover value of AIN0');
  await page.mouse.move(0, 0);
});

test('moving a slider changes the reading the plot shows', async () => {
  await chooseWindow(1);
  await page.evaluate(() => {
    const slider = document.getElementById('ain0');
    slider.value = '0.5';
    slider.dispatchEvent(new Event('input'));
  });
  await until(async () => /^ok ain0 0\.50V at /.test(await page.textContent('#answer')), 'the board\'s answer');
  await until(async () => (await page.textContent('#ain0-source')) === '0.50V', 'the new source by the slider');
  assert.equal(await askBoard('ain0'), 'ok ain0 0.50V 0.5000V');
  // round(0.5 / 3.3 * 4095) = 620, over the whole 1 s window once it has passed.
  await until(async () => (await cell(1, 'min')) === '620' && (await cell(1, 'max')) === '620',
    'AIN0 at 620 on the chart', 5000);
  await page.fill('#command', 'ain1 2048');
  await page.click('#command-form button');
  await until(async () => (await cell(2, 'max')) === '2048' && (await cell(2, 'min')) === '2048',
    'AIN1 at 2048 on the chart', 5000);
  // A level half-way between two of the slider's 0.01 V steps: the label
  // says the step the slider stands at.
  const setAin1 = async (source) => {
    await page.fill('#command', `ain1 ${source}`);
    await page.click('#command-form button');
    await until(async () => (await page.textContent('#ain1-source')) === source, `AIN1 at ${source}`);
  };
  await setAin1('2.985V');
  const { value, label } = await page.evaluate(() => ({
    value: document.querySelector('#ain1').value,
    label: document.querySelector('#ain1-value').textContent,
  }));
  assert.equal(label, `${Number(value).toFixed(2)} V`);
  await setAin1('2048');
});

test('the command field offers levels, counts and waves, never a file', async () => {
  await page.fill('#command', 'ain1 csv:/etc/passwd');
  await page.click('#command-form button');
  await until(async () => /csv: source is given on boardsim's command line/.test(await page.textContent('#answer')),
    'the page\'s refusal');
  // Nor does the server pass one on, whoever asks.
  const answer = await page.evaluate(async () => {
    const response = await fetch('/api/control', { method: 'POST', body: 'ain1 CSV:/etc/passwd' });
    return [response.status, await response.text()];
  });
  assert.equal(answer[0], 403);
  assert.doesNotMatch(answer[1], /root:/);
  assert.match(await askBoard('ain1'), /^ok ain1 2048 /);
});

test('a page from another origin cannot drive the board, nor a rebinding name read it', async () => {
  const adcplotUrl = new URL(plot.found[0]);
  const before = await askBoard('ain0');
  // Another local server, on another port: what any web page could do.
  const evil = http.createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html');
    response.end(`<!doctype html><form id="f" method="POST" enctype="text/plain"
      action="${adcplotUrl.origin}/api/control"><input name="ain0 4095" value=""></form>
      <script>
        fetch('${adcplotUrl.origin}/api/control', { method: 'POST', mode: 'no-cors', body: 'ain0 4095' })
          .finally(() => { document.title = 'sent'; });
      </script>`);
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
  const other = await browser.newPage();
  try {
    await other.goto(`http://127.0.0.1:${evil.address().port}/`);
    await until(async () => (await other.title()) === 'sent', 'the cross-origin post');
    await Promise.all([other.waitForNavigation(), other.evaluate(() => document.getElementById('f').submit())]);
    assert.match(await other.textContent('body'), /Origin 'http:\/\/127\.0\.0\.1:\d+' is not this page's/);
    await sleep(500);
    assert.equal(await askBoard('ain0'), before);
    // A name pointed at this machine: the request carries it as Host.
    const rebound = await other.goto(`http://rebind.test:${adcplotUrl.port}/api/status`);
    assert.equal(rebound.status(), 403);
    assert.doesNotMatch(await other.textContent('body'), /"source"/);
  } finally {
    await other.close();
    evil.close();
  }
  assert.doesNotMatch(fs.readFileSync(csvLog, 'utf8'), /,4095,3\.300000/);
});
