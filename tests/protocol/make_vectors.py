#!/usr/bin/python3
"""Independent second implementation of the tunnel framing, used to produce the known-answer
vectors pasted into wire_vectors_test.cpp. Run with /usr/bin/python3 (needs python3-cryptography).

Everything here is written from the wire format alone: its own MT19937, the payload cipher on
top of raw AES blocks, the header scrambling, the message padding, the opening datagram and the
proxy handshake request.
"""
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ADDEND = 0x4E  # header scrambling addend of the deployment


class MT19937:
    def __init__(self, seed):
        self.mt = [0] * 624
        self.mt[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            prev = self.mt[i - 1]
            self.mt[i] = (1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF
        self.index = 624

    def next(self):
        if self.index >= 624:
            for i in range(624):
                y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
                v = self.mt[(i + 397) % 624] ^ (y >> 1)
                if y & 1:
                    v ^= 0x9908B0DF
                self.mt[i] = v
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & 0xFFFFFFFF


def aes_ecb_encrypt(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def aes_ctr(key, counter, data):
    e = Cipher(algorithms.AES(key), modes.CTR(counter)).encryptor()
    return e.update(data) + e.finalize()


def encrypt_payload(key, plain):
    n = len(plain)
    if n < 16:
        return bytes(plain)
    c = bytearray(n)
    prev = bytes(16)
    for j in range(n // 16):
        blk = bytes(a ^ b for a, b in zip(plain[16 * j:16 * j + 16], prev))
        out = aes_ecb_encrypt(key, blk)
        c[16 * j:16 * j + 16] = out
        prev = out
    r = n % 16
    if r:
        c[n - r:] = plain[n - r:]
        c[n - 16:] = aes_ecb_encrypt(key, bytes(c[n - 16:]))
    for k in range(n - 2, -1, -1):
        c[k] ^= c[k + 1]
    return bytes(c)


def encode_map(entries, gen, target=-1):
    text = b""
    for k in sorted(entries):
        text += k + b"=" + entries[k].replace(b"\n", b" ") + b"\n"
    t = 1360 if target == -1 else target
    room = t - len(text)
    if room >= 3:
        text += b"_="
        count = gen.next() % (room - 2)
        for _ in range(count):
            text += bytes([97 + gen.next() % 26])
    return text


def build_datagram(payload, gen, session_id, key):
    n = len(payload)
    u = n * 92 // 1400
    m = 92 - u if u <= 84 else 8
    j = 8 + gen.next() % m
    seed = 1 + gen.next() % 255
    h = bytearray([seed, (gen.next() & 0xFF) | 0x80, j >> 8, j & 0xFF])
    for _ in range(j):
        h.append(gen.next() & 0xFF)
    h += bytes([0x10, len(session_id) >> 8, len(session_id) & 0xFF]) + session_id + b"\x00"
    for i in range(1, len(h)):
        h[i] = ((h[i - 1] ^ h[i]) + ADDEND) & 0xFF
    return bytes(h) + encrypt_payload(key, payload)


def obscure_packet(gen, k, v, key_block, session_key, message):
    out = bytearray(bytes(a ^ b for a, b in zip(k, v)) + v)
    out += zlib.crc32(bytes(out[:16])).to_bytes(4, "big")
    c = len(out)
    out += b"OPV2" + b"\x01" + len(key_block).to_bytes(2, "big") + key_block
    text = encode_map(message, gen, 800 - len(out) - len(key_block))
    sealed = aes_ctr(session_key, bytes(16), text)
    out += b"\x02" + len(sealed).to_bytes(2, "big") + sealed + b"\x00"
    out[c:] = aes_ctr(k, bytes(16), bytes(out[c:]))
    return bytes(out)


def proxy_request(handshake_key, s, n, k, body_length, gen):
    text = b"s=" + s + b"\nn=" + n + b"\nk=" + k + b"\n"
    if body_length > 0:
        text += b"l=%d\n" % body_length
    text += b"_="
    count = gen.next() % 200
    for _ in range(count):
        text += bytes([97 + gen.next() % 26])
    framed = b"\x00\x00" + len(text).to_bytes(2, "big") + text
    return handshake_key + aes_ctr(handshake_key, bytes(16), framed)


def c_hex(name, data):
    h = data.hex()
    lines = [h[i:i + 96] for i in range(0, len(h), 96)]
    body = "\n".join('    "%s"' % line for line in lines)
    return "const char* %s =\n%s;" % (name, body)


def main():
    session_key = bytes(range(0x10, 0x20))
    print("// MT19937(5489) first outputs:", [MT19937(5489).next() for _ in range(1)])
    g = MT19937(20240607)
    print("// MT19937(20240607) outputs 0..2 and 1000th:", g.next(), g.next(), g.next(),
          [g.next() for _ in range(997)][-1])

    # Payload cipher: plain byte i = (7 * i + 3) mod 256, session key 10..1f.
    for n in (16, 17, 31, 32, 33, 47, 100):
        plain = bytes((7 * i + 3) & 0xFF for i in range(n))
        print(c_hex("kPayload%d" % n, encrypt_payload(session_key, plain)))

    # A whole datagram: seed 12345, 40-byte payload (byte i = i), session "sess-42".
    print(c_hex("kDatagram", build_datagram(bytes(range(40)), MT19937(12345), b"sess-42", session_key)))

    # A control datagram: {"c": "ping"} padded (target -1) then framed, one generator (seed 99).
    g = MT19937(99)
    text = encode_map({b"c": b"ping"}, g)
    ctrl = bytes(15) + b"\x01" + text
    print("// ping text length", len(text))
    print(c_hex("kCtrlDatagram", build_datagram(ctrl, g, b"S1", session_key)))

    # Message padding: {"c": "ping"} with seed 1, default target; {} with target 40, seed 2.
    print(c_hex("kPingText", encode_map({b"c": b"ping"}, MT19937(1))))
    print(c_hex("kEmptyText40", encode_map({}, MT19937(2), 40)))

    # Opening datagram: generator seed 777; K and V drawn interleaved; fake key block.
    g = MT19937(777)
    k = bytearray(16)
    v = bytearray(16)
    for i in range(16):
        k[i] = g.next() & 0xFF
        v[i] = g.next() & 0xFF
    key_block = b"OAEP" + bytes((3 * i) & 0xFF for i in range(128))
    print(c_hex("kObscure", obscure_packet(g, bytes(k), bytes(v), key_block, session_key,
                                           {b"c": b"obs", b"pv": b"2"})))

    # Proxy handshake request: key 00..0f, padding seed 4242.
    print(c_hex("kProxyRequest", proxy_request(bytes(range(16)), b"sid-1", b"00112233445566778899aabbccddeeff",
                                               b"", 37, MT19937(4242))))

    # Body stream: AES-CTR under the session key from nonce f0..ff over 50 bytes of 0x5a.
    print(c_hex("kCtrBody", aes_ctr(session_key, bytes(range(0xF0, 0x100)), b"\x5a" * 50)))


if __name__ == "__main__":
    main()
