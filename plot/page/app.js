// adcplot's page: the live stream folded into one min/max column per pixel,
// drawn with uPlot.
'use strict';

const $ = (id) => document.getElementById(id);
const WINDOWS = [[1, '1 s'], [2, '2 s'], [5, '5 s'], [10, '10 s'], [30, '30 s'], [60, '1 min'],
  [300, '5 min'], [600, '10 min'], [1800, '30 min'], [3600, '1 h']];
const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];
const FULL_SCALE = 4095;  // volts = counts × vref / 4095, as adcplot and boardsim count them
const DRAW_PERIOD_MS = 33;
const INPUTS_PERIOD_MS = 500;  // how often the sliders ask the board where its inputs are

// Column k of width dt seconds holds the frames in [k * dt, (k + 1) * dt):
// their count, the first one's time, and per channel min, max, which of the
// two came first, sum and count. The server keeps the same columns, so a
// window loaded from it and the live frames added here line up.
class Columns {
  constructor(dt, size, channels) {
    this.dt = dt;
    this.size = size;
    this.channels = channels;
    this.k = new Float64Array(size).fill(NaN);
    this.n = new Uint32Array(size);
    this.t = new Float64Array(size);
    this.ch = [];
    for (let c = 0; c < channels; c++) {
      this.ch.push({ min: new Float64Array(size), max: new Float64Array(size),
        mf: new Uint8Array(size), sum: new Float64Array(size), cnt: new Uint32Array(size) });
    }
  }

  slot(k) { return ((k % this.size) + this.size) % this.size; }

  claim(k, t) {
    const s = this.slot(k);
    if (this.k[s] !== k) {
      this.k[s] = k;
      this.n[s] = 0;
      this.t[s] = t;
      for (const ch of this.ch) ch.cnt[s] = 0;
    }
    return s;
  }

  add(t, values) {
    const s = this.claim(Math.floor(t / this.dt), t);
    this.n[s]++;
    for (let c = 0; c < this.channels; c++) {
      const v = values[c];
      if (v === null || Number.isNaN(v)) continue;
      const ch = this.ch[c];
      if (ch.cnt[s] === 0) {
        ch.min[s] = ch.max[s] = v;
        ch.mf[s] = 1;
        ch.sum[s] = 0;
      } else if (v < ch.min[s]) {
        ch.min[s] = v;
        ch.mf[s] = 0;
      } else if (v > ch.max[s]) {
        ch.max[s] = v;
        ch.mf[s] = 1;
      }
      ch.sum[s] += v;
      ch.cnt[s]++;
    }
  }

  // Columns as the server sends them (/api/columns).
  load(json) {
    for (let i = 0; i < json.k.length; i++) {
      const s = this.claim(json.k[i], json.t[i]);
      this.n[s] = json.n[i];
      this.t[s] = json.t[i];
      for (let c = 0; c < this.channels && c < json.ch.length; c++) {
        const from = json.ch[c], ch = this.ch[c];
        ch.cnt[s] = from.cnt[i];
        ch.min[s] = from.min[i] ?? NaN;
        ch.max[s] = from.max[i] ?? NaN;
        ch.mf[s] = from.mf[i];
        ch.sum[s] = from.sum[i];
      }
    }
  }

  // uPlot data for columns k0..k1: a column of one frame is its point; a
  // fuller one is its min and max in the order they came, so a spike shows
  // at any width. Also the statistics of those columns.
  view(k0, k1, start, scale) {
    const x = [], ys = this.ch.map(() => []);
    const stats = this.ch.map(() => ({ min: Infinity, max: -Infinity, sum: 0, cnt: 0 }));
    let frames = 0, firstSeconds = NaN;
    for (let k = k0; k <= k1; k++) {
      const s = this.slot(k);
      if (this.k[s] !== k || this.n[s] === 0) continue;
      if (!frames) firstSeconds = this.t[s];
      frames += this.n[s];
      const two = this.n[s] > 1;
      if (two) x.push(start + (k + 0.25) * this.dt, start + (k + 0.75) * this.dt);
      else x.push(start + this.t[s]);
      for (let c = 0; c < this.channels; c++) {
        const ch = this.ch[c], y = ys[c], st = stats[c];
        if (ch.cnt[s] === 0) {
          y.push(null);
          if (two) y.push(null);
          continue;
        }
        const lo = ch.min[s] * scale, hi = ch.max[s] * scale;
        if (two) {
          if (ch.mf[s]) y.push(lo, hi);
          else y.push(hi, lo);
        } else {
          y.push(lo);
        }
        st.min = Math.min(st.min, lo);
        st.max = Math.max(st.max, hi);
        st.sum += ch.sum[s] * scale;
        st.cnt += ch.cnt[s];
      }
    }
    return { data: [x, ...ys], stats, frames, firstSeconds };
  }
}

const state = {
  start: 0, vref: 3.3, channels: [], control: false,
  windowSec: 10, paused: false, units: 'counts', scale: 'auto',
  show: [], colour: [],
  latest: 0,        // seconds since start of the newest frame
  nextSeq: -1,      // next frame the stream should bring
  missed: 0,        // frames the stream skipped
  live: null,       // Columns of the live window
  loading: null,    // frames that came while the live window loads
  fixed: null,      // {from, to, columns}: a zoom, or a paused window
  zoomed: false,
  view: { from: 0, to: 0 },  // seconds since start, as drawn
  dirty: false, lastDraw: 0, status: null,
};

let plot = null;

function columnCount() {
  return Math.max(100, Math.round($('chart').clientWidth - 60));
}

function unitScale() { return state.units === 'volts' ? state.vref / FULL_SCALE : 1; }

function fullScale() { return state.units === 'volts' ? state.vref : FULL_SCALE; }

// The chart's size: the width of its box, and its height less the legend
// uPlot puts under the canvas (the box takes what the window has left).
function chartSize() {
  const box = $('chart');
  const legend = box.querySelector('.u-legend');
  return { width: box.clientWidth, height: Math.max(160, box.clientHeight - (legend ? legend.offsetHeight : 32) - 4) };
}

function makePlot() {
  const data = plot ? plot.data : [[], ...state.channels.map(() => [])];
  if (plot) plot.destroy();
  // Host time of the cursor, to the millisecond.
  const series = [{ value: (u, v) => (v == null ? '–' : new Date(v * 1000).toISOString().slice(11, 23)) }];
  state.channels.forEach((name, c) => {
    series.push({ label: name, stroke: state.colour[c], width: 1, show: state.show[c],
      value: (u, v) => (v == null ? '–' : state.units === 'volts' ? v.toFixed(4) + ' V' : String(Math.round(v))) });
  });
  const options = {
    ...chartSize(),
    series,
    // Times in UTC, as the legend, the CSV and the status give them.
    tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
    scales: {
      x: { time: true, range: () => [state.start + state.view.from, state.start + state.view.to] },
      y: { range: (u, min, max) => (state.scale === 'fixed' || min == null ? [0, fullScale()]
        : uPlot.rangeNum(min, max, 0.1, true)) },
    },
    // Ticks as HH:MM:SS in UTC (with milliseconds when they are closer than 1 s).
    axes: [{ label: 'host time (UTC)', space: 90,
      values: (u, splits, axis, space, incr) => splits.map((t) => new Date(t * 1000).toISOString()
        .slice(11, incr < 1 ? 23 : 19)) },
      { label: state.units === 'volts' ? 'input (V)' : 'reading (counts)', size: 60 }],
    cursor: { drag: { x: true, y: false, setScale: false } },
    hooks: {
      setScale: [(u, key) => {
        if (key === 'y') $('chart').dataset.y = `${u.scales.y.min},${u.scales.y.max}`;
      }],
      setSelect: [(u) => {
        if (u.select.width > 2) {
          const from = u.posToVal(u.select.left, 'x') - state.start;
          const to = u.posToVal(u.select.left + u.select.width, 'x') - state.start;
          zoomTo(from, to);
        }
        u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
      }],
      setSeries: [(u, i) => {
        if (i == null) return;
        state.show[i - 1] = u.series[i].show;
        const box = document.querySelector(`#channels input[data-show="${i - 1}"]`);
        if (box) box.checked = u.series[i].show;
      }],
    },
  };
  plot = new uPlot(options, data, $('chart'));
  // Once uPlot has laid itself out, the legend's height is known.
  const made = plot;
  requestAnimationFrame(() => {
    const size = chartSize();
    if (plot === made && (size.width !== plot.width || size.height !== plot.height)) plot.setSize(size);
  });
}

function buildChannelTable() {
  const body = document.querySelector('#channels tbody');
  body.textContent = '';
  state.channels.forEach((name, c) => {
    const row = document.createElement('tr');
    row.innerHTML = `<td><input type="checkbox" data-show="${c}"></td>` +
      `<td><input type="color" data-colour="${c}"></td><td></td>` +
      '<td class="min"></td><td class="max"></td><td class="mean"></td><td class="rate"></td>';
    row.children[2].textContent = name;
    const show = row.querySelector('[data-show]');
    show.checked = state.show[c];
    show.addEventListener('change', () => {
      state.show[c] = show.checked;
      plot.setSeries(c + 1, { show: show.checked });
    });
    const colour = row.querySelector('[data-colour]');
    colour.value = state.colour[c];
    colour.addEventListener('input', () => {
      state.colour[c] = colour.value;
      makePlot();
      draw();
    });
    body.appendChild(row);
  });
}

function setChannels(names) {
  state.channels = names.slice();
  while (state.show.length < names.length) state.show.push(true);
  while (state.colour.length < names.length) state.colour.push(COLOURS[state.colour.length % COLOURS.length]);
  buildChannelTable();
  makePlot();
  loadLive();
}

async function fetchColumns(dt, k0, k1) {
  const response = await fetch(`/api/columns?dt=${dt}&k0=${k0}&k1=${k1}`);
  if (!response.ok) throw new Error(await response.text());
  return response.json();
}

// The live window anew (window or width changed): the server's columns up
// to now, then the frames that came meanwhile.
async function loadLive() {
  const cols = columnCount();
  const dt = state.windowSec / cols;
  const live = new Columns(dt, cols + 4, state.channels.length);
  state.live = live;
  state.loading = [];
  // The server may be ahead of this page's newest frame: ask up to a
  // window beyond it (later columns take their slots over).
  const end = Math.floor(state.latest / dt);
  try {
    const json = await fetchColumns(dt, end - cols - 2, end + cols);
    if (state.live !== live) return;
    live.load(json);
    for (const batch of state.loading) addBatch(batch, json.next);
  } catch (error) {
    console.warn('adcplot: loading the window failed', error);
  } finally {
    if (state.live === live) state.loading = null;
  }
  state.dirty = true;
}

function addBatch(batch, from) {
  for (let i = Math.max(0, from - batch.first); i < batch.t.length; i++) {
    state.live.add(batch.t[i], batch.v.map((channel) => channel[i]));
  }
}

function onFrames(batch) {
  if (state.nextSeq >= 0 && batch.first > state.nextSeq) state.missed += batch.first - state.nextSeq;
  state.nextSeq = batch.first + batch.t.length;
  if (batch.t.length) state.latest = batch.t[batch.t.length - 1];
  if (!state.live) return;
  if (state.loading) state.loading.push(batch);
  else addBatch(batch, 0);
  state.dirty = true;
}

async function showFixed(from, to) {
  const cols = columnCount();
  const dt = Math.max((to - from) / cols, 1e-6);
  const columns = new Columns(dt, cols + 4, state.channels.length);
  columns.load(await fetchColumns(dt, Math.floor(from / dt), Math.floor(to / dt)));
  state.fixed = { from, to, columns };
  draw();
}

function zoomTo(from, to) {
  if (!(to > from)) return;
  state.zoomed = true;
  $('reset').disabled = false;
  showFixed(from, to);
}

function resetZoom() {
  state.zoomed = false;
  state.fixed = null;
  $('reset').disabled = true;
  if (state.paused) showFixed(state.view.to - state.windowSec, state.view.to);
  else draw();
}

function draw() {
  if (!plot) return;
  let columns, from, to, k0, k1;
  if (state.fixed) {
    ({ columns, from, to } = state.fixed);
    k0 = Math.floor(from / columns.dt);
    k1 = Math.floor(to / columns.dt);
  } else if (state.live && !state.loading) {
    // The window ends at the newest frame.
    columns = state.live;
    const cols = columns.size - 4;
    k1 = Math.floor(state.latest / columns.dt);
    k0 = k1 - cols + 1;
    from = k0 * columns.dt;
    to = Math.max(state.latest, from + columns.dt);
  } else {
    return;
  }
  const { data, stats, frames, firstSeconds } = columns.view(k0, k1, state.start, unitScale());
  // Rates over the part of the window that has frames.
  const span = to - Math.max(from, Number.isNaN(firstSeconds) ? from : firstSeconds);
  state.view = { from, to };
  plot.setData(data);
  const rows = document.querySelectorAll('#channels tbody tr');
  const format = (v) => (!Number.isFinite(v) ? '–' : state.units === 'volts' ? v.toFixed(4) : v.toFixed(0));
  stats.forEach((s, c) => {
    if (!rows[c]) return;
    rows[c].querySelector('.min').textContent = format(s.min);
    rows[c].querySelector('.max').textContent = format(s.max);
    rows[c].querySelector('.mean').textContent = s.cnt ? (s.sum / s.cnt).toFixed(state.units === 'volts' ? 4 : 1) : '–';
    rows[c].querySelector('.rate').textContent = span > 0 ? `${(s.cnt / span).toFixed(1)}/s` : '–';
  });
  // What is on the chart, for anyone checking the page from outside.
  $('chart').dataset.frames = String(frames);
  $('chart').dataset.view = `${from},${to}`;
  state.dirty = false;
  state.lastDraw = performance.now();
}

function tick(now) {
  if (state.dirty && !state.paused && !state.fixed && now - state.lastDraw >= DRAW_PERIOD_MS) draw();
  requestAnimationFrame(tick);
}

// "1 garbled line", "3 garbled lines".
const count = (n, one, many) => `${n.toLocaleString('en')} ${n === 1 ? one : many}`;

function showStatus(s) {
  state.status = s;
  // [text, tooltip] in words; each count says what it counts.
  const parts = [[s.source, 'where the lines come from'],
    [s.connected ? 'connected' : s.ended ? 'end of input' : 'disconnected', ''],
    [`${s.fps.toFixed(1)} frames a second`, 'frames received over the last second'],
    [count(s.frames, 'frame', 'frames'), 'frames received since adcplot started; each is one pass over the channels'],
    [count(s.garbled, 'garbled line', 'garbled lines'),
      'lines that were not label:value pairs with readings 0..4095 (or too long, or not text): skipped'],
    [count(s.partial, 'cut line', 'cut lines'), 'lines cut off by a connect or a disconnect: skipped'],
    [count(s.incomplete, 'incomplete frame', 'incomplete frames'),
      'frames that lack a channel the others have (a line was lost or cut)'],
    [count(state.missed, 'frame missed', 'frames missed'),
      'frames this page did not receive from the live stream (it fell behind)']];
  if (state.paused) parts.push(['paused', 'the chart stands still; the log goes on']);
  if (state.zoomed) parts.push(['zoomed', 'Reset zoom returns to the window']);
  // Updated in place, so that a tooltip being read stays up.
  const line = $('status');
  if (line.children.length !== parts.length) {
    line.textContent = '';
    parts.forEach((part, i) => {
      if (i) line.append(' · ');
      line.append(document.createElement('span'));
    });
  }
  parts.forEach(([text, tip], i) => {
    const span = line.children[i];
    if (span.textContent !== text) span.textContent = text;
    if (tip) span.title = tip;
    else span.removeAttribute('title');
  });
  line.classList.toggle('down', !s.connected);
  $('problem').hidden = !s.problem;
  $('problem').textContent = s.problem || '';
  state.vref = s.vref;
  if (s.start !== state.start) {
    // A new adcplot behind the same address (the stream reconnected): its
    // frames start over, so does the page.
    state.start = s.start;
    state.latest = s.latest;
    state.nextSeq = -1;
    state.missed = 0;
    state.live = null;
    state.fixed = null;
  }
  if (s.control !== state.control) {
    state.control = s.control;
    $('control').hidden = !s.control;
    if (s.control) followInputs();
  }
  if (!state.live || s.channels.join('\n') !== state.channels.join('\n')) {
    state.latest = Math.max(state.latest, s.latest);
    if (s.channels.length) setChannels(s.channels);
  }
}

function connect() {
  const events = new EventSource('/events');
  events.addEventListener('status', (e) => showStatus(JSON.parse(e.data)));
  events.onmessage = (e) => onFrames(JSON.parse(e.data));
  events.onerror = () => {
    $('status').textContent = 'adcplot is not answering; retrying…';  // the next status builds the line anew
    $('status').classList.add('down');
  };
}

function download(href, name) {
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function savePng() {
  const source = plot.ctx.canvas;
  const canvas = document.createElement('canvas');
  canvas.width = source.width;
  canvas.height = source.height;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(source, 0, 0);
  canvas.toBlob((blob) => {
    const url = URL.createObjectURL(blob);
    download(url, 'adcplot.png');
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }, 'image/png');
}

// One command in flight at a time; a slider keeps only its latest value.
const commands = { busy: false, queued: new Map() };

// The sliders follow the board's inputs: each shows its source as last set
// (a wave as such) and its level now, except while it is being moved.
const inputs = { timer: 0, moving: new Set() };

function showInput(c, input) {
  if (!input || input.error) {
    $(`ain${c}-source`).textContent = input ? input.error : '';
    return;
  }
  const slider = $(`ain${c}`);
  slider.disabled = false;
  if (inputs.moving.has(c) || commands.queued.has(`ain${c}`)) return;
  slider.value = String(input.volts);
  slider.dataset.volts = String(input.volts);
  // The step the slider stands at (a level half-way between two steps is
  // rounded by the slider and by toFixed each its own way).
  $(`ain${c}-value`).textContent = `${Number(slider.value).toFixed(2)} V`;
  $(`ain${c}-source`).textContent = input.source;
}

async function followInputs() {
  clearTimeout(inputs.timer);
  if (!state.control) return;
  try {
    const response = await fetch('/api/inputs', { cache: 'no-store' });
    if (response.ok) {
      const json = await response.json();
      showInput(0, json.ain0);
      showInput(1, json.ain1);
    }
  } catch (error) {
    console.warn('adcplot: reading the inputs failed', error);
  }
  inputs.timer = setTimeout(followInputs, INPUTS_PERIOD_MS);
}

// The page offers levels, counts and waves; a file source (csv:) is for
// boardsim's command line.
const FILE_SOURCE = /csv:/i;

async function sendCommand(key, line) {
  commands.queued.set(key, line);
  if (commands.busy) return;
  commands.busy = true;
  while (commands.queued.size) {
    const [k, next] = commands.queued.entries().next().value;
    commands.queued.delete(k);
    if (FILE_SOURCE.test(next)) {
      $('answer').textContent = 'error: the page sets levels, counts and waves; a csv: source is given on '
        + 'boardsim\'s command line';
      continue;
    }
    try {
      const response = await fetch('/api/control', { method: 'POST', body: next });
      $('answer').textContent = (await response.text()).trim();
    } catch (error) {
      $('answer').textContent = `error: ${error.message}`;
    }
  }
  commands.busy = false;
}

function setUp() {
  for (const [seconds, label] of WINDOWS) $('window').add(new Option(label, seconds, false, seconds === state.windowSec));
  $('window').addEventListener('change', () => {
    state.windowSec = Number($('window').value);
    if (state.paused && !state.zoomed) showFixed(state.view.to - state.windowSec, state.view.to);
    loadLive();
  });
  $('pause').addEventListener('click', () => {
    state.paused = !state.paused;
    $('pause').textContent = state.paused ? 'Resume' : 'Pause';
    if (!state.paused) resetZoom();
    if (state.status) showStatus(state.status);
  });
  $('reset').addEventListener('click', resetZoom);
  $('scale').addEventListener('change', () => {
    state.scale = $('scale').value;
    plot.redraw(true, true);
    draw();
  });
  $('units').addEventListener('change', () => {
    state.units = $('units').value;
    makePlot();  // the axis title names the unit
    draw();
  });
  $('save-csv').addEventListener('click', () => {
    const { from, to } = state.view;
    // Times come rounded to the microsecond: the last frame shown is in.
    // The server's name: adcplot-20261224T151250Z.csv, without colons.
    const stamp = new Date((state.start + from) * 1000).toISOString().replace(/[-:]|\.\d+/g, '');
    download(`/api/frames.csv?from=${from}&to=${to + 1e-6}`, `adcplot-${stamp}.csv`);
  });
  $('save-png').addEventListener('click', savePng);
  for (const c of [0, 1]) {
    const slider = $(`ain${c}`);
    slider.addEventListener('pointerdown', () => inputs.moving.add(c));
    slider.addEventListener('change', () => inputs.moving.delete(c));
    slider.addEventListener('input', () => {
      const volts = Number(slider.value).toFixed(2);
      $(`ain${c}-value`).textContent = `${volts} V`;
      $(`ain${c}-source`).textContent = `${volts}V`;
      sendCommand(`ain${c}`, `ain${c} ${volts}V`);
    });
  }
  $('command-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const line = $('command').value.trim();
    if (line) sendCommand('command', line);
  });
  // The chart follows its box (the window, or the inputs section appearing):
  // its height at once, its columns (one a pixel) once the width settles.
  let resizing = 0, width = 0;
  new ResizeObserver(() => {
    if (!plot) return;
    const size = chartSize();
    if (size.width !== plot.width || size.height !== plot.height) plot.setSize(size);
    if (size.width === width) return;
    clearTimeout(resizing);
    resizing = setTimeout(() => {
      width = size.width;
      loadLive();
      if (state.fixed) showFixed(state.fixed.from, state.fixed.to);
    }, 200);
  }).observe($('chart'));
  connect();
  requestAnimationFrame(tick);
}

setUp();
