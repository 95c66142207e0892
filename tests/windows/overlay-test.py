#!/usr/bin/python3
"""The overlay of tavelo.exe under Wine on a headless X server, seen as the audience would see it:
screenshots of the X root over a one-coloured window that stands for a slide.

Usage: tests/windows/overlay-test.py WINEDIR TAVELO_EXE PROBE_EXE ARTIFACTS
Runs inside a network namespace of its own (tests/netns-run.sh), so the room has a LAN address
to post to. Exits 77 (skipped) where Xvfb or xwd is missing. Every process it starts is ended by
its pid, whatever the outcome.
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from overlay_session import (HEIGHT, dos, look, save_png, start_room, start_slide, start_x,  # noqa: E402
                             stop_all, wine, xwd_root)


SLIDE = (0x20, 0x60, 0xA0)  # a blue slide
LATE_SLIDE = (0xF0, 0xF0, 0xF0)  # a white slide started while the overlay is on


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    wine_dir, exe, probe, artifacts = sys.argv[1:]
    if not shutil.which('Xvfb') or not shutil.which('xwd'):
        print('Xvfb or xwd missing: skipped')
        sys.exit(77)
    os.makedirs(artifacts, exist_ok=True)
    _, env = start_x()
    display = env['DISPLAY']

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

    try:
        start_slide(wine_dir, probe, SLIDE, env)
    except AssertionError as e:
        raise FreshNamespace(str(e)) if 'exit status 1)' in str(e) else e
    program, room = start_room(wine_dir, exe, env)

    status = json.loads(room.get('overlay'))
    assert status == {'Displays': ['显示器 1（主）'], 'On': False, 'Display': 1, 'Band': 1, 'Note': ''}, status
    shot('off', 0, SLIDE, False, 0)

    # On, in the top third: messages there within 2 s, the slide everywhere else.
    room.overlay('show=1')
    assert json.loads(room.get('overlay'))['On'] is True
    for text in ('幻灯片上方的弹幕', 'Messages over the slides', '第三条'):
        room.post(text)
    shot('top-third', HEIGHT // 3, SLIDE, True)
    styles = subprocess.run(wine(wine_dir, dos(probe), 'styles'), env=env, capture_output=True, text=True,
                            timeout=120)
    print(styles.stdout.strip())
    assert styles.returncode == 0, styles.stdout

    # A slideshow started while messages fly lands above them at first; they come back on top.
    room.act('act', 'speed=12')
    room.post('一条慢慢飞过的长消息，在幻灯片放映开始之后依然可见')
    time.sleep(0.5)
    start_slide(wine_dir, probe, LATE_SLIDE, env)
    time.sleep(0.3)
    shot('above-a-later-slide', HEIGHT // 3, LATE_SLIDE, True, 5.0)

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


class FreshNamespace(Exception):
    """The first window in this namespace's Wine prefix could not be made (seen about one run in
    four, the cause not yet found); the test then starts over once in a namespace of its own."""


if __name__ == '__main__':
    try:
        main()
    except FreshNamespace as e:
        stop_all()
        if os.environ.get('TAVELO_OVERLAY_AGAIN'):
            raise
        print(f'no window could be made here ({e}); once more in a new network namespace', flush=True)
        env = {k: v for k, v in os.environ.items() if k != 'TAVELO_IN_NETNS'}
        env['TAVELO_OVERLAY_AGAIN'] = '1'
        here = os.path.dirname(os.path.abspath(__file__))
        netns = os.path.join(here, '..', 'netns-run.sh')
        os.execve(netns, [netns, sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env)
    finally:
        stop_all()
