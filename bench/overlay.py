#!/usr/bin/python3
"""What the overlay costs under Wine on a headless X server at 1920 × 1080: frames a second of the
message windows and the CPU of the program, of the Wine server, of the X server and of the slide
beneath, while messages arrive at the room's full pace (five a second) with a realistic mix of
lengths: off, and on in each band (the top third, the top half, the whole display). The modes take turns in each round, so that they share
the machine's state.

Usage (as root, from the project's root, after the Windows build):
  tests/netns-run.sh /usr/bin/python3 bench/overlay.py [ROUNDS [SECONDS]]
The Windows build is build-win/ unless TAVELO_WINDOWS_BUILD names another. Prints one line per
measurement and a table of medians.
"""
import os
import random
import statistics
import subprocess
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(root, 'tests', 'windows'))
from overlay_session import dos, start_room, start_slide, start_x, stop_all, wine  # noqa: E402

TICK = os.sysconf('SC_CLK_TCK')


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def own_wineserver():
    """The pid of the Wine server of this network namespace's prefix (read only, for its CPU)."""
    mine = os.stat('/proc/self/ns/net').st_ino
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/comm') as f:
                if not f.read().startswith('wineserver'):
                    continue
            if os.stat(f'/proc/{pid}/ns/net').st_ino == mine:
                return int(pid)
        except OSError:
            continue
    return None


def mix(seed):
    """Messages as a lively room sends them: mostly 2 to 40 characters, one in twenty of 100,
    Chinese and Latin alike."""
    rng = random.Random(seed)
    han = '弹幕今天的讲座非常精彩老师讲得好同学们加油这个问题我想问一下谢谢大家新年快乐'
    latin = 'the quick brown fox jumps over a lazy dog and asks one more question '
    while True:
        n = 100 if rng.random() < 0.05 else rng.randint(2, 40)
        source = han if rng.random() < 0.6 else latin
        start = rng.randrange(len(source))
        yield ''.join(source[(start + i) % len(source)] for i in range(n)).strip() or 'ok'


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    build = os.environ.get('TAVELO_WINDOWS_BUILD', os.path.join(root, 'build-win'))
    wine_dir = os.path.join(build, 'wine')
    probe = os.path.join(build, 'tests', 'windows', 'overlay_probe.exe')
    xvfb, env = start_x()
    slide = start_slide(wine_dir, probe, (0x20, 0x60, 0xA0), env)
    program, room = start_room(wine_dir, os.path.join(build, 'tavelo.exe'), env)
    server = own_wineserver()
    # On over an empty stage: no timer runs, so the program should use next to nothing.
    room.overlay('band=3')
    room.overlay('show=1')
    time.sleep(2)
    before, at = cpu_seconds(program.pid), time.monotonic()
    time.sleep(10)
    idle = (cpu_seconds(program.pid) - before) / (time.monotonic() - at)
    print(f'on over an empty stage: CPU program {idle * 100:.1f} %', flush=True)
    texts = mix(1)
    results = {}
    for n in range(rounds):
        for mode, band in (('off', 0), ('top third', 1), ('top half', 2), ('whole display', 3)):
            if band:
                room.overlay(f'band={band}')
                room.overlay('show=1')
            else:
                room.overlay('hide')
            stop = threading.Event()

            def feed():
                while not stop.is_set():
                    at = time.monotonic()
                    room.post(next(texts))
                    stop.wait(max(0, 0.2 - (time.monotonic() - at)))

            feeder = threading.Thread(target=feed)
            feeder.start()
            # The stage fills for a few seconds first; then the middle of the run is measured.
            time.sleep(4)
            # The slide repaints what each moved window uncovers, as a slideshow would under Wine.
            pids = {'program': program.pid, 'X server': xvfb.pid, 'slide': slide.pid}
            if server:
                pids['Wine server'] = server
            before = {k: cpu_seconds(p) for k, p in pids.items()}
            at = time.monotonic()
            frames = subprocess.run(wine(wine_dir, dos(probe), 'frames', str((seconds - 6) * 1000)),
                                    env=env, capture_output=True, text=True, timeout=seconds + 120)
            wall = time.monotonic() - at
            load = {k: (cpu_seconds(p) - before[k]) / wall for k, p in pids.items()}
            stop.set()
            feeder.join()
            fps = float(frames.stdout.split()[0]) if mode != 'off' else 0.0
            line = f'round {n + 1} {mode}: {fps:.1f} frames a second; CPU ' + ', '.join(
                f'{k} {v * 100:.0f} %' for k, v in load.items())
            print(line, flush=True)
            results.setdefault(mode, []).append((fps, load))
            time.sleep(2)
    print('\nmedians of', rounds, 'rounds,', seconds, 's each, five messages a second:')
    print('| overlay | frames a second | program CPU | Wine server CPU | X server CPU | slide CPU |')
    print('|---|---|---|---|---|---|')
    for mode, runs in results.items():
        med = lambda key: statistics.median(r[1].get(key, 0) for r in runs) * 100  # noqa: E731
        fps = statistics.median(r[0] for r in runs)
        print(f'| {mode} | {fps:.0f} | {med("program"):.0f} % | {med("Wine server"):.0f} % '
              f'| {med("X server"):.0f} % | {med("slide"):.0f} % |')


if __name__ == '__main__':
    try:
        main()
    finally:
        stop_all()
