#!/usr/bin/env python3
"""Writes a deterministic update archive for the unpacking benchmarks.

  bench/workload.py pack  OUT.zip   a modpack: ~250 jars of 20 KB to 4 MB (each
                                    itself a ZIP, so barely compressible),
                                    ~3,000 text configs of 0.5 to 20 KB two to
                                    five folders deep, two 30 MB resources;
                                    folder entries for some folders only
  bench/workload.py small OUT.zip   20,000 files of 0.2 to 4 KB in ~400 folders

The same kind always gives the same bytes (fixed seed, times and attributes).
"""
import io
import math
import random
import sys
import zipfile

WORDS = ("quelt mod config enabled true false value render chunk block entity "
         "item texture sound biome world spawn rate limit max min speed client "
         "server sync mixin forge loader version id name key debug level").split()
DATE = (2025, 1, 7, 9, 5, 2)


def text(rng, size):
    """Config-like lines, about size bytes."""
    out = []
    n = 0
    while n < size:
        line = "%s.%s = %s\n" % (rng.choice(WORDS), "_".join(rng.choices(WORDS, k=2)),
                                 rng.choice(("true", "false", str(rng.randrange(1 << 20)),
                                             '"%s"' % rng.choice(WORDS))))
        out.append(line)
        n += len(line)
    return "".join(out)[:size].encode()


def jar(rng, size):
    """A ZIP of class-like files (half noise, half repeated tokens), about size bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        i = 0
        while buf.tell() < size:
            k = rng.randrange(1000, 40000)
            body = rng.randbytes(k // 2) + (b"Ljava/lang/Object;" * (k // 36))
            info = zipfile.ZipInfo("net/quelt/mod/C%05d.class" % i, DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, body)
            i += 1
    return buf.getvalue()


def add(z, name, data):
    info = zipfile.ZipInfo(name, DATE)
    info.create_system = 3
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=6)


def add_folder(z, name):
    info = zipfile.ZipInfo(name.rstrip("/") + "/", DATE)
    info.create_system = 3
    info.external_attr = (0o40755 << 16) | 0x10
    z.writestr(info, b"")


def pack(z, rng):
    add_folder(z, "mods")
    for i in range(250):
        size = int(math.exp(rng.uniform(math.log(20e3), math.log(4e6))))
        add(z, "mods/quelt-mod-%03d.jar" % i, jar(rng, size))
    add_folder(z, "config")
    folders = set()
    for i in range(3000):
        depth = rng.randrange(1, 5)  # with config/: two to five folders deep
        parts = ["config"] + ["%s%d" % (rng.choice(WORDS), rng.randrange(6))
                              for _ in range(depth)]
        folder = "/".join(parts)
        if folder not in folders:
            folders.add(folder)
            if rng.random() < 0.4:
                add_folder(z, folder)
        size = rng.randrange(500, 20000)
        add(z, "%s/%s-%d.toml" % (folder, rng.choice(WORDS), i), text(rng, size))
    add_folder(z, "resourcepacks")
    add(z, "resourcepacks/quelt-textures.zip", rng.randbytes(30 << 20))
    # Half noise, half text: compresses about two to one.
    sound = bytearray()
    while len(sound) < 30 << 20:
        sound += rng.randbytes(4096) + text(rng, 4096)
    add(z, "resources/quelt-sounds.dat", bytes(sound[:30 << 20]))


def small(z, rng):
    for i in range(20000):
        folder = "data/group%02d/set%02d" % (rng.randrange(20), rng.randrange(20))
        add(z, "%s/file%05d.json" % (folder, i), text(rng, rng.randrange(200, 4000)))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("pack", "small"):
        sys.exit(__doc__)
    kind, out = sys.argv[1], sys.argv[2]
    rng = random.Random("quelt-" + kind)
    with zipfile.ZipFile(out, "w") as z:
        (pack if kind == "pack" else small)(z, rng)


if __name__ == "__main__":
    main()
