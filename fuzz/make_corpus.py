#!/usr/bin/python3
"""Writes the seed corpora in fuzz/corpus/TARGET/: a few valid inputs of each kind (frames, packets,
handshakes, control lines), the known answers the unit tests hold, and every input that once found
a fault (regression-*). An input a fuzz run found is copied in by hand as regression-<what>; this
script leaves such files alone.

Run with /usr/bin/python3 (the datagram seeds use tests/protocol/make_vectors.py, which needs
python3-cryptography). Each seed follows the input layout its target's header comment describes.
"""
import base64
import os
import struct
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))
import make_vectors as mv  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


# ---- packets ----------------------------------------------------------------------------------

def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def addr(text):
    return bytes(int(x) for x in text.split("."))


def ipv4(src, dst, proto, body, ident=0x1234, flags=0x4000, ttl=64):
    h = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), ident, flags, ttl, proto, 0,
                              addr(src), addr(dst)))
    h[10:12] = struct.pack("!H", csum(bytes(h)))
    return bytes(h) + body


def tcp(src, dst, sport, dport, seq, flags, payload=b"", ack=0xA0B0C0D0, window=502, ident=0x1234,
        options=b""):
    header = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, (20 + len(options)) // 4 << 4, flags, window,
                         0, 0) + options
    segment = bytearray(header + payload)
    pseudo = addr(src) + addr(dst) + struct.pack("!BBH", 0, 6, len(segment))
    segment[16:18] = struct.pack("!H", csum(pseudo + bytes(segment)))
    return ipv4(src, dst, 6, bytes(segment), ident)


def udp(src, dst, sport, dport, payload):
    segment = bytearray(struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload)
    pseudo = addr(src) + addr(dst) + struct.pack("!BBH", 0, 17, len(segment))
    segment[6:8] = struct.pack("!H", csum(pseudo + bytes(segment)) or 0xFFFF)
    return ipv4(src, dst, 17, bytes(segment), 0x0777)


def vnet(packet, flags=0, gso=0, gso_size=0, csum_start=0, csum_offset=0):
    headers = 0
    if len(packet) >= 40 and packet[9] == 6:
        headers = (packet[0] & 15) * 4 + (packet[(packet[0] & 15) * 4 + 12] >> 4) * 4
    return struct.pack("<BBHHHH", flags, gso, headers, gso_size, csum_start, csum_offset) + packet


def partial(packet):
    """The TCP checksum field left holding the pseudo-header sum, as the kernel hands it over."""
    p = bytearray(packet)
    pseudo = p[12:20] + struct.pack("!BBH", 0, 6, len(p) - 20)
    p[36:38] = struct.pack("!H", ~csum(bytes(pseudo)) & 0xFFFF)
    return bytes(p)


def queue(*items):
    """Packets or frames behind 2-byte big-endian lengths."""
    return b"".join(struct.pack("!H", len(x)) + x for x in items)


TIMESTAMPS = bytes([1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8])
APP, SERVER = "10.8.0.2", "93.184.216.34"
FAKE = "10.8.0.1"


def run(seq0, sizes, ident0=0x100, window=502, psh_last=True):
    out, seq = [], seq0
    for i, n in enumerate(sizes):
        flags = 0x10 | (0x08 if psh_last and i == len(sizes) - 1 else 0)
        out.append(tcp(SERVER, APP, 443, 40000, seq, flags, bytes((seq + k) & 0xFF for k in range(n)),
                       window=window, ident=ident0 + i, options=TIMESTAMPS))
        seq += n
    return out


# ---- seeds per target -------------------------------------------------------------------------

def control_line():
    def pieces(text, size=64):
        out = b""
        for i in range(0, len(text), size):
            chunk = text[i:i + size]
            out += bytes([len(chunk) - 1]) + chunk
        return out
    session = (b"serverAddress 10.0.0.1\nserverPort 8443\nuserName bob\npassword p w\nclientSite s\n"
               b"clientVersion 1.2.3\nclientUniqueId u-1\nosDeviceIdMap {\"mac\":\"02:00\"}\nclientExtra e\n"
               b"networkLock on\nimpl proxy-tun\nrouteMode i\nroute 10.0.0.0 255.0.0.0\nroute 8.8.8.8/32\n"
               b"start\nstatus\n")
    return {
        "session-include-routes": pieces(session),
        "session-exclude-small-pieces": pieces(b"impl vpn\nrouteMode e\nroute 1.2.3.0/24\nroute \nstatus\nstart\n", 5),
        "bad-lines-and-stop": pieces(b"start\r\n\nStatus\nserverAddress\t1.2.3.4\nimpl foo\nstatus\nstop\nstatus\n"),
        "zero-byte-ends-line": pieces(b"status\0ignored\nserverPort\0 5\n"),
    }


def crypto_codec():
    nonce = bytes(range(0xF0, 0x100))
    seeds = {"base64-%d" % i: t for i, t in enumerate([b"Zg==", b"Zm8=", b"Zm9v", b"Zm9vYmFy", b"Zm9vYg=+"])}
    # CTR and CBC: 16 nonce bytes, split points a and a + 16 * b1 + b2, then the body.
    seeds["ctr-50-split-5-21"] = nonce + bytes([5, 1, 0]) + b"\x5a" * 50
    seeds["ctr-64-split-16-48"] = nonce + bytes([16, 2, 0]) + bytes(range(64))
    # No whole block for CBC: the harness compared through data() of an empty vector.
    seeds["regression-cbc-no-whole-block"] = nonce + bytes([3, 0, 4]) + b"seven b"
    return seeds


def ctl_settings():
    return {
        "full": (b"# a comment\n\n  server =  10.0.0.1 extra  \r\nport=7443\nimpl = proxy-socks\nroute = 10.0.0.0/8\n"
                 b"route = 172.16.0.0 255.240.0.0\nport = 8443\ndevice-id-map = {\"mac\":\"02:00\"}\n"
                 b"svc = /Library/Application Support/Norvane/NorvaneSvc\npassword = a=b"),
        "route-mode-lock": b"server = vpn.example\nroute-mode = e\nnetwork-lock = on\nuser = bob\n",
        "bad-port": b"# c\n\nport = 70000\n",
    }


def aur_text():
    return mv.encode_map({b"c": b"aur", b"r": b"ok", b"sid": b"S1", b"sip": b"10.8.0.1", b"cip": b"10.8.0.2",
                          b"dns": b"8.8.8.8,1.1.1.1", b"ka": b"10", b"kat": b"60", b"kapf": b"1", b"mtu": b"1400"},
                         mv.MT19937(7), 200)


def datagram_header():
    key = bytes(range(0x30, 0x40))  # the target's key
    g = mv.MT19937(5)
    ping = bytes(15) + b"\x01" + mv.encode_map({b"c": b"ping"}, g, 100)
    packet = bytes(15) + b"\x00" + udp(SERVER, APP, 53, 53000, b"answer")
    return {
        "ctrl-ping": mv.build_datagram(ping, g, b"S1", key),
        "ctrl-aur": mv.build_datagram(bytes(15) + b"\x01" + aur_text(), g, b"S1", key),
        "netpkt-udp": mv.build_datagram(packet, g, b"sess-42", key),
        # The known answers of the unit tests (another key: the header walk still holds).
        "kat-datagram": mv.build_datagram(bytes(range(40)), mv.MT19937(12345), b"sess-42", bytes(range(0x10, 0x20))),
    }


def message_map():
    return {
        "kat-ping-padded": mv.encode_map({b"c": b"ping"}, mv.MT19937(1)),
        "kat-empty-40": mv.encode_map({}, mv.MT19937(2), 40),
        "aur": aur_text(),
        "off": b"c=off\nft=auth.expired\nfm=session ended\n",
        "odd-lines": b"=x\nkey\n\nc=ob\nc=twice\nk=v=w\n_=pad",
    }


def proxy_fetch():
    def response(text):  # the target's handshake key is all zero
        return mv.aes_ctr(bytes(16), bytes(16), b"\0\0" + struct.pack("!H", len(text)) + text)
    key_block = base64.b64encode(b"OAEP" + bytes((3 * i) & 0xFF for i in range(128)))
    return {
        "response-accepted": response(b"code=200\n_=pad\n"),
        "response-refused": response(b"code=403\nft=auth.denied\nfm=no\n"),
        "kat-request": mv.proxy_request(bytes(range(16)), b"sid-1", b"00112233445566778899aabbccddeeff", b"", 37,
                                        mv.MT19937(4242)),
        "request-key-block": mv.proxy_request(bytes(range(16)), b"", b"00" * 16, key_block, 0, mv.MT19937(1)),
    }


def proxy_local_handshake():
    return {
        "socks5-greeting": b"\x05\x01\x00",
        "socks5-two-methods-and-request": b"\x05\x02\x00\x02\x05\x01\x00\x01\x5d\xb8\xd8\x22\x01\xbb",
        "socks4-connect": b"\x04\x01\x00\x50" + addr(SERVER) + b"user\x00",
        "socks4a-domain": b"\x04\x01\x01\xbb\x00\x00\x00\x01\x00example.com\x00",
        "http-connect": b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
        "http-get": b"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
    }


def proxy_packet():
    syn = tcp(APP, SERVER, 40000, 443, 1000, 0x02, options=TIMESTAMPS)
    data = tcp(APP, SERVER, 40000, 443, 1001, 0x18, b"GET / HTTP/1.1\r\n\r\n")
    answer = tcp(FAKE, APP, 1080, 40000, 5000, 0x12)  # from the listener, to the NAT'd client port
    super_packet = tcp(APP, SERVER, 40000, 443, 2000, 0x10, bytes(300))
    return {
        "tcp-syn-data-answer": queue(syn, data, tcp(APP, SERVER, 40000, 443, 1019, 0x11), answer),
        "udp-dns-and-icmp": queue(udp(APP, "8.8.8.8", 53000, 53, b"\x12\x34\x01\x00\x00\x01" + bytes(6)),
                                  ipv4(APP, SERVER, 1, b"\x08\x00\xf7\xff\x00\x00\x00\x00")),
        "fragment-and-server": queue(ipv4(APP, SERVER, 6, bytes(40), flags=0x2000),
                                     tcp(APP, "192.0.2.10", 40001, 443, 1, 0x02)),
        # With the device header on: a partial-checksum super-packet and a segment.
        "vnet-super-packet": queue(vnet(partial(super_packet), 1, 1, 100, 20, 16),
                                   vnet(partial(syn), 1, 0, 0, 20, 16)),
    }


def proxy_udp_frames():
    def frame(address, port, payload):
        return b"\x05\x81\x00\x01" + addr(address) + struct.pack("!HH", port, len(payload)) + payload
    return {
        "two-frames": frame("8.8.8.8", 53, b"\x12\x34\x81\x80" + bytes(8)) + frame("1.1.1.1", 443, b"quic"),
        "empty-then-partial": frame("8.8.4.4", 53, b"") + frame("9.9.9.9", 53, b"abcdef")[:15],
    }


def route_lines():
    # Byte 0: mode (low 2 bits) and limit / 40; byte 1: list selectors; then server, "@dns", routes.
    return {
        "include": bytes([1 | 4 << 2, 0]) + b"203.0.113.5\n@8.8.8.8\n10.0.0.0/8\n172.16.0.0 255.240.0.0\n8.8.8.8/32\n",
        "exclude": bytes([2, 0x24]) + b"vpn.example\n@1.1.1.1\n1.2.3.0/24\n10.8.0.0/020\n0.0.0.0/0\n",
        "odd-lines": bytes([3, 0xFF]) + b"\n10.0.0.0 255.0.0\n256.0.0.1/32\n1.1.1.300/32\n10.0.0.0/33\nlocalhost\n",
    }


def scutil_parse():
    show = (b"<dictionary> {\n  DomainName : corp.example\n  SearchDomains : <array> {\n    0 : corp.example\n  }\n"
            b"  ServerAddresses : <array> {\n    0 : 8.8.8.8\n    junk without colon\n    1 : 2001:db8::1\n    2 :\n"
            b"  }\n  ServerAddressesExtra : x\n}\n")
    magic = b"# norvane-svc resolver backup 1\n"
    return {
        "show-dns": show,
        "primary-service": b"PrimaryService\n<dictionary> {\n  PrimaryService : ID-2\n  PrimaryInterface : en0\n}\n",
        "backup-file": magic + b"file 0644\nnameserver 192.168.1.1\nsearch lan\n",
        "backup-symlink": magic + b"symlink\n../run/systemd/resolve/stub-resolv.conf",
        "scutil-backup": b"<dictionary> {\n  ServerAddresses : <array> {\n    0 : 192.168.1.1\n  }\n"
                         b"  TqClientInstalled : <array> {\n    0 : 127.0.0.1\n  }\n}\n",
        "scutil-list": b"  subKey [0] = State:/Network/Service/ETH-1/DNS-TqClientBak\n"
                       b"  subKey [1] = State:/Network/Service/DNS-TqClientBak\n  no keys.\n",
    }


def tun_offload():
    # Byte 0: bit 0 fills in lengths and checksums, bit 1 pads a last frame cut short to its stated
    # length; then frames behind 2-byte lengths.
    segments = run(7000, [100, 100, 100, 40])
    super_packet = tcp(SERVER, APP, 443, 40000, 9000, 0x18, bytes(range(250)), ident=0x200, options=TIMESTAMPS)
    broken = bytearray(segments[0])
    broken[2:4] = broken[10:12] = broken[36:38] = b"\0\0"  # length and checksums to be filled in
    return {
        "run-of-four": b"\0" + queue(*(vnet(p) for p in segments)),
        "super-packet": b"\0" + queue(vnet(partial(super_packet), 1, 1, 100, 20, 16)),
        "window-changes": b"\0" + queue(*(vnet(p) for p in run(100, [50, 50], window=502, psh_last=False) +
                                         run(200, [50, 50], ident0=0x102, window=503))),
        "fill-checksums": b"\1" + queue(vnet(bytes(broken)), vnet(segments[1]), vnet(udp(APP, SERVER, 1, 2, b"x"))),
        # A 1000-byte segment, then a super-packet padded to 64 KiB that continues the flow: the
        # coalescer's run reaches its size limit.
        "run-past-64k": b"\3" + queue(vnet(run(20000, [1000], ident0=0x300, psh_last=False)[0])) +
                        b"\xff\xff" + vnet(tcp(SERVER, APP, 443, 40000, 21000, 0x10, ident=0x301, options=TIMESTAMPS),
                                          0, 1, 1000),
    }


def vpn_datagram():
    key = bytes((i * 7 + 1) & 0xFF for i in range(16))  # the target's session key
    ctrl = bytes(15) + b"\x01"
    return {
        # Odd first byte: a plaintext payload; byte 1 picks the state (0: 101, 1: 102, 2: 200).
        "ob": b"\x01\x00" + ctrl + b"c=ob\nsid=S1\n",
        "aur": b"\x01\x01" + ctrl + aur_text(),
        "ping-locked": b"\x01\x82" + ctrl + b"c=ping\n",
        "off": b"\x01\x02" + ctrl + b"c=off\nft=auth.kick\nfm=bye\n",
        "netpkt": b"\x01\x02" + bytes(16) + udp(SERVER, APP, 53, 53000, b"answer"),
        # Even first byte: a datagram as it came off the wire.
        "wire-ping": b"\x00\x02" + mv.build_datagram(ctrl + mv.encode_map({b"c": b"ping"}, mv.MT19937(3), 64),
                                                     mv.MT19937(4), b"fuzz-session", key),
        # 2: a coalesced run (2-byte segment size, then the run): two equal pings and a shorter tail.
        "run-pings": b"\x02\x02" + coalesced_pings(key),
    }


def coalesced_pings(key):
    ctrl = bytes(15) + b"\x01"
    datagrams = []
    seed = 10
    while len(datagrams) < 2:  # two of one size: the junk length is random
        d = mv.build_datagram(ctrl + mv.encode_map({b"c": b"ping"}, mv.MT19937(3), 64), mv.MT19937(seed),
                              b"fuzz-session", key)
        seed += 1
        if not datagrams or len(d) == len(datagrams[0]):
            datagrams.append(d)
    tail = datagrams[0][:len(datagrams[0]) // 2]
    return len(datagrams[0]).to_bytes(2, "big") + datagrams[0] + datagrams[1] + tail


def dns_query(labels, qtype, ident=0x5101, flags=0x0100):
    name = b"".join(bytes([len(l)]) + l for l in labels) + b"\0"
    return struct.pack("!HHHHHH", ident, flags, 1, 0, 0, 0) + name + struct.pack("!HH", qtype, 1)


def dns_question():
    return {
        "aaaa": dns_query([b"www", b"example", b"com"], 28),
        "mixed-case-a": dns_query([b"WwW", b"Example", b"COM"], 1),
        "ipv4only-arpa": dns_query([b"ipv4only", b"arpa"], 28),
    }


def ipv6_block():
    # A routing-socket answer: rt_msghdr (92 bytes, version 5, type RTM_GET) with destination and
    # gateway sockaddr_in6 behind it.
    sin6 = lambda a: struct.pack("<BBHI", 28, 30, 0, 0) + a + struct.pack("<I", 0)
    body = sin6(bytes(15) + b"\1") + sin6(b"\xfe\x80" + bytes(13) + b"\1")
    header = struct.pack("<HBBHHiiiii", 92 + len(body), 5, 4, 4, 0, 0x803, 3, 0, 1, 0) + bytes(64)
    return {
        "aaaa-query": dns_query([b"www", b"example", b"com"], 28),
        "ipv4only-arpa": dns_query([b"ipv4only", b"arpa"], 28),
        "rtm-get-answer": header + body,
    }


def instance_owner():
    return {"record": b"pid 4242 start 123456789\n", "no-newline": b"pid 1 start 0",
            "with-routes": b"pid 7 start 99\nroute ::/1\nroute 8000::/1\nroute 64:ff9b::cb00:7109/128\n"}


def macho_libraries():
    # mach_header_64 (x86_64 executable) and one LC_LOAD_DYLIB of the system library.
    name = b"/usr/lib/libSystem.B.dylib\0"
    size = (24 + len(name) + 7) // 8 * 8
    command = struct.pack("<IIIIII", 0xC, size, 24, 2, 0x10000, 0x10000) + name.ljust(size - 24, b"\0")
    header = struct.pack("<IiiIIIII", 0xFEEDFACF, 0x01000007, 3, 2, 1, size, 0, 0)
    return {"thin-x86_64": header + command}


TARGETS = {
    "control_line_fuzz": control_line,
    "dns_question_fuzz": dns_question,
    "ipv6_block_fuzz": ipv6_block,
    "instance_owner_fuzz": instance_owner,
    "macho_libraries_fuzz": macho_libraries,
    "crypto_codec_fuzz": crypto_codec,
    "ctl_settings_fuzz": ctl_settings,
    "datagram_header_fuzz": datagram_header,
    "message_map_fuzz": message_map,
    "proxy_fetch_fuzz": proxy_fetch,
    "proxy_local_handshake_fuzz": proxy_local_handshake,
    "proxy_packet_fuzz": proxy_packet,
    "proxy_udp_frames_fuzz": proxy_udp_frames,
    "route_lines_fuzz": route_lines,
    "scutil_parse_fuzz": scutil_parse,
    "tun_offload_fuzz": tun_offload,
    "vpn_datagram_fuzz": vpn_datagram,
}


def main():
    for target, seeds in TARGETS.items():
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if not name.startswith("regression-"):
                os.remove(os.path.join(folder, name))
        for name, data in seeds().items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
