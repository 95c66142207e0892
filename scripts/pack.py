#!/usr/bin/env python3
"""Packs a folder into a .zip or .tar.gz whose bytes depend only on the files' contents.

Entries are sorted by name; every entry carries the time SOURCE_DATE_EPOCH (the commit's time),
owner 0 and mode 0755 for executables, 0644 for the rest; gzip records no name and no time of
its own. Two runs over the same files give the same archive, so its sum can be checked.

Usage: SOURCE_DATE_EPOCH=... pack.py OUT.zip|OUT.tar.gz FOLDER [PREFIX/]
Entries are named PREFIX plus their path below FOLDER.
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def files(folder):
    """(name below folder with '/' separators, full path), sorted by name; folders left out."""
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            found.append((os.path.relpath(path, folder).replace(os.sep, '/'), path))
    return sorted(found)


def mode_of(path):
    return 0o755 if os.stat(path).st_mode & 0o100 else 0o644


def write_zip(out, folder, prefix, epoch):
    # Zip keeps local time with 2 s steps and nothing before 1980.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(out, 'w') as archive:
        for name, path in files(folder):
            info = zipfile.ZipInfo(prefix + name, date_time=stamp)
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = (0o100000 | mode_of(path)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, 'rb') as data:
                archive.writestr(info, data.read(), compresslevel=9)


def write_tar_gz(out, folder, prefix, epoch):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode='w', format=tarfile.PAX_FORMAT) as archive:
        for name, path in files(folder):
            info = tarfile.TarInfo(prefix + name)
            info.size = os.path.getsize(path)
            info.mtime = epoch
            info.mode = mode_of(path)
            info.uid = info.gid = 0
            info.uname = info.gname = ''
            with open(path, 'rb') as data:
                archive.addfile(info, data)
    with open(out, 'wb') as raw, gzip.GzipFile(filename='', mode='wb', fileobj=raw, mtime=epoch, compresslevel=9) as packed:
        packed.write(buffer.getvalue())


def main():
    if len(sys.argv) not in (3, 4) or 'SOURCE_DATE_EPOCH' not in os.environ:
        sys.exit(__doc__.strip().split('\n\n')[-1])
    out, folder = sys.argv[1], sys.argv[2]
    prefix = sys.argv[3] if len(sys.argv) == 4 else ''
    epoch = int(os.environ['SOURCE_DATE_EPOCH'])
    if out.endswith('.zip'):
        write_zip(out, folder, prefix, epoch)
    elif out.endswith('.tar.gz'):
        write_tar_gz(out, folder, prefix, epoch)
    else:
        sys.exit('unknown archive kind: ' + out)


if __name__ == '__main__':
    main()
