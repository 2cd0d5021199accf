// The comparison server for overlay_fanout_bench: the same "/ws" push built on the `ws`
// package. Every client gets the latest snapshot on change: while a send is in flight the
// connection is only marked, and the newest snapshot goes out when the send completes.
//
//   node bench/overlay_fanout_ws_server.mjs <port> <rate Hz, 0 = full speed>
import { createRequire } from 'node:module';
import http from 'node:http';

const require = createRequire(new URL('../tools/testing/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const rate = Number(process.argv[3]);

let latest = null;
const clients = new Set();

function snapshot() {
  // The publish instant on the monotonic clock, carried where the bench reads it.
  const t = process.hrtime.bigint();
  return JSON.stringify({
    ble: { status: 'connected', deviceName: `t${t}`, address: 'AA:BB:CC:DD:EE:FF', reconnectingSecs: null },
    vitals: { bpm: 72, rawRr: [833.0], sensorContact: true, energyExpended: null, stress: 31.5, stressBand: 'moderate',
      rmssd: 42.1, sdnn: 50.3, pnn50: 12.5 },
    session: { running: true, elapsedSecs: 12.3 },
  });
}

function push(client) {
  if (client.busy) {
    client.dirty = true;
    return;
  }
  client.busy = true;
  client.dirty = false;
  client.ws.send(latest, (err) => {
    client.busy = false;
    if (err) return;
    if (client.dirty) push(client);
  });
}

function publish() {
  latest = snapshot();
  for (const c of clients) push(c);
}

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ server, path: '/ws' });
wss.on('connection', (ws) => {
  const client = { ws, busy: false, dirty: false };
  clients.add(client);
  ws.on('close', () => clients.delete(client));
  ws.on('error', () => clients.delete(client));
  if (latest) push(client);
});

publish();
if (rate > 0) {
  setInterval(publish, 1000 / rate);
} else {
  const loop = () => {
    publish();
    setImmediate(loop);
  };
  loop();
}
server.listen(port, '127.0.0.1');
