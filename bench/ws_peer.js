// The peer of the server benchmark: a plain Node.js WebSocket server over TLS
// (npm's "ws") that answers like the agent: a text request gets a message
// envelope and a last envelope; a binary message gets its size.
// Usage: node ws_peer.js <port> <certificate.pem> <key.pem>
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [port, certFile, keyFile] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
const wss = new WebSocketServer({ server, maxPayload: 0x7fffffff });
wss.on('connection', (ws) => {
  ws.send(JSON.stringify({ connection: 'CONNECTED' }));
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      ws.send(JSON.stringify({ id: '00000001', type: 'message', data: { bytes: data.length } }));
      ws.send(JSON.stringify({ id: '00000001', type: 'message', last: true }));
      return;
    }
    const request = JSON.parse(data.toString());
    ws.send(JSON.stringify({ id: String(request.id), type: 'message', data: { pong: null } }));
    ws.send(JSON.stringify({ id: String(request.id), type: 'message', last: true }));
  });
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('listening\n'));
