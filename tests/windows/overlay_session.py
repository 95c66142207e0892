"""What the overlay's test and benchmark share: a headless X server, tavelo.exe and the probe
under Wine, screenshots of the X root, and the room's endpoints. Every process started here is
ended by its pid (stop_all), whatever the outcome."""
import http.client
import json
import os
import select
import signal
import struct
import subprocess
import tempfile
import time
import zlib

WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'wine-run.sh')
WIDTH, HEIGHT = 1920, 1080

started = []


def start(args, env=None):
    """Starts args with its output on a pipe and its errors kept in a file, for read_line to
    show when the process does not say what it should."""
    errors = tempfile.TemporaryFile()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=errors, env=env, start_new_session=True)
    p.errors = errors
    started.append(p)
    return p


def errors_of(p):
    p.errors.seek(0)
    return p.errors.read().decode(errors='replace')[-2000:]


def stop_all():
    """Ends every process started here, newest first: asked to end, then killed after 5 s (an X
    server that is killed leaves its lock and socket behind for the next one)."""
    for p in reversed(started):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if p.poll() is not None:
                break
            try:
                os.killpg(p.pid, sig)
                p.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        p.wait()


def read_line(p, seconds):
    ready, _, _ = select.select([p.stdout], [], [], seconds)
    line = p.stdout.readline().decode().strip() if ready else None
    if not line:
        time.sleep(0.5)
        raise AssertionError(f'no line from {p.args} within {seconds} s (exit status {p.poll()}); '
                             f'its errors: {errors_of(p)}')
    return line


def dos(path):
    return 'Z:' + path.replace('/', '\\')


def xwd_root(display):
    """The X root's pixels as rows of (r, g, b) byte triples, from xwd's dump."""
    # xwd looks at the root's children too, and fails when one goes away meanwhile (a message
    # window whose flight ended): another try then.
    for _ in range(5):
        dump = subprocess.run(['xwd', '-root', '-silent', '-display', display], capture_output=True)
        if dump.returncode == 0:
            break
    assert dump.returncode == 0, f'xwd: {dump.stderr.decode().strip()}'
    data = dump.stdout
    f = struct.unpack('>25I', data[:100])
    header, width, height, bits, line, colours = f[0], f[4], f[5], f[11], f[12], f[19]
    assert (width, height) == (WIDTH, HEIGHT) and f[7] == 0 and bits in (24, 32), f
    step = bits // 8
    offset = header + colours * 12
    rows = []
    for y in range(height):
        row = data[offset + y * line: offset + y * line + width * step]
        # Least significant byte first: blue, green, red.
        rows.append(bytes(b for x in range(0, len(row), step) for b in (row[x + 2], row[x + 1], row[x])))
    return rows


def save_png(rows, path):
    raw = b''.join(b'\0' + r for r in rows)

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))

    with open(path, 'wb') as out:
        out.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', WIDTH, len(rows), 8, 2, 0, 0, 0))
                  + chunk(b'IDAT', zlib.compress(raw, 6)) + chunk(b'IEND', b''))


def look(rows, band, slide):
    """(bright pixels inside the band's rows, pixels off the slide's colour below the band)."""
    colour = bytes(slide)
    bright = sum(1 for y in range(0, band, 2) for x in range(0, WIDTH * 3, 6)
                 if min(rows[y][x:x + 3]) >= 0xE0 and rows[y][x:x + 3] != colour)
    off = sum(1 for y in range(band, HEIGHT, 2) if rows[y] != colour * WIDTH)
    return bright, off


class Room:
    def __init__(self, console):
        self.console = console
        rest = console[len('http://'):]
        self.host, self.prefix = rest.split('/', 1)
        self.prefix = '/' + self.prefix
        self.invite = json.loads(self.get('invites'))[0]
        rest = self.invite[len('http://'):]
        self.room_host, self.room_path = rest.split('/', 1)
        self.room_path = '/' + self.room_path

    def request(self, host, method, path, body=None, origin=None):
        c = http.client.HTTPConnection(host, timeout=10)
        headers = {'Origin': origin} if origin else {}
        c.request(method, path, body=body.encode() if body is not None else None, headers=headers)
        r = c.getresponse()
        out = (r.status, r.read().decode())
        c.close()
        return out

    def get(self, word):
        status, body = self.request(self.host, 'GET', self.prefix + word)
        assert status == 200, (word, status)
        return body

    def overlay(self, body):
        status, answer = self.request(self.host, 'POST', self.prefix + 'overlay', body, 'http://' + self.host)
        assert status == 204, (body, status, answer)

    def act(self, word, body=''):
        status, answer = self.request(self.host, 'POST', self.prefix + word, body, 'http://' + self.host)
        assert status == 204, (word, body, status, answer)

    def post(self, text):
        # The room's pace: one message taken every 200 ms.
        for _ in range(20):
            status, _ = self.request(self.room_host, 'POST', self.room_path, text, 'http://' + self.room_host)
            if status == 204:
                return
            assert status == 429, status
            time.sleep(0.1)
        raise AssertionError('the room kept refusing a post')



def start_x():
    """Starts Xvfb at WIDTH × HEIGHT on a display it picks; returns the environment for it."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', f'{WIDTH}x{HEIGHT}x24',
                             '-nolisten', 'tcp'], pass_fds=[w], stderr=subprocess.DEVNULL,
                            start_new_session=True)
    started.append(xvfb)
    os.close(w)
    ready, _, _ = select.select([r], [], [], 10)
    assert ready, 'Xvfb named no display'
    display = ':' + os.read(r, 16).decode().strip()
    os.close(r)
    return xvfb, dict(os.environ, DISPLAY=display)


def wine(wine_dir, *args):
    return [WINE_RUN, wine_dir, *args]


def start_room(wine_dir, exe, env):
    """tavelo.exe -test under Wine; returns its process and its Room."""
    program = start(wine(wine_dir, dos(exe), '-test'), env)
    return program, Room(read_line(program, 120))


def start_slide(wine_dir, probe, colour, env):
    slide = start(wine(wine_dir, dos(probe), 'slide', '%02X%02X%02X' % colour), env)
    line = read_line(slide, 120)
    assert line == 'ready', f'the slide said {line!r}'
    return slide
