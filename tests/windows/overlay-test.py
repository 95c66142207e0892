#!/usr/bin/python3
"""The overlay of tavelo.exe under Wine on a headless X server, seen as the audience would see it:
screenshots of the X root over a one-coloured window that stands for a slide.

Usage: tests/windows/overlay-test.py WINEDIR TAVELO_EXE PROBE_EXE ARTIFACTS
Runs inside a network namespace of its own (tests/netns-run.sh), so the room has a LAN address
to post to. Exits 77 (skipped) where Xvfb or xwd is missing. Every process it starts is ended by
its pid, whatever the outcome.
"""
import http.client
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

WINE_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'wine-run.sh')
SLIDE = (0x20, 0x60, 0xA0)  # a blue slide
LATE_SLIDE = (0xF0, 0xF0, 0xF0)  # a white slide started while the overlay is on
WIDTH, HEIGHT = 1920, 1080

started = []


def start(args, env=None):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         start_new_session=True)
    started.append(p)
    return p


def stop_all():
    for p in reversed(started):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()


def read_line(p, seconds):
    ready, _, _ = select.select([p.stdout], [], [], seconds)
    if not ready:
        raise AssertionError(f'no line from {p.args[0]} within {seconds} s')
    return p.stdout.readline().decode().strip()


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


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    wine_dir, exe, probe, artifacts = sys.argv[1:]
    if not shutil.which('Xvfb') or not shutil.which('xwd'):
        print('Xvfb or xwd missing: skipped')
        sys.exit(77)
    os.makedirs(artifacts, exist_ok=True)
    r, w = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', f'{WIDTH}x{HEIGHT}x24',
                             '-nolisten', 'tcp'], pass_fds=[w], stderr=subprocess.DEVNULL,
                            start_new_session=True)
    started.append(xvfb)
    os.close(w)
    ready, _, _ = select.select([r], [], [], 10)
    assert ready, 'Xvfb named no display'
    display = ':' + os.read(r, 16).decode().strip()
    env = dict(os.environ, DISPLAY=display)
    wine = lambda *args: [WINE_RUN, wine_dir, *args]  # noqa: E731

    def shot(name, band, slide, want_bright, within=2.0):
        """Screenshots until the band holds message pixels (or none), for at most within s; the
        rows below the band must be the slide's colour in every one."""
        end = time.monotonic() + within
        while True:
            rows = xwd_root(display)
            bright, off = look(rows, band, slide)
            done = (bright > 0) == want_bright
            if done or time.monotonic() > end:
                save_png(rows, os.path.join(artifacts, f'overlay-{name}.png'))
                if not done and shutil.which('xwininfo'):  # the stacking, for whoever reads the failure
                    subprocess.run(['xwininfo', '-root', '-tree', '-display', display])
                assert off == 0, f'{name}: {off} rows below the band are not the slide'
                assert done, f'{name}: {bright} bright pixels in the band, wanted {"some" if want_bright else "none"}'
                print(f'{name}: {bright} bright pixels sampled in the band, the slide everywhere else')
                return
            time.sleep(0.1)

    slide = start(wine(dos(probe), 'slide', '%02X%02X%02X' % SLIDE), env)
    assert read_line(slide, 120) == 'ready'
    program = start(wine(dos(exe), '-test'), env)
    room = Room(read_line(program, 120))

    status = json.loads(room.get('overlay'))
    assert status == {'Displays': ['显示器 1（主）'], 'On': False, 'Display': 1, 'Band': 1, 'Note': ''}, status
    shot('off', 0, SLIDE, False, 0)

    # On, in the top third: messages there within 2 s, the slide everywhere else.
    room.overlay('show=1')
    assert json.loads(room.get('overlay'))['On'] is True
    for text in ('幻灯片上方的弹幕', 'Messages over the slides', '第三条'):
        room.post(text)
    shot('top-third', HEIGHT // 3, SLIDE, True)
    styles = subprocess.run(wine(dos(probe), 'styles'), env=env, capture_output=True, text=True, timeout=120)
    print(styles.stdout.strip())
    assert styles.returncode == 0, styles.stdout

    # A slideshow started while messages fly lands above them at first; they come back on top.
    room.act('act', 'speed=12')
    room.post('一条慢慢飞过的长消息，在幻灯片放映开始之后依然可见')
    time.sleep(0.5)
    late = start(wine(dos(probe), 'slide', '%02X%02X%02X' % LATE_SLIDE), env)
    assert read_line(late, 120) == 'ready'
    time.sleep(0.3)
    shot('above-a-later-slide', HEIGHT // 3, LATE_SLIDE, True, 3.0)

    # The whole display as the band; then off: nothing left.
    room.overlay('band=3')
    room.post('全屏区域')
    shot('full-band', HEIGHT, LATE_SLIDE, True)
    room.overlay('hide')
    shot('hidden', 0, LATE_SLIDE, False)

    # On again, then the room ends: the program and every window of it are gone.
    room.overlay('band=1')
    room.overlay('show=1')
    room.post('结束之前')
    shot('before-the-end', HEIGHT // 3, LATE_SLIDE, True)
    room.act('quit')
    program.wait(timeout=20)
    assert program.returncode == 0, program.returncode
    shot('after-the-end', 0, LATE_SLIDE, False)
    print('overlay: all checks passed')


if __name__ == '__main__':
    try:
        main()
    finally:
        stop_all()
