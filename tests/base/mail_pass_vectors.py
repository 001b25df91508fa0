#!/usr/bin/env python3
"""Known-answer vectors of the stored mail password form.

Independent of the C++ code: every AES block goes through the openssl
command line (aes-128-ecb, no padding, one block at a time); the chaining
is done here. Prints one line per password: length, plain hex, stored form.
"""
import subprocess
import sys

KEY = b"qX7m#Lp2"  # the built-in key text


def aes_block(key16: bytes, block: bytes) -> bytes:
    out = subprocess.run(
        ["openssl", "enc", "-aes-128-ecb", "-nopad", "-nosalt", "-K", key16.hex()],
        input=block, capture_output=True, check=True).stdout
    assert len(out) == 16
    return out


def encipher(plain: bytes, key_text: bytes) -> str:
    key16 = key_text.ljust(16, b"\0")[:16]
    f = aes_block(key16, b"\xff" * 16)
    out = bytearray()
    pos = 0
    while len(plain) - pos >= 16:
        p = bytes(a ^ b for a, b in zip(plain[pos:pos + 16], f))
        c = aes_block(key16, p)
        out += c
        f = bytes(a ^ b for a, b in zip(c, f))
        pos += 16
    f = bytearray(f)
    for x in plain[pos:]:
        b = aes_block(key16, bytes(f))
        y = x ^ b[0]
        out.append(y)
        f[0:15] = f[1:16]
        f[15] ^= y
    return out.hex().upper()


def main() -> None:
    key = KEY if len(sys.argv) < 2 else sys.argv[1].encode()
    passwords = [
        b"",
        b"Mail#2024",                                  # 9
        b"0123456789abcdef",                           # 16
        b"0123456789abcdefX",                          # 17
        b"correct horse battery staple \xc3\xa4\xc3\xb6\xc3\xbc!",  # 36
    ]
    for p in passwords:
        print(len(p), p.hex(), encipher(p, key))


if __name__ == "__main__":
    main()
