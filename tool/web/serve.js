// The page of usbdaq serve: strip charts of the charted channels in roll
// mode, the digital lines and counters as a table, from the events the tool
// sends as it reads the module. Everything shown is kept in window.usbdaqPage
// (a test reads it there); what scrolls out of the window is dropped.
'use strict';

const token = new URLSearchParams(location.search).get('token');
function api(path) {
  return token ? `${path}?token=${encodeURIComponent(token)}` : path;
}

const page = window.usbdaqPage = {
  info: null,
  state: 'connecting',
  paused: false,
  windowSeconds: 10,
  latest: 0,          // the newest time the tool reported, s since it started
  series: {},         // channel -> {seq: [], block: [], t: [], v: []}: what the chart shows
  received: {},       // channel -> samples taken into the chart
  gaps: {},           // channel -> places where a sample was missing (seq not the next)
  blocks: {},         // channel -> block start times shown
  marks: [],          // {kind, t, text, channel}: time-outs, faults, the unplug, outputs driven
  snapshot: null,     // the last snapshot shown
  updates: 0,         // chart redraws with new data
  recording: null,    // the last session file made: {csvName, csv, jsonName, json}
};

const charts = {};    // channel -> Chart
let nextSeq = {};     // channel -> the sequence number the next block should start at
let dirty = false;

const markColours = { block: 'rgba(0,0,0,0.15)', timeout: '#d07000', fault: '#d07000', gone: '#c00000', output: '#2050c0' };

// Vertical lines at the block boundaries and the marks, drawn over the plot.
const markPlugin = {
  id: 'usbdaqMarks',
  afterDatasetsDraw(chart) {
    const channel = chart.usbdaqChannel;
    const x = chart.scales.x, area = chart.chartArea, ctx = chart.ctx;
    const line = (t, colour, width, dash, label) => {
      if (t < x.min || t > x.max) return;
      const px = x.getPixelForValue(t);
      ctx.save();
      ctx.strokeStyle = colour;
      ctx.lineWidth = width;
      ctx.setLineDash(dash);
      ctx.beginPath();
      ctx.moveTo(px, area.top);
      ctx.lineTo(px, area.bottom);
      ctx.stroke();
      if (label) {
        ctx.fillStyle = colour;
        ctx.font = 'bold 12px sans-serif';
        ctx.fillText(label, Math.min(px + 3, area.right - 110), area.top + 14);
      }
      ctx.restore();
    };
    for (const t of page.blocks[channel] || []) line(t, markColours.block, 1, [3, 3]);
    for (const m of page.marks) {
      if (m.channel !== null && m.channel !== channel) continue;
      const label = m.kind === 'gone' ? 'module gone' : m.kind === 'timeout' ? 'time-out' : m.kind === 'fault' ? 'fault' : '';
      line(m.t, markColours[m.kind] || '#888', m.kind === 'gone' ? 3 : 2, [], label);
    }
  },
};

function setStatus(state, text) {
  page.state = state;
  const s = document.getElementById('status');
  s.dataset.state = state;
  s.textContent = text;
}

function makeChart(ch) {
  const box = document.createElement('div');
  box.className = 'chart';
  box.id = `chart-${ch.channel}`;
  const title = document.createElement('h2');
  title.textContent = `analog channel ${ch.channel}: gain ${ch.gain}, ±${ch.range_volts} V`;
  const plot = document.createElement('div');
  plot.className = 'plot';
  const canvas = document.createElement('canvas');
  plot.appendChild(canvas);
  box.append(title, plot);
  document.getElementById('charts').appendChild(box);
  const chart = new Chart(canvas, {
    type: 'line',
    data: { datasets: [{ data: [], borderColor: '#1060a0', borderWidth: 1, pointRadius: 0, spanGaps: false }] },
    options: {
      animation: false, parsing: false, normalized: true, responsive: true, maintainAspectRatio: false,
      events: [],
      plugins: { legend: { display: false }, tooltip: { enabled: false } },
      scales: {
        x: { type: 'linear', title: { display: true, text: 'time (s)' }, min: 0, max: page.windowSeconds },
        y: { type: 'linear', title: { display: true, text: 'volts' }, min: -ch.range_volts, max: ch.range_volts },
      },
    },
    plugins: [markPlugin],
  });
  chart.usbdaqChannel = ch.channel;
  charts[ch.channel] = chart;
  page.series[ch.channel] = { seq: [], block: [], t: [], v: [] };
  page.received[ch.channel] = 0;
  page.gaps[ch.channel] = 0;
  page.blocks[ch.channel] = [];
}

function takeBlock(e) {
  const s = page.series[e.channel];
  if (!s) return;
  if (nextSeq[e.channel] !== undefined && e.first !== nextSeq[e.channel]) page.gaps[e.channel] += 1;
  nextSeq[e.channel] = e.first + e.volts.length;
  const data = charts[e.channel].data.datasets[0].data;
  data.push({ x: e.t0, y: null });  // the module does not sample between blocks: no line across
  for (let i = 0; i < e.volts.length; i++) {
    const t = e.t0 + i * e.dt;
    s.seq.push(e.first + i);
    s.block.push(e.block);
    s.t.push(t);
    s.v.push(e.volts[i]);
    data.push({ x: t, y: e.volts[i] });
  }
  page.blocks[e.channel].push(e.t0);
  page.received[e.channel] += e.volts.length;
  page.latest = Math.max(page.latest, e.t0 + e.volts.length * e.dt);
  dirty = true;
}

function takeSnapshot(e) {
  page.snapshot = e;
  const fill = (id, rows, show) => {
    const body = document.querySelector(`#${id} tbody`);
    body.replaceChildren(...rows.map(([n, v]) => {
      const tr = document.createElement('tr');
      tr.id = `${id}-${n}`;
      const a = document.createElement('td'), b = document.createElement('td');
      a.textContent = n;
      b.textContent = show(v);
      b.dataset.state = String(v);
      tr.append(a, b);
      return tr;
    }));
  };
  fill('digital', e.digital, (v) => (v ? 'high' : 'low'));
  fill('counters', e.counters, (v) => String(v));
  document.getElementById('snapshot-time').textContent = `snapshot at ${e.t.toFixed(2)} s`;
  page.latest = Math.max(page.latest, e.t);
}

function takeMark(e) {
  page.marks.push(e);
  page.latest = Math.max(page.latest, e.t);
  if (e.kind === 'gone') setStatus('gone', `the module is gone (at ${e.t.toFixed(2)} s): ${e.text}`);
  dirty = true;
}

// Drops what has scrolled out of the window, from the page's data and the charts'.
function roll() {
  const from = page.latest - page.windowSeconds;
  for (const [ch, s] of Object.entries(page.series)) {
    let n = 0;
    while (n < s.t.length && s.t[n] < from) n++;
    if (n > 0) {
      s.seq.splice(0, n); s.block.splice(0, n); s.t.splice(0, n); s.v.splice(0, n);
    }
    const data = charts[ch].data.datasets[0].data;
    let d = 0;
    while (d < data.length && data[d].x < from) d++;
    if (d > 0) data.splice(0, d);
    const b = page.blocks[ch];
    while (b.length && b[0] < from) b.shift();
  }
  while (page.marks.length && page.marks[0].t < from && page.marks[0].kind !== 'gone') page.marks.shift();
}

function redraw() {
  if (!dirty || page.paused) return;
  dirty = false;
  roll();
  const max = Math.max(page.latest, page.windowSeconds);
  for (const chart of Object.values(charts)) {
    chart.options.scales.x.min = max - page.windowSeconds;
    chart.options.scales.x.max = max;
    chart.update('none');
  }
  page.updates += 1;
}

function onEvent(message) {
  const e = JSON.parse(message.data);
  if (e.type === 'end') {
    stop(`${e.text}: the module is gone from this page`);
    return;
  }
  // Paused, nothing shown changes; but the page still says when the module is gone.
  if (page.paused && !(e.type === 'mark' && e.kind === 'gone')) return;
  if (e.type === 'block') takeBlock(e);
  else if (e.type === 'snapshot') takeSnapshot(e);
  else if (e.type === 'mark') takeMark(e);
}

let source = null;
function stop(text) {
  if (source) source.close();
  setStatus('stopped', text);
}

function connect() {
  source = new EventSource(api('api/events'));
  source.onopen = () => {
    if (page.state === 'connecting') setStatus('live', 'live');
  };
  source.onmessage = onEvent;
  // The tool has gone (Ctrl-C, or it ended): say so rather than show the last picture as if it were live.
  source.onerror = () => {
    if (page.state !== 'stopped') stop('lost usbdaq serve: the module is gone from this page');
  };
}

function togglePause() {
  page.paused = !page.paused;
  document.getElementById('pause').textContent = page.paused ? 'Resume' : 'Pause';
  if (page.state === 'live' || page.state === 'paused') setStatus(page.paused ? 'paused' : 'live', page.paused ? 'paused' : 'live');
  // The samples missed while paused are not a gap in what is shown.
  if (!page.paused) nextSeq = {};
}

function download(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The samples shown, as a CSV with a JSON sidecar that says what they are.
function record() {
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*/, '').replace('T', '-');
  const base = `usbdaq-session-${stamp}`;
  let csv = 'channel,sample,block,time_s,volts\n';
  const channels = [];
  for (const ch of page.info.channels) {
    const s = page.series[ch.channel];
    for (let i = 0; i < s.t.length; i++) csv += `${ch.channel},${s.seq[i]},${s.block[i]},${s.t[i]},${s.v[i]}\n`;
    channels.push({ channel: ch.channel, gain: ch.gain, range_volts: ch.range_volts, samples: s.t.length,
                    first_sample: s.seq.length ? s.seq[0] : null });
  }
  const sidecar = {
    format: 'usbdaq session',
    csv: `${base}.csv`,
    columns: ['channel', 'sample', 'block', 'time_s', 'volts'],
    time: 'seconds since usbdaq serve started; sample i of a block was taken i periods after its request',
    device: page.info.device,
    period_s: page.info.period_s,
    block: page.info.block,
    window_s: page.windowSeconds,
    recorded_at: new Date().toISOString(),
    channels,
    marks: page.marks,
    snapshot: page.snapshot,
  };
  const json = JSON.stringify(sidecar, null, 2) + '\n';
  page.recording = { csvName: `${base}.csv`, csv, jsonName: `${base}.json`, json };
  download(`${base}.csv`, csv, 'text/csv');
  download(`${base}.json`, json, 'application/json');
  document.getElementById('record-result').textContent = `recorded ${base}.csv and .json`;
}

function setUpControl() {
  document.getElementById('control').hidden = false;
  for (const form of document.querySelectorAll('#control form')) {
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const body = {};
      for (const [k, v] of new FormData(form)) body[k] = /^-?\d+$/.test(v) ? Number(v) : v;
      const out = document.getElementById('control-result');
      try {
        const r = await fetch(api(form.dataset.path), {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
        });
        const answer = await r.json();
        out.textContent = answer.done || answer.error;
      } catch (err) {
        out.textContent = `usbdaq serve did not answer: ${err}`;
      }
    });
  }
}

async function start() {
  const r = await fetch(api('api/info'));
  page.info = await r.json();
  document.getElementById('device').textContent = page.info.device;
  for (const ch of page.info.channels) makeChart(ch);
  if (page.info.snapshot) takeSnapshot(page.info.snapshot);
  if (page.info.control) setUpControl();
  document.getElementById('pause').addEventListener('click', togglePause);
  document.getElementById('record').addEventListener('click', record);
  document.getElementById('window').addEventListener('change', (ev) => {
    page.windowSeconds = Number(ev.target.value);
    dirty = true;
  });
  if (page.info.module === 'gone') {
    takeMark({ kind: 'gone', t: page.info.t, text: page.info.gone, channel: null });
  }
  connect();
  setInterval(redraw, 100);
}

start().catch((err) => setStatus('stopped', `cannot reach usbdaq serve: ${err}`));
