#!/usr/bin/env python3
"""Plain, slow model of the card checksum, the chaining mode, FROG-64 and SCOP.

Written separately from the C++ sources, straight from the algorithm descriptions, to
cross-check them. It reads the deployment constants from a deployment header and prints the
vectors that tests/crypto/pinned_vectors_tests.cpp pins for the development deployment:

    python3 tests/crypto/model/cipher_model.py src/config/deployment.h
"""
import re
import sys

M32 = 0xFFFFFFFF


def parse_header(path):
    text = open(path, encoding='ascii').read()
    values = {}
    for name in ('SectorKeyA', 'ChecksumTable', 'SeedTable', 'IvTable', 'DefaultScopKey'):
        body = re.search(name + r'\[\d+\]\s*=\s*\{([^}]*)\}', text).group(1)
        values[name] = [int(v, 16) for v in re.findall(r'0x[0-9A-Fa-f]+', body)]
    for name in ('DefaultPassword', 'HeaderKeyText', 'PersonInfoKeyText', 'IvText'):
        values[name] = re.search(name + r'\[\]\s*=\s*"([^"]*)"', text).group(1).encode('ascii')
    return values


def card_checksum(table, data):
    state = 0xFFFFFFFF
    for b in data:
        state = (state >> 8) ^ table[(state ^ b) & 0xFF]
    return (~state) & M32


# ---------------------------------------------------------------- chaining mode

def encode(cipher, data):
    L = cipher.L
    f = list(cipher.iv)
    out = []
    n_full = len(data) // L
    for i in range(n_full):
        block = [data[i * L + k] ^ f[k] for k in range(L)]
        c = cipher.encrypt(block)
        out += c
        f = [f[k] ^ c[k] for k in range(L)]
    rest = data[n_full * L:]
    if rest:
        mask = cipher.encrypt(list(f))
        out += [rest[k] ^ mask[k] for k in range(len(rest))]
    cipher.reset()
    return bytes(out)


def decode(cipher, data):
    L = cipher.L
    f = list(cipher.iv)
    out = []
    n_full = len(data) // L
    for i in range(n_full):
        c = list(data[i * L:(i + 1) * L])
        p = cipher.decrypt(list(c))
        out += [p[k] ^ f[k] for k in range(L)]
        f = [f[k] ^ c[k] for k in range(L)]
    rest = data[n_full * L:]
    if rest:
        mask = cipher.encrypt(list(f))
        out += [rest[k] ^ mask[k] for k in range(len(rest))]
    cipher.reset()
    return bytes(out)


# ---------------------------------------------------------------- FROG

def shape_permutation(p):
    n = len(p)
    u = list(range(n))
    last = n - 1
    j = 0
    for i in range(n - 1):
        j = (p[i] + j) % (last + 1)
        p[i] = u[j]
        del u[j]
        last -= 1
        if j > last:
            j = 0
    p[n - 1] = u[0]


def build_round_keys(key, decrypt):
    for r in range(8):
        base = 384 * r
        sub = key[base + 64:base + 320]
        shape_permutation(sub)
        if decrypt:
            inv = [0] * 256
            for v in range(256):
                inv[sub[v]] = v
            sub = inv
        key[base + 64:base + 320] = sub
        bomb = key[base + 320:base + 384]
        shape_permutation(bomb)
        used = [False] * 64
        j = 0
        for _ in range(63):
            if bomb[j] == 0:
                l = j
                while True:
                    l = (l + 1) % 64
                    if not used[l]:
                        break
                bomb[j] = l
                h = l
                while bomb[h] != l:
                    h = bomb[h]
                bomb[h] = 0
            used[j] = True
            j = bomb[j]
        for k in range(64):
            if bomb[k] == (k + 1) % 64:
                bomb[k] = (k + 2) % 64
        key[base + 320:base + 384] = bomb


def frog_encrypt(key, x):
    x = list(x)
    for r in range(8):
        base = 384 * r
        xk, s, b = key[base:base + 64], key[base + 64:base + 320], key[base + 320:base + 384]
        for i in range(64):
            a = s[x[i] ^ xk[i]]
            x[(i + 1) % 64] ^= a
            x[b[i]] ^= a
            x[i] = a
    return x


def frog_decrypt(key, x):
    x = list(x)
    for r in reversed(range(8)):
        base = 384 * r
        xk, si, b = key[base:base + 64], key[base + 64:base + 320], key[base + 320:base + 384]
        for i in reversed(range(64)):
            c = x[i]
            x[b[i]] ^= c
            x[(i + 1) % 64] ^= c
            x[i] = si[c] ^ xk[i]
    return x


class Frog:
    L = 64

    def __init__(self, consts, key_text, iv=None):
        key = list(key_text[:125])
        n = len(key)
        seed = consts['SeedTable']
        simple = []
        a = b = 0
        for _ in range(3072):
            simple.append((key[a] if n else 0) ^ seed[b])
            b = 0 if b == 250 else b + 1
            a = 0 if a >= n - 1 else a + 1
        build_round_keys(simple, False)
        block = [0] * 64
        for i in range(min(n, 64)):
            block[i] ^= key[i]
        block[0] ^= n
        material = []
        for _ in range(48):
            block = frog_encrypt(simple, block)
            material += block
        self.enc = list(material)
        build_round_keys(self.enc, False)
        self.dec = list(material)
        build_round_keys(self.dec, True)
        if iv is None:
            ivt, ivtab = consts['IvText'], consts['IvTable']
            iv = [ivtab[i] ^ (ivt[i] if i < 20 else 0) for i in range(64)]
        self.iv = list(iv)

    def encrypt(self, block):
        return frog_encrypt(self.enc, block)

    def decrypt(self, block):
        return frog_decrypt(self.dec, block)

    def reset(self):
        pass


# ---------------------------------------------------------------- SCOP

def le32(b, off):
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (b[off + 3] << 24)


def poly_step(p):
    xs = [le32(p, 32 + 4 * m) for m in range(4)]
    start = list(p)
    outs, ns = [], []
    for m in range(4):
        xh, xl = xs[m] >> 16, xs[m] & 0xFFFF
        c = start
        y1 = (c[8 * m] * xh ** 4 + c[8 * m + 1] * xh ** 3 + c[8 * m + 2] * xh ** 2 +
              c[8 * m + 3] * xh + 1) & M32
        y2 = (c[8 * m + 4] * xl ** 4 + c[8 * m + 9] * xl ** 3 + c[8 * m + 14] * xl ** 2 +
              c[8 * m + 19] * xl + 1) & M32
        outs.append(((y1 << 16) | (y2 & 0xFFFF)) & M32)
        ns.append((y1 & 0xFFFF0000) | (y2 >> 16))
    new_x = [
        ((ns[0] >> 16) | (ns[3] << 16)) & M32,
        ((ns[0] << 16) | (ns[1] >> 16)) & M32,
        ((ns[1] << 16) | (ns[2] >> 16)) & M32,
        ((ns[2] << 16) | (ns[3] >> 16)) & M32,
    ]
    for m in range(4):
        for k in range(4):
            p[32 + 4 * m + k] = (new_x[m] >> (8 * k)) & 0xFF
    return outs


class Scop:
    L = 128

    def __init__(self, consts, key=None, iv=None):
        key = list(consts['DefaultScopKey'] if key is None else key)[:48]
        n = len(key)
        p = [0] * 48
        p[:n] = key
        if 0 < n < 48:
            for m in range(48 - n):
                p[n + m] = (p[m] + p[m + 1]) & 0xFF
        counter = 1
        for b in range(32):
            if p[b] == 0:
                p[b] = counter
                counter += 1
        state = [0] * 388
        for _ in range(8):
            poly_step(p)
        w = 3
        for _ in range(12):
            for _ in range(8):
                for v in poly_step(p):
                    state[w] = v
                    w += 1
            poly_step(p)
        s = poly_step(p)[3]
        state[3 + (s & 127)] |= 1
        state[0] = (s >> 24) & 0xFF
        state[1] = (s >> 16) & 0xFF
        self.saved = list(state)
        self.state = list(state)
        self.iv = list(consts['SeedTable'][:128] if iv is None else iv)

    def _run(self, block, sign):
        st = self.state
        i, j, t = st[0] & 0xFF, st[1] & 0xFF, st[3] & 0xFF
        words = [le32(block, 4 * k) for k in range(32)]
        for k in range(32):
            t1 = st[132 + j]
            j = (j + t) % 256
            t2 = st[132 + j]
            u = (t2 + st[4 + i]) & M32
            i = (i + 1) % 256
            st[132 + j] = u
            j = (j + (t2 & 0xFF)) % 256
            t = u & 0xFF
            words[k] = (words[k] + sign * (t1 + t2)) & M32
        out = []
        for v in words:
            out += [(v >> (8 * k)) & 0xFF for k in range(4)]
        return out

    def encrypt(self, block):
        return self._run(block, 1)

    def decrypt(self, block):
        return self._run(block, -1)

    def reset(self):
        self.state = list(self.saved)


def data1_checksum(consts, body):
    if not body:
        return 0
    return card_checksum(consts['ChecksumTable'], encode(Scop(consts), bytes(body)))


def ramp(length, salt):
    return bytes((k * 7 + salt) & 0xFF for k in range(length))


def main():
    consts = parse_header(sys.argv[1] if len(sys.argv) > 1 else 'src/config/deployment.h')
    table = consts['ChecksumTable']
    print('checksum("123456789")  %08x' % card_checksum(table, b'123456789'))
    header = bytes([0x00, 0x10, 0x00, 0x00, 0xFF, 0x1F, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44])
    hc = Frog(consts, consts['HeaderKeyText'])
    print('header                 ' + encode(hc, header).hex())
    pc = Frog(consts, consts['PersonInfoKeyText'])
    record = ramp(206, 1)
    coded = encode(pc, record)
    assert decode(pc, coded) == record
    print('record                 ' + coded.hex())
    print('data1                  %08x' % data1_checksum(consts, ramp(255, 2)))
    print('frog block             ' + bytes(hc.encrypt(list(ramp(64, 3)))).hex())
    print('scop block             ' + bytes(Scop(consts).encrypt(list(ramp(128, 4)))).hex())
    # Self-checks of the model itself.
    sc = Scop(consts)
    for length in (0, 1, 127, 128, 129, 255, 300):
        data = ramp(length, 9)
        assert decode(sc, encode(sc, data)) == data
    blk = list(ramp(64, 5))
    assert hc.decrypt(hc.encrypt(blk)) == blk


if __name__ == '__main__':
    main()
