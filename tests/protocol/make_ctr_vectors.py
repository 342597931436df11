#!/usr/bin/python3
"""Independent AES-128-CTR answers for crypto_ctr_table_test.cpp (needs python3-cryptography).

Each case is one whole-buffer CTR pass computed by a library the service does not link, so the
table holds for either crypto backend of the service. Plain byte i = (131 * i + 7) mod 256.
"""
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")

# Counter blocks: zero, an arbitrary nonce, the low 32 bits about to wrap (a carry into the
# upper 96 bits), and the whole 128 bits about to wrap to zero.
COUNTERS = [
    ("zero", bytes(16)),
    ("nonce", bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")),
    ("wrap32", bytes.fromhex("0000000000000000000000fffffffffe")),
    ("wrap128", bytes.fromhex("fffffffffffffffffffffffffffffffe")),
]

SHORT = 80          # five blocks: every split point of the first blocks is checked against it
LONG = 200003       # a long stream in uneven chunks, checked by its CRC-32


def plain(n):
    return bytes((131 * i + 7) & 0xFF for i in range(n))


def ctr(counter, data):
    e = Cipher(algorithms.AES(KEY), modes.CTR(counter)).encryptor()
    return e.update(data) + e.finalize()


def main():
    for name, counter in COUNTERS:
        short = ctr(counter, plain(SHORT))
        long_crc = zlib.crc32(ctr(counter, plain(LONG)))
        end = ((int.from_bytes(counter, "big") + (LONG + 15) // 16) % (1 << 128)).to_bytes(16, "big")
        print('    {"%s", "%s",\n     "%s",\n     0x%08Xu, "%s"},' % (name, counter.hex(), short.hex(), long_crc,
                                                                     end.hex()))


if __name__ == "__main__":
    main()
