// A fault-injecting proxy between a browser and the program, for the page tests: it forwards
// bytes on 127.0.0.1 and can add delay, stall or reset answers, refuse connections, or answer a
// request itself. It reads each request's head (browsers send one request at a time on a
// connection) so that faults can be aimed at one endpoint, and it presents the program's own
// address in Host, Origin and Referer, because the console answers only under that address.
import net from 'node:net';
// support.mjs imports this module in turn; sleep is only called once a proxy runs, by when both
// have loaded.
import { sleep } from './support.mjs';

// target: the program's "127.0.0.1:port".
export async function startProxy(target) {
  const [host, port] = target.split(':');
  if (host !== '127.0.0.1') throw new Error(`refusing to forward to ${host}`);
  const sockets = new Set();
  const proxy = {
    // Requests as the browser sent them: { method, path, origin, body, at }, and the status of
    // the program's answer once it has begun to arrive.
    requests: [],
    // Per-request rules, first match wins: { match(req), once?, answer?, drop?, reset?, stall?, hold? };
    // a rule with once set is removed when it first matches.
    //   answer: { status, body } written by the proxy; the program never sees the request
    //   drop: true the request never reaches the program; its connection is reset
    //   reset: n   the answer is cut off with a TCP reset after n of its bytes
    //   stall: ms  the answer's bytes are held that long, then released
    //   hold: promise  the answer's bytes are held until it settles
    //   holdRequest: promise  the request reaches the program only once it settles
    rules: [],
    // Added latency of every chunk in each direction: { ms, jitter } or null.
    delay: null,
    // When set, new connections are reset as soon as they are accepted; refused counts them.
    refusing: false,
    refused: 0,
  };

  const server = net.createServer((client) => {
    if (proxy.refusing) return (proxy.refused++, client.resetAndDestroy());
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    relay(client);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const own = `127.0.0.1:${server.address().port}`;
  proxy.origin = `http://${own}`;
  // The same address of the program, reached through the proxy.
  proxy.url = (direct) => direct.replace(`http://${target}`, proxy.origin);

  const lag = () => (proxy.delay ? Math.max(0, proxy.delay.ms + (Math.random() * 2 - 1) * proxy.delay.jitter) : 0);

  function relay(client) {
    let upstream = null;
    let pending = Buffer.alloc(0);
    // Each direction is one chain, so bytes keep their order whatever is delayed or held.
    let up = Promise.resolve();
    let down = Promise.resolve();
    let lastUp = 0;
    let lastDown = 0;
    let rule = null; // the rule of the request whose answer is flowing
    let current = null; // that request
    let answered = 0;
    let dead = false;

    const kill = () => {
      if (dead) return;
      dead = true;
      client.resetAndDestroy();
      upstream?.destroy();
    };
    const later = (last, set) => {
      // Latency, not throughput: a chunk leaves its own lag after arriving, never before the one ahead.
      const at = Math.max(Date.now() + lag(), last);
      set(at);
      return sleep(at - Date.now());
    };
    const toClient = (bytes, from) => {
      const arrived = Date.now();
      down = down.then(async () => {
        if (dead) return;
        const r = from;
        if (r?.stall && !r.stalled) {
          r.stalled = true;
          await sleep(r.stall - (Date.now() - arrived));
        }
        if (r?.hold) await r.hold;
        await later(lastDown, (t) => (lastDown = t));
        if (dead) return;
        if (r && r.reset !== undefined) {
          const room = r.reset - answered;
          if (bytes.length >= room) {
            if (room > 0) client.write(bytes.subarray(0, room));
            answered += room;
            return setImmediate(kill);
          }
        }
        answered += bytes.length;
        client.write(bytes);
      });
    };
    const toProgram = (bytes, r) => {
      up = up.then(async () => {
        if (r?.holdRequest) await r.holdRequest;
        await later(lastUp, (t) => (lastUp = t));
        if (dead) return;
        if (!upstream) {
          upstream = net.connect(Number(port), host);
          upstream.on('data', (chunk) => {
            if (current && current.status === undefined) current.status = Number(/^HTTP\/1\.\d (\d{3})/.exec(chunk.toString('latin1'))?.[1]);
            toClient(chunk, rule);
          });
          upstream.on('error', () => down.then(kill));
          // The program closed: pass that on once what it sent has gone out.
          upstream.on('end', () => (down = down.then(() => !dead && client.end())));
        }
        upstream.write(bytes);
      });
    };

    client.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      for (;;) {
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = pending.subarray(0, end).toString('latin1');
        const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
        if (pending.length < end + 4 + length) return;
        const body = pending.subarray(end + 4, end + 4 + length);
        pending = pending.subarray(end + 4 + length);
        request(head, body);
      }
    });
    client.on('error', () => kill());
    client.on('close', () => upstream?.destroy());

    function request(head, body) {
      const [line, ...fields] = head.split('\r\n');
      const [method, path] = line.split(' ');
      const field = (name) => fields.find((f) => f.toLowerCase().startsWith(name + ':'))?.slice(name.length + 1).trim();
      const req = { method, path, origin: field('origin'), body: body.toString('utf8'), at: Date.now() };
      proxy.requests.push(req);
      current = req;
      const matched = proxy.rules.find((r) => r.match(req));
      if (matched?.once) proxy.rules = proxy.rules.filter((r) => r !== matched);
      rule = matched ? { ...matched } : null;
      answered = 0;
      if (matched?.drop) {
        down = down.then(kill);
        return;
      }
      if (matched?.answer) {
        const { status = 200, body: text = '' } = matched.answer;
        req.status = status;
        const bytes = Buffer.from(text, 'utf8');
        toClient(
          Buffer.from(
            `HTTP/1.1 ${status} X\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ${bytes.length}\r\n\r\n`,
            'latin1',
          ),
          null,
        );
        toClient(bytes, null);
        return;
      }
      // Only the header lines that name the address change; the body goes as it came.
      const rewritten = [line, ...fields.map((f) => f.replaceAll(own, target))].join('\r\n');
      toProgram(Buffer.concat([Buffer.from(rewritten + '\r\n\r\n', 'latin1'), body]), rule);
    }
  }

  // The network goes away: every open connection is reset and new ones are refused.
  proxy.down = () => {
    proxy.refusing = true;
    for (const s of sockets) s.resetAndDestroy();
  };
  proxy.up = () => {
    proxy.refusing = false;
  };
  proxy.close = async () => {
    for (const s of sockets) s.destroy();
    await new Promise((resolve) => server.close(resolve));
  };
  return proxy;
}
