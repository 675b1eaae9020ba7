// An HTTPS stand-in that offers HTTP/2 through ALPN and refuses every HTTP/2 stream once it has
// read the request (RST_STREAM with REFUSED_STREAM, which tells a client the request was not
// processed and may be sent again), while it answers HTTP/1.1 requests normally.
//
// Usage: node h2_refusing_server.mjs FOLDER
// FOLDER holds cert.pem and key.pem (the server's identity) and answer.json ({"status", "body"}:
// the answer to every HTTP/1.1 request). Each request is appended, before anything is answered,
// as one JSON line {"version", "method", "path", "body"} to FOLDER/received.jsonl. The first line
// on standard output is the port listened on (127.0.0.1); SIGTERM or SIGINT ends the program.
import { appendFileSync, readFileSync } from 'node:fs';
import { constants, createSecureServer } from 'node:http2';
import { join } from 'node:path';

const folder = process.argv[2];
if (!folder) {
  process.stderr.write('usage: h2_refusing_server.mjs FOLDER\n');
  process.exit(2);
}
const answer = JSON.parse(readFileSync(join(folder, 'answer.json'), 'utf8'));
const record = join(folder, 'received.jsonl');

const server = createSecureServer(
  {
    cert: readFileSync(join(folder, 'cert.pem')),
    key: readFileSync(join(folder, 'key.pem')),
    allowHTTP1: true,
  },
  (request, response) => {
    const pieces = [];
    request.on('data', (piece) => pieces.push(piece));
    request.on('end', () => {
      // Written before the answer leaves, so a client that has its answer finds the line.
      appendFileSync(
        record,
        `${JSON.stringify({
          version: request.httpVersion,
          method: request.method,
          path: request.url,
          body: Buffer.concat(pieces).toString('utf8'),
        })}\n`,
      );
      if (request.httpVersion === '2.0') {
        request.stream.close(constants.NGHTTP2_REFUSED_STREAM);
        return;
      }
      response.writeHead(answer.status, { 'Content-Type': 'application/json', Connection: 'close' });
      response.end(answer.body);
    });
  },
);
server.on('error', (error) => {
  process.stderr.write(`h2_refusing_server: ${error.message}\n`);
  process.exit(1);
});

const stop = () => {
  server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
