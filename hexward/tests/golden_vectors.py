#!/usr/bin/env python3
"""Golden vectors for the model library's statistics and scorers.

Written from the formulas alone (byte-mode ENT figures, the transformed-feature score and
the generated 34-term formula), independently of the C++ code. Run it to regenerate
golden_vectors.inc, which the tests include:

    python3 hexward/tests/golden_vectors.py > hexward/tests/golden_vectors.inc
"""
import math

PI = 3.141592653589793


def lcg_bytes(seed, n):
    """The test's byte source, shared with the C++ side: x = x * 1103515245 + 12345 mod 2^31."""
    out = bytearray()
    x = seed
    for _ in range(n):
        x = (x * 1103515245 + 12345) % (1 << 31)
        out.append((x >> 16) & 0xFF)
    return bytes(out)


TEXT = b"It was a bright cold day in April, and the clocks were striking thirteen. "


def text_bytes(n):
    return (TEXT * (n // len(TEXT) + 1))[:n]


def ent(data):
    n = len(data)
    counts = [0] * 256
    for b in data:
        counts[b] += 1
    # Monte Carlo: successive 6-byte groups, two 24-bit coordinates.
    inside = 0
    points = n // 6
    limit = float((256 ** 3 - 1) ** 2)
    for k in range(points):
        g = data[6 * k:6 * k + 6]
        x = float((g[0] * 256 + g[1]) * 256 + g[2])
        y = float((g[3] * 256 + g[4]) * 256 + g[5])
        if x * x + y * y <= limit:
            inside += 1
    # Serial correlation, the first byte closing the cycle.
    sum_products = 0.0
    for i in range(1, n):
        sum_products += float(data[i - 1]) * float(data[i])
    sum_products += float(data[-1]) * float(data[0])
    s = float(sum(data))
    s2 = float(sum(b * b for b in data))
    d = n * s2 - s * s
    scc = -100000.0 if d == 0 else (n * sum_products - s * s) / d
    expected = n / 256.0
    chi = sum((c - expected) ** 2 / expected for c in counts)
    entropy = 0.0
    for c in counts:
        p = c / n
        if p > 0:
            entropy += math.log10(1 / p) * 3.321928094887362 * p
    mean = sum(i * c for i, c in enumerate(counts)) / n
    mc = (inside / points * 4) if points else float("nan")
    mce = abs(PI - mc) / PI * 100 if points else float("nan")
    return [entropy, chi, mc, mce, scc, mean]


def pls(r):
    entropy, chi, _mc, mce, scc, mean = r
    try:
        t1 = ((math.log((entropy - 1.81385) / (7.99997 - entropy)) * 0.31953604286366 - 1.5720623867202
               - 1.36675199838912) / 0.6506802828064) * -0.1108100025934
        t3 = ((math.log((mean - 17.7777) / (156.8841 - mean)) * 0.11172462917186 - 0.0112704053748
               - 0.13587257531358) / 0.00180323134127) * 0.00016240585419
    except ValueError:
        return float("nan")
    t2 = ((math.asinh((chi - 245.42104403756) / 5.34068737948049) * 0.2935866809044 - 0.8179033993001
           + 0.3351757782224) / 0.75785425005827) * -0.0567827788406
    t4 = ((math.asinh((mce + 0.0589462669427) / 0.52988205608984) * 1.07507703543224 - 1.0301152613325
           + 0.5229398461803) / 0.383919255262999) * -0.0481466092538
    t5 = ((math.asinh((scc + 0.00039922073) / 0.00392741624436) * 0.86996294232643 - 1.0338489814732
           + 0.5630860806158) / 0.39526534497259) * -0.0944574104083
    return t5 + (((t2 + t1) + t3) + t4) + 0.8677216627546


def formula(x1, x2, x3, x4, x5, x6, x7):
    return (0.608603024659096 - 0.0280264872164393 * x1 - 0.00628884856765765 * x2
            - 0.00148908690863158 * x3 + 9.71346486940683e-05 * x4 - 0.0308480698223465 * x5
            + 0.000652151502804659 * x6 + 0.0114159640195613 * x7 + 0.00195877529510205 * x1 * x2
            + 0.000463802970847146 * x1 * x3 + 0.00972039605256067 * x1 * x5
            - 0.000216130255084526 * x1 * x6 - 0.00365588297011685 * x1 * x7
            + 0.00218180851559268 * x2 * x5 - 4.86469242730674e-05 * x2 * x6
            - 0.000822871661021807 * x2 * x7 + 0.000466246675109642 * x3 * x5
            - 6.16685987601355e-05 * x4 * x5 + 7.1479148652557e-06 * x4 * x6
            + 5.50552171002223e-05 * x4 * x7 - 0.00519070121956229 * x5 * x7
            + 0.000369634760117677 * x6 * x7 - 0.000679563607393079 * x1 * x2 * x5
            + 1.51519618295207e-05 * x1 * x2 * x6 + 0.000256298217918363 * x1 * x2 * x7
            - 0.000145220934929969 * x1 * x3 * x5 + 0.00168033641859117 * x1 * x5 * x7
            - 0.000122501067081449 * x1 * x6 * x7 + 0.000378212659197172 * x2 * x5 * x7
            - 2.75727252130923e-05 * x2 * x6 * x7 - 3.49533162332124e-05 * x4 * x5 * x7
            + 4.0513865032858e-06 * x4 * x6 * x7 - 0.00011780115313004 * x1 * x2 * x5 * x7
            + 8.5880224948967e-06 * x1 * x2 * x6 * x7)


def formula_of(head, tail):
    return formula(tail[2], tail[3], tail[4], head[0], head[2], head[3], head[4])


def num(v):
    if math.isnan(v):
        return "NAN"
    return repr(float(v))


# Byte sources: (name, kind, seed or 0, length). kind 0 = LCG bytes, 1 = the repeated text.
SOURCES = [
    ("random_4k", 0, 7, 4096),
    ("random_64k", 0, 12345, 65536),
    ("random_5", 0, 3, 5),
    ("text_4k", 1, 0, 4096),
    ("text_70k", 1, 0, 70000),
]


def data_of(kind, seed, n):
    return lcg_bytes(seed, n) if kind == 0 else text_bytes(n)


def main():
    print("// Generated by golden_vectors.py from the formulas; do not edit.")
    print("// {name, kind (0 LCG bytes, 1 repeated text), seed, length, six figures of the first 64 KiB,")
    print("//  transformed-feature score}")
    for name, kind, seed, n in SOURCES:
        r = ent(data_of(kind, seed, n)[:65536])
        print("GOLDEN_STATS(%s, %d, %d, %d, %s, %s)" % (name, kind, seed, n, ", ".join(num(v) for v in r), num(pls(r))))
    # The generated formula: head/tail pairs of the sources above.
    pairs = [("text_4k", "random_4k"), ("random_4k", "text_4k"), ("random_64k", "random_4k")]
    stats = {name: ent(data_of(kind, seed, n)[:65536]) for name, kind, seed, n in SOURCES}
    print("// {head source, tail source, prediction}")
    for h, t in pairs:
        print("GOLDEN_FORMULA(%s, %s, %s)" % (h, t, num(formula_of(stats[h], stats[t]))))
    # Plain inputs to the export.
    print("// {x1..x7, prediction}")
    for xs in [(3.1, 1.2, 0.01, 7.9, 3.2, 0.5, -0.02), (0, 0, 0, 0, 0, 0, 0), (4, 27.3, -0.5, 4.4, 2.8, 10.9, 0.3)]:
        print("GOLDEN_INPUTS(%s, %s)" % (", ".join(num(v) for v in xs), num(formula(*xs))))


if __name__ == "__main__":
    main()
