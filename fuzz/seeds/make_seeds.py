#!/usr/bin/env python3
"""Writes the fuzz targets' seeds (fuzz/seeds/<target>/), taken from the
cases the tests use. Run it again after changing a case; the files are kept
in the repository."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    with open(os.path.join(d, name), 'wb') as f:
        f.write(bytes(data))


def fcs16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return (~crc) & 0xFFFF


def frame(body, bad=False):
    f = fcs16(body) ^ (0x0101 if bad else 0)
    raw = bytes(body) + bytes([f & 0xFF, f >> 8])
    out = bytearray([0x7E])
    for b in raw:
        if b in (0x7E, 0x7D):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    out.append(0x7E)
    return bytes(out)


def chunks(*transfers):
    out = bytearray()
    for t in transfers:
        out += struct.pack('<H', len(t)) + bytes(t)
    return bytes(out)


# ---- registry text -----------------------------------------------------------
put('registry_text', 'all_forms.txt',
    '; Registry of the emulated device\n\n'
    '[HKEY_LOCAL_MACHINE\\Software\\Tavrel Inc\\QDL]\n'
    '"CarrierIndex"=dword:00000003\n'
    '"FirmwareLocation"="\\\\Storage\\\\fw"\n'
    '"Path"=expand_sz:"%windir%\\\\x"\n'
    '"List"=multi_sz:"a","b"\n'
    '"Blob"=hex:00,01,ff\n'
    '"Odd"=hex(1):41,00,42,00\n'
    '"Esc"="q\\"u\\u0001\\ud800 \u00e9\U0001F600"\n'
    '@="default value"\n')
put('registry_text', 'fixture_crlf.txt',
    '; fixture\r\n[HKLM\\Software\\Tavrel Inc\\QDL]\r\n  "MaximumRetries" = dword:a\r\n'
    '@="dflt"\r\n"Raw"=hex(1):41, 00\r\n')
put('registry_text', 'bad_lines.txt',
    '"Orphan"=dword:1\n[HKEY_NOWHERE\\x]\n[HKEY_CURRENT_USER\\Ok]\n"Bad"=dword:zz\n"Good"=dword:2\n')
put('registry_text', 'usb_clients.txt',
    '[HKEY_LOCAL_MACHINE\\Drivers\\USB\\LoadClients\\31324_3328\\Default\\Default\\Bootpipe]\n'
    '"Dll"="Bootpipe.dll"\n[HKCU\\Empty]\n[HKCR\\a\\\\b\\]\n"x"=hex:\n"y"=multi_sz:\n')

# ---- CE paths (bytes < 0x80 are characters; 0x80.. pick pieces, see the target) ----
SEP, DOTDOT, DOT, SLASH, WINDOWS, STORAGE, OUT, IN, DANGLING, CASENAME, UPLINK, REGTXT = range(0x80, 0x8C)
put('path_mapping', 'windows_registry', bytes([SEP, WINDOWS, SEP, REGTXT]))
put('path_mapping', 'upper_case', b'\\WINDOWS\\REGISTRY.TXT')
put('path_mapping', 'dotdot', bytes([SEP, STORAGE, SEP, DOTDOT, SEP]) + b'etc')
put('path_mapping', 'link_out', bytes([SEP, OUT, SEP]) + b'etc\\passwd')
put('path_mapping', 'link_in', bytes([SEP, STORAGE, SEP, IN, SEP, REGTXT]))
put('path_mapping', 'up_link', bytes([SEP, STORAGE, SEP, UPLINK, SEP, UPLINK]))
put('path_mapping', 'linux_path', b'/etc/passwd')
put('path_mapping', 'case_variants', bytes([SEP, STORAGE, SEP, CASENAME, SEP]) + b'f.txt')
put('path_mapping', 'trailing_sep', b'\\f.txt\\')
put('path_mapping', 'wild_and_bad', b'\\Storage\\fw\\*.bin|<>:"')
put('path_mapping', 'dangling', bytes([SEP, DANGLING, SEP]) + b'x')

# ---- code pages: first byte picks UTF-8 (0), UTF-16 (1) or Windows-1252 (2) ----
put('codepage', 'utf8_text', b'\x00' + 'h\u00e9llo \u20ac \U0001F600 \u4e2d'.encode('utf-8'))
put('codepage', 'utf8_broken', b'\x00a\xc3\x28b\xe2\x82c\xf0\x9f\x98d\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80\xff')
put('codepage', 'utf16_pairs', b'\x01' + 'a\u00e9\u20ac\U0001F600z'.encode('utf-16-le'))
put('sockets_address', 'quad', b'10.0.0.1')
put('sockets_address', 'zero', b'0')
put('sockets_address', 'hex_two', b'0x7f.1')
put('sockets_address', 'out_of_range', b'256.1.1.1')
put('sockets_address', 'octal', b'010.1.2.3')
put('sockets_address', 'name', b'abc')
put('codepage', 'utf16_lone', b'\x01' + b'a\x00\x00\xd8b\x00\x00\xdc\x3d\xd8\x00\xde')
put('codepage', 'cp1252_high', b'\x02' + bytes(range(0x78, 0x100)))
put('codepage', 'compose_marks', b'\x01' + 'e\u0301A\u0308\u0300x'.encode('utf-16-le'))

# ---- printf formats: first byte bit 0 = wide, the rest picks a count ----
formats = ['[%s] [%S] [%hs] [%ls]', '%c%C%hc%lc', '%.3s|%05s|%-6s|', '%x %X %#x %#o',
           '%I64d %I64u %lld %I32u', '%hd %hu %hhu %p', '%f %.2f %5.1f %+.1f', '%e %E %g %#g',
           '%010.3f|%-8.2f|', '%y%d a%nb', '%*d|%-*.*s|', '%Lf %Le', '%.999f', '%%%5%']
for i, f in enumerate(formats):
    put('printf_format', 'wide_%02d' % i, bytes([0x01 | (i << 2)]) + f.encode())
    put('printf_format', 'narrow_%02d' % i, bytes([0x00 | (i << 2)]) + f.encode())

# ---- toolbox command line ----
put('toolbox_cmdline', 'options', b'-verbose /log:C:\\x.txt -q file.bin -V2')
put('toolbox_cmdline', 'quotes', b'"a b" \'c "d" e\' f"g h"i "" \'\'')
put('toolbox_cmdline', 'separators', b'  a\r\nb\tc   "x\r\ny"  ')
put('toolbox_cmdline', 'unterminated', b'-log:"\\Storage\\my logs\\a.txt -q')
put('toolbox_cmdline', 'wide_chars', b'-v \x80\xe9\x00 \x81\xac\x20')

# ---- toolbox string buffer: grow step, then (op, n, n characters, [at]) ----
put('toolbox_strbuf', 'set_append', bytes([16 + 8, 0, 5]) + b'hello' + bytes([1, 6]) + b' world' + bytes([3, 0, 4]))
put('toolbox_strbuf', 'self_ops', bytes([16, 1, 3]) + b'abc' + bytes([5, 0, 1, 4, 0, 2, 2, 4]) + b'wxyz' + bytes([0]))
put('toolbox_strbuf', 'clear_free_reserve', bytes([0, 0, 2]) + b'ab' + bytes([6, 0, 0, 8, 20, 0, 7, 0, 1, 1]) + b'z')

# ---- the module's download mode: OUT transfers as the driver sends them ----
magic = b'VOVE high speed protocol hst'
hello = frame(bytes([0x01]) + magic + bytes([0, 0, 0, 0, 5, 5, 0x30]))
def open_req(t, size):
    return frame(bytes([0x25, t]) + struct.pack('<I', size) + bytes([1]) + struct.pack('<I', 0x04000000) + bytes([0, 0]))
def header(size):
    h = bytes([0x27, 0, 0]) + struct.pack('<I', 0) + struct.pack('<I', size)
    return h + struct.pack('<H', fcs16(h))
done, final = frame(bytes([0x29])), frame(bytes([0x2D]))
put('sim_download', 'whole_download',
    chunks(hello, open_req(5, 10), header(10) + bytes([1, 2, 3]), b'', bytes(range(4, 11)), done,
           open_req(0x0D, 3), header(3), bytes([0x7E, 0x7D, 0x7E]), done, final))
put('sim_download', 'error_and_resync',
    chunks(hello, frame(bytes([0x29]), bad=True), open_req(0x0D, 3), done, hello, done, final))
put('sim_download', 'bad_header_and_unknown',
    chunks(hello, open_req(6, 4), header(4)[:-1] + b'\x00', frame(bytes([0x55, 1])), b'\x01\x02', b'\x7e'))

# ---- Bootpipe: state byte (state | older product 0x10 | retries 0x20/0x60), then IN transfers ----
hello_rsp = frame(bytes([0x02]) + b'VOVE high speed protocol tgt' + bytes(4) + bytes([5, 5]) +
                  struct.pack('<II', 0x10000, 0) + bytes([8]) + b'SIMFLASH' + struct.pack('<HH', 1, 0) + bytes([0x30]))
open_rsp = lambda st: frame(bytes([0x26]) + struct.pack('<H', st) + bytes([1]) + struct.pack('<I', 0))
write_rsp = frame(bytes([0x28]) + struct.pack('<HIH', 0, 0, 0))
done_rsp = lambda st: frame(bytes([0x2A]) + struct.pack('<H', st) + bytes([5]) +
                            (b'Flash write failure\x00' if st else b'\x00'))
err_rsp = lambda code: frame(bytes([0x0D]) + struct.pack('<I', code) + b'Target timeout')
put('bootpipe_receive', 'whole_download',
    bytes([0]) + chunks(hello_rsp, open_rsp(0), write_rsp, open_rsp(0), write_rsp, open_rsp(0), write_rsp, done_rsp(0)))
put('bootpipe_receive', 'older_not_needed', bytes([0x11]) + chunks(open_rsp(7), open_rsp(7)))
put('bootpipe_receive', 'errors', bytes([0x22]) + chunks(err_rsp(0x19), err_rsp(0x17), err_rsp(0x03), done_rsp(1)))
put('bootpipe_receive', 'retries_used_up', bytes([0x64]) + chunks(err_rsp(0x19), done_rsp(2)))
put('bootpipe_receive', 'broken_frames',
    bytes([0]) + chunks(frame(bytes([0x02]), bad=True), hello_rsp[:-1], b'\x7e', b'\x7e\x7d\x7e', b'\x7e\x7e',
                        b'\x7e\x02\x7d\x5e\x7e' + hello_rsp, frame(bytes([0x7E, 0x7D]))))

# ---- USB enumeration: length byte (< 0xF0: 18), device descriptor, configuration ----
def device(vid=0x7A5C, pid=0x0D00):
    return bytes([18, 1]) + struct.pack('<H', 0x0200) + bytes([0, 0, 0, 64]) + struct.pack('<HHH', vid, pid, 0x0100) + bytes([0, 0, 0, 1])
def endpoint(addr, attr, mps, interval=0, extra=b''):
    return bytes([7, 5, addr, attr]) + struct.pack('<H', mps) + bytes([interval]) + extra
def interface(num, eps, extra=b'', alt=0, cls=0xFF):
    return bytes([9, 4, num, alt, len(eps), cls, 0xFF, 0xFF, 0]) + extra + b''.join(eps)
def config(ifaces, extra=b''):
    body = extra + b''.join(ifaces)
    n = sum(1 for _ in ifaces)
    return bytes([9, 2]) + struct.pack('<H', 9 + len(body)) + bytes([n, 1, 0, 0xA0, 250]) + body
serial = lambda num, ep: interface(num, [endpoint(0x80 | ep, 2, 512), endpoint(ep, 2, 512)])
mdlm = bytes([21, 0x24, 0x12, 0x00, 0x01]) + bytes(range(0x5C, 0x6C)) + bytes([6, 0x24, 0x13, 0x00, 0x01, 0x04])
net = interface(8, [endpoint(0x89, 3, 64, 9), endpoint(0x88, 2, 512), endpoint(0x08, 2, 512)], extra=mdlm)
put('usb_enumeration', 'download_mode', bytes([0]) + device() + config([serial(0, 1)]))
put('usb_enumeration', 'application_mode', bytes([0]) + device(pid=0x0A15) + config([serial(0, 1), serial(2, 2), serial(3, 3), net]))
put('usb_enumeration', 'extended_everywhere',
    bytes([0]) + device() + config([interface(0, [endpoint(0x81, 2, 512, 0, bytes([4, 0x25, 1, 2]))], extra=bytes([3, 0x24, 9])),
                                    interface(0, [], alt=1)], extra=bytes([5, 0x24, 1, 2, 3])))
broken = bytearray(config([serial(0, 1)]))
broken[2] = 40  # wTotalLength beyond what the device sends
put('usb_enumeration', 'short_total', bytes([0]) + device() + bytes(broken))
put('usb_enumeration', 'bad_lengths', bytes([0]) + device() + config([bytes([9, 4, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0]), bytes([1, 5, 0]), bytes([30, 5])]))
put('usb_enumeration', 'short_device', bytes([0xF0 + 2]) + device()[:14])

# ---- Wanbridge's receive path: set-up byte, then records of kind, u16 length, bytes ----
def wb(kind, b):
    return bytes([kind]) + struct.pack('<H', len(b)) + b
def qmux(svc, cl, sdu):
    return bytes([1]) + struct.pack('<H', 5 + len(sdu)) + bytes([0x80, svc, cl]) + sdu
ctl_versions = bytes([1, 1, 0x21, 0]) + struct.pack('<H', 4 + 7 + 19 + 12) + bytes(
    [2, 4, 0, 0, 0, 0, 0, 1, 16, 0, 3, 0, 1, 0, 5, 0, 1, 1, 0, 12, 0, 2, 1, 0, 3, 0,
     0x10, 9, 0, 2, ord('A'), ord('B'), 1, 2, 2, 0, 7, 0])
wds_answer = bytes([2, 1, 0, 1, 0, 7, 0, 2, 4, 0, 0, 0, 0, 0])
wds_status = bytes([4, 0, 0, 0x22, 0, 5, 0, 1, 2, 0, 2, 0])
put('wanbridge_receive', 'answers', bytes([1]) + wb(0, qmux(1, 7, wds_answer)) + wb(0, qmux(1, 0xFF, wds_status)) + wb(0, qmux(0, 0, ctl_versions)))
put('wanbridge_receive', 'notifications', bytes([0]) + wb(1, bytes([0xA1, 1, 0, 0, 8, 0, 0, 0])) + wb(1, bytes([0xA1, 0x20, 0, 0, 2, 0, 2, 0, 3, 0])) + wb(1, bytes([0xA1, 1, 0])))
put('wanbridge_receive', 'descriptors', bytes([0]) + wb(2, bytes([9, 2, 41, 0, 1, 1, 0, 0xA0, 250, 5, 0x24, 0x12, 0, 1, 6, 0x24, 0x13, 0, 1, 4, 7, 5, 0x89, 3, 64, 0, 9]))
    + wb(2, bytes([9, 2, 0, 0, 1, 5, 0x24, 0x12, 0, 1, 6, 0x24, 0x13])))
put('wanbridge_receive', 'versions', bytes([0]) + wb(3, ctl_versions[4:]) + wb(3, bytes([0x21, 0, 16, 0, 2, 4, 0, 0, 0, 0, 0, 1, 6, 0, 200, 1, 1, 0, 2, 0])))
put('wanbridge_receive', 'malformed', bytes([1]) + wb(0, bytes([2, 11, 0, 0x80, 0, 0, 1, 1, 0x22, 0, 0, 0])) + wb(0, bytes([1, 11, 0, 0, 0, 0, 1, 1, 0x22, 0, 0, 0]))
    + wb(0, bytes([1, 0xFF, 0xFF, 0x80, 1, 7, 2, 1, 0])) + wb(0, b''))

# line state: two u16 event masks, then u8 length + notification
def serial_state(iface, bits, wlen=2, value=0):
    return bytes([0xA1, 0x20, value & 0xFF, value >> 8, iface, 0, wlen, 0, bits, 0])


def ls(mask_a, mask_b, *notes):
    return struct.pack('<HH', mask_a, mask_b) + b''.join(bytes([len(n)]) + n for n in notes)

put('wanbridge_line_state', 'dcd_dsr_ring', ls(0x1F0, 0x1F0, serial_state(3, 1), serial_state(3, 3), serial_state(3, 0x0B), serial_state(3, 0)))
put('wanbridge_line_state', 'both_ports', ls(0x20, 0x110, serial_state(2, 1), serial_state(3, 8), serial_state(2, 0), serial_state(3, 2)))
put('wanbridge_line_state', 'not_serial_state', ls(0x1FF, 0x1FF, serial_state(3, 1, wlen=1), serial_state(3, 1, value=1), serial_state(3, 1)[:9], bytes([0xA1, 1, 0, 0, 8, 0, 0, 0]), serial_state(9, 1), serial_state(4, 1)))
put('wanbridge_line_state', 'mask_misses', ls(0x01, 0x00, serial_state(3, 1), serial_state(2, 3)))

# ---- the miniport's WDS readers: 0 packet-service status / 1 event report, then the message
# (message id, length, TLVs) ----
def wds(msg_id, tlvs):
    return struct.pack('<HH', msg_id, len(tlvs)) + tlvs
def tlv(t, v):
    return bytes([t]) + struct.pack('<H', len(v)) + v
rates = tlv(0x16, struct.pack('<II', 3600000, 384000))
stats = b''.join(tlv(t, struct.pack('<I', t)) for t in range(0x10, 0x16))
put('wanbridge_wds', 'status_connected', bytes([0]) + wds(0x22, tlv(1, bytes([2, 0]))))
put('wanbridge_wds', 'status_after_other', bytes([0]) + wds(0x22, tlv(0x10, b'\x09') + tlv(1, bytes([2, 1]))))
put('wanbridge_wds', 'status_short', bytes([0]) + wds(0x22, tlv(1, b'\x02'))[:8])
put('wanbridge_wds', 'report_full', bytes([1]) + wds(1, stats + rates))
put('wanbridge_wds', 'report_unknown', bytes([1]) + wds(1, rates + tlv(0x17, b'\x01')))
put('wanbridge_wds', 'report_truncated', bytes([1]) + wds(1, stats + rates[:6]))
put('wanbridge_wds', 'report_bad_length', bytes([1]) + struct.pack('<HH', 1, 3) + rates)
put('wanbridge_wds', 'report_max', bytes([1]) + wds(1, tlv(0x16, struct.pack('<II', 0xFFFFFFFF, 0))))

# ---- the miniport's OID handlers: bit 0 set / query, OID index (0xFF: u32 OID follows), buffer ----
put('wanbridge_oids', 'set_filter', bytes([1, 0]) + struct.pack('<I', 0x0B))
put('wanbridge_oids', 'set_filter_5', bytes([1, 0]) + bytes(5))
put('wanbridge_oids', 'set_multicast_12', bytes([1, 4]) + bytes(range(12)))
put('wanbridge_oids', 'set_multicast_198', bytes([1, 4]) + bytes(198))
put('wanbridge_oids', 'set_header_offset', bytes([1, 2]) + bytes([2, 0, 14, 0, 9]))
put('wanbridge_oids', 'query_supported_100', bytes([0, 6]) + bytes(100))
put('wanbridge_oids', 'query_xmit_ok_4', bytes([0, 7]) + bytes(4))
put('wanbridge_oids', 'query_no_buffer', bytes([2, 6]) + bytes(200))
put('wanbridge_oids', 'query_raw_oid', bytes([0, 0xFF]) + struct.pack('<I', 0xFD010100) + bytes(16))

# ulvo_wire: u16 pick of a function with a prototype (manifest order), then the call's inputs
# (or an SDU of the vendor service).
le32 = lambda v: struct.pack('<I', v)
put('ulvo_wire', 'texts', struct.pack('<H', 0) + b'\x01' + le32(3) + b'abc' + b'\x00')  # DUZAZO2kConnect(s, s)
put('ulvo_wire', 'inout_and_buffer', struct.pack('<H', 1) + b'\x01' + le32(5) + b'\x01' + le32(5 * 272))
put('ulvo_wire', 'sdu_call', bytes([0, 1, 0, 2, 0]) + struct.pack('<H', 6 + 3) +
    bytes([1]) + struct.pack('<H', 3) + bytes([84, 0, 1]) + bytes([2]) + struct.pack('<H', 0))
put('ulvo_wire', 'bad_flag', struct.pack('<H', 0) + b'\x02' + le32(0) + b'\x00')

# Functions picked by name: their index among the manifest's lines with a prototype.
def ulvo_pick(name, library='API'):
    import re
    lines = open(os.path.join(HERE, '..', '..', 'sim', 'ulvo', 'manifest.def')).read().splitlines()
    fns = [m.groups() for m in (re.match(r'ULVO_FN\((\d+), (\w+), \d+, (nullptr|"[^"]*"), "[^"]*", (\w+)', l)
                                for l in lines) if m and m.group(3) != 'nullptr']
    for i, (ordinal, n, args, libs) in enumerate(fns):
        if n == name and (libs == library or libs == 'BOTH' or library == 'API' and libs == 'API'):
            return struct.pack('<H', i)
    raise KeyError(name)
wide = lambda t: le32(len(t)) + t.encode('utf-16-le')
# PDSInjectTimeReference(u64, u16): a 64-bit value on the wire.
put('ulvo_wire', 'u64_value', ulvo_pick('PDSInjectTimeReference') + struct.pack('<Q', 0x123456789ABCDEF0) + le32(0xFFFF))
# WCDMAEncodeMOTextMsg: a counted wide text (ws@4), fixed bytes, pointers to values, in/out scalars.
put('ulvo_wire', 'counted_wide', ulvo_pick('WCDMAEncodeMOTextMsg') + b'\x01' + le32(5) + b'\x01' + le32(5 * 177) +
    le32(1) + b'\x01' + le32(3) + b'123' + le32(5) + b'\x01' + wide('Hello') + b'\x01' + le32(40) + bytes(40) +
    (b'\x01' + le32(0)) * 4 + b'\x01' + le32(7) + bytes(7) + b'\x01' + le32(0))
# The module's text codec reads the same bytes: an SMS-SUBMIT (the test bench's SaveSMS
# default), an SMS-DELIVER with a concatenation header, a CDMA message in the module's layout.
submit = bytes([0x11, 0x00, 0x0B, 0x91, 0x51, 0x41, 0x55, 0x05, 0x21, 0xF3, 0x00, 0x00, 0xAA, 0x0B,
                0xC8, 0x32, 0x9B, 0xFD, 0x06, 0x5D, 0xDF, 0x72, 0x36, 0x19])
put('ulvo_wire', 'sms_submit', struct.pack('<H', 0) + submit)
deliver = bytes([0x44, 0x0B, 0x91, 0x51, 0x41, 0x55, 0x05, 0x21, 0xF3, 0x00, 0x08]) + \
    bytes([0x62, 0x30, 0x71, 0x21, 0x03, 0x50, 0x80]) + bytes([10, 5, 0, 3, 7, 2, 1, 0, 0x48, 0, 0x69])
put('ulvo_wire', 'sms_deliver_concat', struct.pack('<H', 0) + deliver)
bearer = bytes([0x00, 1, 7, 0x01, 4, 0, ord('H'), ord('i'), ord('!'), 0x03, 7, 26, 3, 17, 12, 30, 5, 0, 0x08, 1, 2])
put('ulvo_wire', 'cdma_message', struct.pack('<H', 0) + bytes([0x00, 0x02, 3]) + b'514' + bytes([0x08, len(bearer)]) + bearer)
# 200 characters of 8-bit text: the same text in UCS2 no longer fits one parameter.
long_bearer = bytes([0x00, 1, 7, 0x01, 201, 1]) + b'x' * 200
put('ulvo_wire', 'cdma_long_text', struct.pack('<H', 0) + bytes([0x00, 0x02, 1]) + b'5' + bytes([0x08, len(long_bearer)]) + long_bearer)
# The reference library's own SendSMS line (four arguments).
put('ulvo_wire', 'reference_sendsms', ulvo_pick('SendSMS', 'REF') + le32(6) + le32(2) + b'\x01' + le32(2) + b'\x01\x02' + b'\x01')

# ---- the module's serial protocols: mode byte (mode = b % 6: application, boot-and-hold,
# streaming, fast download, Sahara, HIP; device type = (b >> 3) % 6), then OUT transfers ----
def escaped(b):
    out = bytearray()
    for x in b:
        out += bytes([0x7D, x ^ 0x20]) if x in (0x7E, 0x7D) else bytes([x])
    return bytes(out)
def dm(body):
    f = fcs16(body)
    return escaped(bytes(body) + bytes([f & 0xFF, f >> 8])) + b'\x7e'
def serial(mode, *transfers):
    return bytes([mode]) + chunks(*transfers)
ssdp_hello = frame(b'\x01' + b'VOVE high speed protocol hst' + bytes(4) + bytes([6, 6, 0x30]))
cwe = bytearray(400)
cwe[268:272] = b'FILE'
image = bytes(range(256)) * 8
ssdp_open = frame(bytes([0x25, 0x80]) + struct.pack('<I', 400 + len(image)) + bytes([1, 0, 0, 0, 4, 0, 0]) + bytes(cwe))
ssdp_write = bytes([0x27, 0, 0, 0, 0, 0, 0]) + struct.pack('<I', len(image))
ssdp_write += struct.pack('<H', fcs16(ssdp_write))
put('sim_serial', 'dm_session', serial(0, dm(b'\x00'), dm(b'\x1c'), dm(b'\x29\x02\x00')))
put('sim_serial', 'dm_download', serial(24, dm(b'\x00')[:2], dm(b'\x00')[2:] + dm(b'\x3a')))
put('sim_serial', 'dmss_to_streaming', serial(1, frame(b'\x06'), frame(b'\x07'), frame(b'\x0c'),
    frame(b'\x0f\x00\x00\x10\x00\x00\x04\x7e\x7d\x01\x02'), frame(b'\x70\x00\x00') + ssdp_hello, ssdp_open,
    ssdp_write + image[:1000], image[1000:], frame(b'\x29'), frame(b'\x2d')))
put('sim_serial', 'streaming', serial(2, ssdp_hello, ssdp_open[:300], ssdp_open[300:], ssdp_write, image, frame(b'\x29')))
put('sim_serial', 'fast', serial(3, frame(b'\x01' + b'VOVE fast download protocol host' + bytes([3, 2, 1])),
    frame(b'\x17\x01'), frame(b'\x19\x00' + bytes(range(200))), frame(b'\x1b\x0e0:SBL1\x00'),
    frame(b'\x07' + struct.pack('<I', 0) + image[:1024]), frame(b'\x07' + struct.pack('<I', 1024) + image[1024:1500]),
    frame(b'\x15'), frame(b'\x0b')))
put('sim_serial', 'sahara', serial(28, struct.pack('<12I', 2, 48, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0), bytes(0x50),
    bytes(0x1000), bytes(700), struct.pack('<2I', 7, 8)))
put('sim_serial', 'hip', serial(5, dm(b'\x00'), frame(b'\x06'), b'\x7e\x00\x05\x03\x00Test\x00\x7e'))

# ---- Flashwright's serial protocols (cases of fwupdate/tests/protocol_*_test.cpp) ----
def le32(*words):
    return b''.join(struct.pack('<I', w) for w in words)


put('flashwright_hdlc', 'fcs_escape', bytes([0x7E, 0x29, 0x02, 0x7D, 0x5E, 0xD8, 0x7E]))
put('flashwright_hdlc', 'bad_escape', bytes([0x7E, 0x02, 0x7D, 0x31, 0x7E]))
put('flashwright_hdlc', 'escape_before_flag', bytes([0x7E, 0x02, 0x7D, 0x7E]))
put('flashwright_hdlc', 'unframed_dm', bytes([0x00, 0x78, 0xF0, 0x7E]))
put('flashwright_hdlc', 'long_escapes', bytes([0x7E]) + bytes([0x7D]) * 2046 + bytes([0x7E]))
# answers: protocol (0 SSDP, 1 SDP, 2 DMSS, 3 DM, 4 HIP), request index, the read
magic = b'VOVE high speed protocol tgt'.ljust(32, b'\0')
put('flashwright_answers', 'ssdp_hello', bytes([0, 0]) + frame(b'\x02' + magic + bytes([7, 6]) + le32(0x11223344, 5) + b'\x03abc\x34\x12\x02\x00' + le32(10, 11) + b'\x30'))
put('flashwright_answers', 'ssdp_open_7', bytes([0, 1]) + frame(bytes([0x26, 7, 0, 1, 0, 0, 0, 0])))
put('flashwright_answers', 'ssdp_write_status', bytes([0, 2]) + frame(bytes([0x28, 0, 0, 0, 0, 0, 0, 1, 0])))
put('flashwright_answers', 'ssdp_done_text', bytes([0, 3]) + frame(bytes([0x2A, 2, 0, 0x0D]) + b'flash write failed\0'))
put('flashwright_answers', 'ssdp_error', bytes([0, 3]) + frame(b'\x0D' + le32(0x17) + b'bad crc\0'))
put('flashwright_answers', 'sdp_log', bytes([1, 1]) + frame(b'\x0Eerase 0:SBL1\nrest'))
put('flashwright_answers', 'sdp_long_log', bytes([1, 1]) + frame(b'\x0E' + b'L' * 1500))
put('flashwright_answers', 'sdp_partition', bytes([1, 5]) + frame(bytes([0x1A, 5])))
put('flashwright_answers', 'dmss_params', bytes([2, 2]) + frame(bytes([0x08, 5, 2, 0x08, 0x00, 7, 8, 9])))
put('flashwright_answers', 'dmss_nak', bytes([2, 1]) + frame(bytes([0x03, 0x00, 0x05])))
put('flashwright_answers', 'dmss_version_32', bytes([2, 4]) + frame(bytes([0x0D, 32]) + b'V' * 32))
put('flashwright_answers', 'dm_version', bytes([3, 0]) + b'\x00Jan 01 202012:00:00Feb 02 202113:14:15ABCDEFGH' + bytes([1, 2, 3, 0x34, 0x12, 5, 0x78, 0x56]))
put('flashwright_answers', 'hip', bytes([4, 0, 0x7E, 0x00, 0x01, 0x43, 0x00, 0x7E]))
# Sahara: image length / 97, then one read
put('flashwright_sahara', 'hello', bytes([52]) + le32(1, 48, 2, 1, 0x400, 0, 0, 0, 0, 0, 0, 0))
put('flashwright_sahara', 'hello_mode1', bytes([52]) + le32(1, 48, 2, 1, 0x400, 1, 0, 0, 0, 0, 0, 0))
put('flashwright_sahara', 'read_uneven', bytes([52]) + le32(3, 20, 13, 4095, 3))
put('flashwright_sahara', 'read_wraps', bytes([52]) + le32(3, 20, 13, 0xFFFFFFF0, 0x20))
put('flashwright_sahara', 'read_other_image', bytes([52]) + le32(3, 20, 7, 0, 16))
put('flashwright_sahara', 'end_of_image', bytes([52]) + le32(4, 16, 13, 0))
put('flashwright_sahara', 'done_response', bytes([52]) + le32(6, 12, 0))

# ---- Wanbridge's TLP receive deframer: set-up byte (bit 0: without TLP framing),
# then transfers of u16 length + bytes (the cases of the deframer's table) ----
def tlp_frame(n, seed):
    f = bytes([0x00, 0xA0, 0xC6, 0, 0, 0, 0x02, 0x50, 0xF3, 0, 0, 0, 0x08, 0x00])
    return (f + bytes((seed + i) & 0xFF for i in range(14, n)))[:n]
def tlp_hdr(n, sync=0xF800):
    return struct.pack('<H', (sync & 0xF800) | (n & 0x7FF))
def xfers(setup, *ts):
    return bytes([setup]) + b''.join(struct.pack('<H', len(t)) + t for t in ts)
f60, f15 = tlp_frame(60, 1), tlp_frame(15, 2)
put('wanbridge_tlp', 'in_place', xfers(0, tlp_hdr(60) + f60 + tlp_hdr(15)[:1], tlp_hdr(15)[1:] + f15))
put('wanbridge_tlp', 'split_once', xfers(0, tlp_hdr(60) + f60[:20], f60[20:] + tlp_hdr(15) + f15))
put('wanbridge_tlp', 'split_twice', xfers(0, tlp_hdr(60) + f60[:20], f60[20:40], tlp_hdr(15) + f15))
put('wanbridge_tlp', 'header_ends_transfer', xfers(0, tlp_hdr(60), f60))
put('wanbridge_tlp', 'limits', xfers(0, tlp_hdr(14) + tlp_frame(14, 3), tlp_hdr(1515) + tlp_frame(1515, 4),
                                     tlp_hdr(1514) + tlp_frame(1514, 5), tlp_hdr(60, 0x7800) + f60))
put('wanbridge_tlp', 'zero_length', xfers(0, tlp_hdr(60) + f60[:10], b'', f60[10:]))
put('wanbridge_tlp', 'no_tlp', xfers(1, b'', tlp_frame(10, 1), tlp_frame(14, 2), f15, tlp_frame(1514, 3), tlp_frame(1515, 4)))
# HexToBin: Intel HEX text of the flash programmers
def hexrec(addr, typ, data, check=None):
    s = sum([len(data), addr >> 8, addr & 0xFF, typ] + list(data))
    c = (256 - s % 256) % 256 if check is None else check
    return (':%02X%04X%02X' % (len(data), addr, typ) + ''.join('%02X' % b for b in data) + '%02X\r\n' % c).encode()
hexeof = b':00000001FF\r\n'
put('flashwright_hextobin', 'simple', b':0400000001020304F2\r\n' + hexeof)
put('flashwright_hextobin', 'based', b':020000040800F2\r\n' + hexrec(0x2000, 0, b'\xAA\xBB') + hexeof)
put('flashwright_hextobin', 'gaps_upper', hexrec(0, 0, b'\x01') + hexrec(0, 4, b'\x00\x01') + hexrec(2, 0, b'\x02') + hexeof)
put('flashwright_hextobin', 'below_base', hexrec(0, 4, b'\x08\x00') + hexrec(0x10, 0, b'\x09') + hexrec(0, 4, b'\x00\x00') + hexrec(0x20, 0, b'\x07') + hexrec(0, 5, b'\x01\x02\x03\x04') + hexrec(0, 6, b'\x05') + hexeof)
put('flashwright_hextobin', 'bad_check', hexrec(0, 0, b'\x05\x06', 0x12) + hexeof)
put('flashwright_hextobin', 'segment', hexrec(0, 0, b'\x01') + hexrec(0, 2, b'\x10\x00') + hexeof)
put('flashwright_hextobin', 'wrapping', hexrec(0, 0, b'\x01') + hexrec(0, 4, b'\xFF\xFF') + hexrec(0xFF80, 0, b'\x55' * 0x80) + hexeof)
put('flashwright_hextobin', 'buffer_end', hexrec(0, 0, b'\x09') + hexrec(0, 4, b'\x00\x4F') + hexrec(0xFFFC, 0, b'\x01\x02\x03\x04') + hexeof)
put('flashwright_hextobin', 'cut_off', hexrec(0, 0, b'\x01\x02\x03\x04') + hexrec(4, 0, b'\x05\x06\x07\x08')[:30])
put('flashwright_hextobin', 'lower_case', b':04000000deadbeefa8\r\n')
# CWE header: capacity byte, then the file's head
def cwe(typ, prod, version, body=16):
    f = bytearray(368 + body)
    f[268:272] = typ
    f[272:276] = prod
    v = version[:84]
    f[284:284 + len(v)] = v
    return bytes(f)
put('flashwright_cwe', 'firmware', bytes([15]) + cwe(b'SPKG', b'9X15', b'4417093_6620518_ZQ3170_03.14.27_BOOT01_?_PRI002_PKG003'))
put('flashwright_cwe', 'configuration', bytes([15]) + cwe(b'file', b'9x30', b'4417093_6620518_ZQ3170_03.14.27_BOOT01_ATT_PRI002_PKG003'))
put('flashwright_cwe', 'long_version', bytes([15]) + cwe(b'SPKG', b'9X15', b'A_B_C_' + b'7' * 40 + b'_E_?_G_H'))
put('flashwright_cwe', 'no_nul', bytes([99]) + cwe(b'SPKG', b'9X15', b'A__B_C_D_E_?_G_' + b'P' * 80))
put('flashwright_cwe', 'seven_fields', bytes([15]) + cwe(b'SPKG', b'9X15', b'A_B_C_D_E_?_G'))
put('flashwright_cwe', 'short', bytes([15]) + b'x' * 300)
# ---- ApiExerciser: image lists (mode 0 stored, 1 preference: size, capacity, list),
# preference requests (mode 2: texts as length-prefixed bytes, capacity), 8-bit parameters (mode 3) ----
def apx_list(mode, size, capacity, data):
    return bytes([mode]) + struct.pack('<HH', size, capacity - 1) + data
def apx_text(s):
    return bytes([len(s)]) + s
def stored(slot, fails, first, build):
    return bytes([slot, fails]) + bytes(range(first, first + 16)) + bytes([len(build)]) + build
two_blocks = bytes([2, 0, 4, 1, 2]) + stored(0, 0, 0, b'AMSS-1') + stored(1, 2, 16, b'') + bytes([1, 4, 0, 0])
put('apiexerciser_lists', 'stored_two_blocks', apx_list(0, len(two_blocks), 2560, two_blocks))
put('apiexerciser_lists', 'stored_short', apx_list(0, len(two_blocks) - 1, 2560, two_blocks))
put('apiexerciser_lists', 'stored_count_beyond', apx_list(0, 25, 2560, bytes([1, 0, 4, 0, 200]) + stored(0, 0, 1, b'x')))
pref = bytes([2, 0]) + bytes(range(16)) + bytes([2]) + b'ab' + bytes([1]) + bytes(range(32, 48)) + bytes([0])
put('apiexerciser_lists', 'preference_two', apx_list(1, len(pref), 256, pref))
put('apiexerciser_lists', 'preference_cut', apx_list(1, 256, len(pref) - 1, pref))
put('apiexerciser_lists', 'request_ok', bytes([2]) + apx_text(b'000102030405060708090A0B0C0D0E0F')
    + apx_text(b'202122232425262728292a2b2c2d2e2f') + apx_text(b'm' * 18) + apx_text(b'c' * 18) + bytes([219]))
put('apiexerciser_lists', 'request_bad_id', bytes([2]) + apx_text(b'0102') + apx_text(b'z' * 32)
    + apx_text(b'') + apx_text(b'') + bytes([0]))
put('apiexerciser_lists', 'ansi_long', bytes([3, 15]) + apx_text(b'd' * 40))
put('apiexerciser_lists', 'ansi_wide', bytes([3, 7]) + bytes([5]) + b'caf\x80\xe9\x00\x81')


# Wanbridge's RIL-mode receive path: a mode byte (bit 0 TLP), then transfers.
def dip_chunks(*transfers):
    out = b''
    for t in transfers:
        out += struct.pack('<H', len(t)) + bytes(t)
    return out


def eth(ethertype, payload):
    return bytes([0x00, 0xA0, 0xC6, 0, 0, 0, 0x02, 0x50, 0xF3, 0, 0, 0]) + struct.pack('>H', ethertype) + bytes(payload)


def ip4(proto, payload, src=(10, 0, 0, 1), dst=(255, 255, 255, 255)):
    h = bytearray([0x45, 0]) + struct.pack('>H', 20 + len(payload)) + bytes([0, 0, 0, 0, 64, proto, 0, 0]) + bytes(src) + bytes(dst)
    return bytes(h) + bytes(payload)


def dhcp(msg_type, yi=(10, 0, 0, 5), si=(10, 0, 0, 1)):
    b = bytearray(236)
    b[0], b[1], b[2] = 2, 1, 6
    b[4:8] = bytes([0xB1, 0x65, 0xE5, 0xCC])
    b[16:20] = bytes(yi)
    b[20:24] = bytes(si)
    b += bytes([0x63, 0x82, 0x53, 0x63, 53, 1, msg_type, 54, 4]) + bytes(si) + bytes([255])
    udp = struct.pack('>HHHH', 67, 68, 8 + len(b), 0) + bytes(b)
    return eth(0x0800, ip4(17, udp))


def arp_request(sender=(10, 0, 0, 1), target=(10, 0, 0, 5)):
    a = struct.pack('>HHBBH', 1, 0x0800, 6, 4, 1) + bytes([0x02, 0x50, 0xF3, 0, 0, 0]) + bytes(sender) + bytes(6) + bytes(target)
    return bytes([0xFF] * 6) + eth(0x0806, a)[6:]


def tlp(*frames):
    out = b''
    for f in frames:
        out += struct.pack('<H', 0xF800 | len(f)) + f
    return out


put('wanbridge_direct_ip', 'offer_ack_nak', bytes([0]) + dip_chunks(dhcp(2), dhcp(5), dhcp(6)))
put('wanbridge_direct_ip', 'offer_cut', bytes([0]) + dip_chunks(dhcp(2)[:-3], dhcp(2)[:60], bytes(5), b''))
put('wanbridge_direct_ip', 'arp_and_types', bytes([0]) + dip_chunks(arp_request(), arp_request()[:41], eth(0x86DD, bytes(40)), eth(0x0800, ip4(6, bytes(20)))))
put('wanbridge_direct_ip', 'tlp_frames', bytes([1]) + dip_chunks(tlp(arp_request(), dhcp(2), eth(0x86DD, bytes(40)))))
put('wanbridge_direct_ip', 'tlp_split', bytes([1]) + dip_chunks(tlp(dhcp(2))[:100], tlp(dhcp(2))[100:], bytes([0x10, 0x00])))

# Presetdial's texts: carrier.txt (0), registry ids (1), requests (2), preference replies (3).
put('applets_texts', 'carrier_two', b'\x00\x02VZ' + b'ATT,3,Carrier A;VZ,5,Carrier B;')
put('applets_texts', 'carrier_earlier', b'\x00\x02VZ' + b'ATTVZ,7,Shared;VZ,5,Carrier B;')
put('applets_texts', 'carrier_no_semicolon', b'\x00\x03BAD' + b'BAD,2,No semicolon')
put('applets_texts', 'carrier_cut', b'\x00\x02VZ' + b'ATT,3,Carrier A;VZ,5,' + b'x' * 240 + b';')
put('applets_texts', 'id_good', b'\x01' + b'55515355562D414D53532D3500000000')
put('applets_texts', 'id_bad_digit', b'\x01' + b'0123456789ABCDEF0123456789ABCDEG')
put('applets_texts', 'id_short', b'\x01XYZ')
put('applets_texts', 'request_small', b'\x02\x0aM9615-VZ-5\x08PRI-VZ-5' + bytes(range(32)))
put('applets_texts', 'request_big', b'\x02\x7e' + b'M' * 126 + b'\x7e' + b'P' * 126 + bytes(32))
put('applets_texts', 'pref_verizon', b'\x03\x02\x00UQSUV-AMSS-5\x00\x00\x00\x00')
put('applets_texts', 'pref_zero_first', b'\x03\x01\x01A\x00UQSUS')
put('applets_texts', 'pref_end', b'\x03\x02' + b'x' * 250 + b'UQSU')


def stored_list(blocks):
    b = bytes([len(blocks)])
    for t, ex, entries in blocks:
        b += bytes([t, 4, ex, len(entries)])
        for i, build in entries:
            b += bytes([0, 0]) + i.ljust(16, b'\x00') + bytes([len(build)]) + build
    return b


put('applets_records', 'list_two_blocks', b'\x00' + stored_list([(0, 1, [(b'AMSS-1', b'M-1'), (b'AMSS-2', b'M-2')]),
                                                               (1, 0, [(b'PRI-1', b'P-1')])]))
put('applets_records', 'list_many', b'\x00' + stored_list([(0, 0, [(b'A%d' % i, b'M%d' % i) for i in range(60)]),
                                                          (1, 0, [(b'P', b'B' * 70)]), (1, 0, [(b'X', b'x')])]))
put('applets_records', 'list_cut', b'\x00' + stored_list([(0, 0, [(b'AMSS-1', b'M-1'), (b'AMSS-2', b'M-2')])])[:-8])
card = bytearray(2173)
card[9 + 6 + 263] = 1
card[9 + 6 + 264] = 3
card[9 + 6 + 265] = 10
put('applets_records', 'card_locked', b'\x01' + bytes(card))
card[2] = 0xFF
card[3] = 0xFF
put('applets_records', 'card_none', b'\x01' + bytes(card))


# ---- the live view's key reader: the terminal's bytes, 0xFF = nothing more within the delay ----
P = b'\xff'
put('liveview_keys', 'typing', b'aZ~1\r\n\t\x7f\x08 \x01\x80\xc3\xa9')
put('liveview_keys', 'arrows', b'\x1b[A\x1b[B\x1b[C\x1b[D\x1b[1B\x1bOA\x1bOB\x1bOC\x1bOD')
put('liveview_keys', 'home_end_pages', b'\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1b[5~\x1b[6~\x1b[3~')
put('liveview_keys', 'function_keys', b'\x1b[Z\x1bOQ\x1bOS\x1b[12~\x1b[14~\x1b[21~\x1b[[B\x1b[[D\x1bOM')
put('liveview_keys', 'alt', b'\x1b[1;3B\x1b[1;3A\x1b\x1b[B\x1b\x1bOB\x1bf\x1bF\x1b1\x1b\t')
put('liveview_keys', 'unknown', b'\x1b[15~\x1bOP\x1b[[A\x1b[2~\x1b[1;2A\x1b[1;5C\x1b[<0;10;5M\x1bO2Q' + b'\x1b[' + b'1' * 40 + b'B')
put('liveview_keys', 'escapes', b'\x1b' + P + b'\x1b' + P + b'[B\x1b\x1b' + P + b'\x1b\x1b\x1b' + P + b'\x1b[1;' + P + b'B')
put('liveview_keys', 'cut_short', b'\x1b[1\r\x1b[\x1b[B\x1bO\x1bOA\x1b[2\x1b' + P)
