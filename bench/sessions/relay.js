// The peer of the session benchmarks: a Node `ws` server that, for each connection, starts
// `cargo build` (whatever cargo is on PATH) and relays each line of its two pipes to the client as
// one Text message {"kind":"line","text":...}, then closes; a client that leaves kills the child.
// Prints its port once listening.
//   NODE_PATH=/usr/share/nodejs node relay.js
'use strict';
const { WebSocketServer } = require('ws');
const { spawn } = require('child_process');
const readline = require('readline');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => console.log(server.address().port));
// Children still running, so that a relay told to stop takes them with it.
const running = new Set();
process.on('SIGTERM', () => {
  for (const child of running) { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) {} }
  process.exit(0);
});
server.on('connection', (ws) => {
  const child = spawn('cargo', ['build', '--color', 'always', '--message-format',
                                'json-diagnostic-rendered-ansi'],
                      { stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const relay = (stream) => {
    const lines = readline.createInterface({ input: stream, crlfDelay: Infinity });
    lines.on('line', (line) => ws.send(JSON.stringify({ kind: 'line', text: line })));
  };
  relay(child.stdout);
  relay(child.stderr);
  let exited = false;
  running.add(child);
  child.on('exit', () => { exited = true; running.delete(child); });
  child.on('close', () => ws.close());
  ws.on('close', () => { if (!exited) { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) {} } });
});
