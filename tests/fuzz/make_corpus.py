#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/)
from the frames, bodies and files the unit tests use. Run it again after
changing it; the fuzzers add their own finds to a copy, never here."""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

MAT = bytes([0x01, 0x23, 0x45, 0x67, 0x89, 0xAB])
TIME = bytes([0x14, 0x35, 0x27, 0x06, 0x24])  # 14:35 27/06/24


def v_body(flags, items=b""):
    return b"V" + MAT + bytes([flags]) + TIME + items


def i_body(flags_a, password=b"", items=b""):
    return b"I" + MAT + bytes([flags_a, 0xA5]) + TIME + bytes([0x31, 0x07, 0xC7]) + password + items


def o_body(class_dir, sub, items=b""):
    return b"O" + MAT + TIME + bytes([class_dir, sub, 0x42]) + items


def k_body(cls, sub, benefit, lookup, items=b""):
    return (bytes([ord("K"), cls, 0x11, 0x22, 0x37, 0x55, 0x66, 0x77, 0x88, sub, 0x10]) + MAT
            + bytes([benefit, 0x18, lookup, 0x20]) + items)


TEMPLATE = bytes(range(1, 41))
BODIES = {
    "v_plain": v_body(0x02),
    "v_items": v_body(0x4A, bytes([0xA2, 0x01, 0xA4, 0x01, 0xFA, 0x17, 0xFE, 0x05, 0x31])
                      + b"\xFB" + bytes(range(6)) + b"\xA5" + bytes(range(25)) + b"\xA6" + bytes(range(10)) + b"\xFF"),
    "v_template": v_body(0xA2, b"\xFD" + len(TEMPLATE).to_bytes(2, "big") + TEMPLATE),
    "i_plain": i_body(0x02),
    "i_password": i_body(0x0A, bytes([0x12, 0x34, 0x56]), bytes([0xA2, 0x01, 0xFA, 0x21])),
    "o_plain": o_body(0x10, 0x00),
    "o_items": o_body(0x90, 0x07, bytes([0xA2, 0x01, 0xA4, 0x02]) + b"\xA5" + bytes(25) + b"\xFA\x33\x01\x02\x03\x04"),
    "o_position": o_body(0x10, 0x00, b"\x20" + bytes(range(17))),
    "k_benefit": k_body(0x10, 0x00, 0x99, 0x01, bytes([0xA2, 0x01, 0xFB]) + bytes(6)),
    "k_smartcard": k_body(45, 0x00, 0x00, 0x00),
    "t": b"T" + MAT,
    "y": b"y" + MAT + b"\x01",
    "8": b"8" + MAT,
    "e_alarm": b"E" + bytes([0x10, 0x20, 0x27, 0x06, 0x24, 0x02, 0, 0, 0, 0, 0, 1]),
    "f_inputs": b"F" + bytes(range(1, 14)),
    "f_long": b"F" + bytes(range(1, 20)) + b"\xC0\x05\xFF",
    "7": b"7" + bytes(10),
    "g": b"G" + b"260624143500",
    "l": b"L" + bytes(range(30)),
    "w_plain": b"W\x90" + TIME + b"\x03\xC1",
    "w_extra": b"W\x10" + TIME + b"\x03\xC1\x05\x01\x02\x03\x04",
    "w_vehicle": b"W\x10" + TIME + b"\x03\xC1\x05\xB0" + bytes(range(6)) + b"\x00",
    "w_position": b"W\x10" + TIME + b"\x03\xC1\x05" + bytes(range(18)) + b"\x01\x02\x03\x04",
    "h": b"H" + bytes(8),
    "brace": b"}" + MAT + bytes(8),
    "question": b"?" + bytes(4),
}


def frame(ftype, body):
    n = len(body) + 6
    return bytes([0xCC, 0, n & 0xFF, n >> 8, ftype, 0]) + body


HELLO = b"KELVO01" + b"10.0.0.15\x00"
# The provider-driven targets read their choices from the input's end.
SPLIT = bytes([2, 7, 0, 1, 3, 0, 9, 0, 4])


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    # Frames: a session as the simulator speaks it, and the broken kinds.
    session = frame(1, HELLO) + frame(7, BODIES["v_items"]) + frame(9, b"") + frame(7, BODIES["w_plain"]) \
        + frame(2, b"OK\x00") + frame(7, BODIES["o_items"])
    write("frames", "session", session + SPLIT)
    write("frames", "session_whole", session + b"\x00")
    write("frames", "junk_header", b"\x01\x02\x03\x04\x05\x06" + frame(7, BODIES["t"]) + SPLIT)
    write("frames", "bad_length", frame(7, b"V") [:2] + b"\x02\x00\x07\x00" + SPLIT)
    write("frames", "long_body", bytes([0xCC, 0, 0x08, 0x04, 7, 0]) + bytes(1026) + SPLIT)
    write("frames", "partial", frame(7, BODIES["v_template"])[:20] + SPLIT)
    write("frames", "unknown_type", frame(6, b"xyz") + frame(10, HELLO) + SPLIT)
    # The hello.
    write("hello", "address", HELLO)
    write("hello", "long_address", b"KELVO01" + b"192.168.100.200\x00")
    write("hello", "no_zero", b"KELVO0110.0.0.15")
    write("hello", "short", b"KEL\x00")
    write("hello", "garbage", b"KELVO01" + bytes([0x0D, 0x0A, 0x2E, 0x31, 0xFF, 0x2E]) + b"\x00")
    # Data messages.
    for name, body in BODIES.items():
        write("messages", name, body)
    # Event messages of the services.
    for name in ("e_alarm", "f_inputs", "f_long", "k_benefit", "k_smartcard", "l"):
        write("events", name, BODIES[name])
    write("events", "k_card", b"K\x80\x14\x35\x00\x27\x06\x24\x05\x00\x01" + bytes(6) + b"\x02\x00\x10\x00")
    write("events", "l_cleaning", b"L" + bytes(range(1, 8)) + b"\x00\x3D\x0C\xE9\x27\x06\x24\x14\x35\x01\x00\x05")
    # Command answers: the answer, then (from the end) code, expected action.
    answers = [
        (b"&", 10, b"&\x01\x02\x03\x04"), (b"-", 12, b"-\x10\x20"), (b"5", 40, b"5" + bytes(range(12))),
        (b"c", 3, b"c\x12\x34\x56"), (b"c", 64, b"i\x01\x02\x03"), (b"m", 74, b"m2\x00\x05\x01\x00"),
        (b"{", 70, b"{\x01\x02"), (b"t", 20, b"t\x00"), (b"g", 35, b"g\x01ABCD"), (b"x", 1, b"NAO IMPLEMENTADO"),
    ]
    for k, (action, code, answer) in enumerate(answers):
        # Provider: expected (1 byte from the end), code (1 byte), then 15 parameter bytes, then the answer.
        write("command_answers", "answer_%d" % k, b"000000000000001" + answer + bytes([code + 1]) + action)
    write("command_answers", "datetime", b"12345          " + b"27/06/2024 14:35:0005" + bytes([50]) + b"A")
    # Block transfers: a work-file block, then (from the end) the choices.
    blocks = [
        (0, b"000001\r\n000002\r\n000003\r\n\x1a"),
        (6, b"0123456789AB\r\n"),
        (3, b"123456789\r\n"),
        (5, b"12\r\n34\r\n"),
        (9, b"0000000001001000000000001\r\n"),
        (10, b"1\r\n0\r\n"),
    ]
    for k, (sub, block) in enumerate(blocks):
        write("blocks", "block_%d" % k, block + bytes([0x35, 0x01, 1, 0, 0, sub]))
    write("blocks", "template_sets", bytes(range(256)) * 4 + bytes([0x35, 0x01, 1, 0, 0, 0]))
    # Collection frames: a choice byte, then the frame.
    write("collection", "passages", b"\x00" + b"1\xF0\x90\xF1\x08\x30\x15\xF2\x03\x26\xF3\x00\x00\x00\x00\x00\x10\x01"
          b"\xF9\x07\xF4\x2A\xFF")
    write("collection", "field0", b"\x01" + b"40\xD1\x00\x3D\x0C\xE9\xD0\x15\x03\x26\x10\x30\x00\x01\xD2\x18\xD3"
          b"\x01\x2C\x00\x00\x00\xFF")
    write("collection", "backup", b"\x00" + b"1\xD5" + bytes(range(0x30, 0x30 + 69)) + b"\xFF")
    # Field table: card bytes, text, field list, values; the field number from the end.
    write("field_table", "credits", bytes([0x01, 0x2C]) + b"300" + b"24[1[;" + b"300[7[" + bytes([24]))
    write("field_table", "bands", bytes([0x01, 0xE0, 0x04]) + b"08001200" + b"53[;" + b"08001200[" + bytes([53]))
    write("field_table", "text", b"ANA   " + b"ANA" + b"13[22[;" + b"ABC[DEF[" + bytes([13]))
    # Param.txt and user.cfg, as the parameter tests write them.
    write("params", "param_txt", b"ACESSO=postgresql://db:5432/tarvo\r\nNKELVOS=200\r\nNCONBD=300\r\nNSEMAF=4\r\n"
          b"TEMPOSEMAF=1\r\nIPSCA=10.0.0.5\r\nCMDHORA=24\r\nTEMPOPORTAT=45\r\nBLOQST=1\r\nIP4DIG=127.0.0.1\t\r\n")
    write("params", "limits", b"NKELVOS=1500\nNCONBD=-3\nTEMPOPORTAT=10\nCMDHORA=0000000012\nNSEMAF=50\n"
          b"TEMPOSEMAF=300\nnkelvos=abc\nno equals\n=x\n")
    write("params", "user_cfg", b"USR=CAUSU\r\nSEN=4A5B6C7D8E\r\nUSR=YDJNLA32\r\nSEN=10203040\r\n")
    # Recognition replies: the expected check value, then the reply.
    write("recognition", "identified", b"\x12\x34" + b"\x12\x341" + b"000000001001")
    write("recognition", "not_identified", b"\x12\x34" + b"\x12\x340" + b" " * 12)
    write("recognition", "short", b"\x12\x34" + b"\x12\x340")
    write("recognition", "wrong_check", b"\x12\x34" + b"\x43\x211" + b"000000001001")


if __name__ == "__main__":
    main()
