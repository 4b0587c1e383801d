#!/usr/bin/python3
"""Writes the seed corpus of each fuzz target into tests/fuzz/corpus/<target>/.

Seeds are small, valid-looking inputs that get the fuzzer past the first checks of each
reader; the fuzzer's findings are added beside them by hand as regression rows (a file
named after what it found). Run again after changing a seed below.
"""
import gzip
import io
import os
import sqlite3
import struct
import tarfile
import tempfile
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


for i, (size, header) in enumerate([
        (1000, "bytes=0-99"), (1000, "bytes=-100"), (1000, "bytes=100-"), (1000, "bytes=0-0,5-9"),
        (0, "bytes=0-"), (1 << 40, "bytes=1099511627775-"), (10, "bytes=5-2"), (10, "bytes = 1 - 3")]):
    put("range_header", f"seed-{i}", struct.pack("<Q", size) + header.encode())

for i, t in enumerate(["abc.def", "eyJkIjoiMSJ9.AAAA", "", ".", "x" * 40 + "." + "0" * 64, "a-_b.c-_d"]):
    put("link_tokens", f"seed-{i}", t)

for i, t in enumerate(["token=abc%20def&x=1", "%zz%", "%", "a+b=c+d&&=&", "/indir/abc.zip", "/indir/%2e%2e/x",
                       "t=%E2%80%A8&token=x.y"]):
    put("router_decoding", f"seed-{i}", t)

for i, t in enumerate(["<script>alert(1)</script>", "\"'&<>", "Ayşe & Mehmet", "\u2028\u2029</script>",
                       "<img src=x onerror=alert(1)>", "]]>--><!--"]):
    put("page_escaping", f"seed-{i}", t)

MAILS = [
    "From: Ayşe <ayse@example.com>\r\nTo: studio@example.com\r\nSubject: Fotoğraflar\r\n"
    "Message-ID: <a1@example.com>\r\n\r\n15 Haziran 2025 düğünümüzün fotoğrafları\r\n",
    "From: =?UTF-8?B?QXnFn2U=?= <ayse@example.com>\r\nSubject: =?UTF-8?Q?D=C3=BC=C4=9F=C3=BCn?=\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=iso-8859-9\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Merhaba =FEu d=FC=F0=FCn\r\n\r\n> eski mesaj\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b--\r\n",
    "From: noreply@bank.example\r\nAuto-Submitted: auto-replied\r\nX-Autoreply: yes\r\nSubject: x\r\n\r\nbody\r\n",
    "Subject: no from\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "S29kdW06IDkyNTM1OQ==\r\n",
    "From: a@b\r\n\r\n" + "x" * 3000 + "\r\n",
]
for i, m in enumerate(MAILS):
    put("inbound_mail", f"seed-{i}", m)

for i, t in enumerate(["15 Haziran 2025 Çırağan Ayşe Mehmet", "Kodum: 925359", "kod 925359",
                       "Kodum 168840 teşekkürler", "15.06.2025 tarihli düğünümüz", "15 06",
                       "5 HAZİRAN 2025 Büyük Salon", " ".join(str(100000 + n) for n in range(600)),
                       "Ayşe & Mehmet\n> 1 Ocak 2020\n> eski"]):
    put("customer_text", f"seed-{i}", t)

for i, t in enumerate(["2025-06-15 Ayşe & Mehmet - Çırağan", "15 Haziran 2025 Ayşe Mehmet Düğün",
                       "12 NİSAN 2024", ".DS_Store", "2025_06_15_x",
                       '{"email":"a@example.com","bride":"Ayşe","groom":"Mehmet","date":"2025-06-15"}',
                       '["a@example.com","555",null,null,"Ayşe",null,"Mehmet",null,"Salon","2025-06-15",null,null,null,null]',
                       '{"email":"a","email":"b"}']):
    put("folder_contact", f"seed-{i}", t)

MANIFEST = '{\n  "app_version": "0.1.16",\n  "created_at": "2026-01-01T00:00:00Z",\n  "format_version": 1,\n  "platform": "linux"\n}'
for i, t in enumerate(['{"name":"a","count":1,"port":80,"flag":true}', '["a",null,1,null,80,false]',
                       '{"a":1,"a":2}', MANIFEST,
                       '{"version":"0.2.0","notes":"x","linux":"https://example.com/v.tar.gz","linux_sig":"AAAA"}',
                       '[1, 2.5, "x", null, true, {"k": []}]', '{"count": 18446744073709551616}']):
    put("json_readers", f"seed-{i}", t)


def zip_bytes(entries):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_STORED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)
    return b.getvalue()


with tempfile.TemporaryDirectory() as tmp:
    dbp = os.path.join(tmp, "vellano.db")
    c = sqlite3.connect(dbp)
    c.execute("CREATE TABLE weddings (id TEXT PRIMARY KEY, date TEXT NOT NULL, venue TEXT NOT NULL, "
              "email_primary TEXT NOT NULL, phone_primary TEXT NOT NULL)")
    c.execute("INSERT INTO weddings VALUES ('w1', '2025-06-01', 'Salon', 'a@example.com', '555')")
    c.commit()
    c.close()
    db = open(dbp, "rb").read()
put("backup_restore", "seed-0", zip_bytes([("vellano.db", db), ("manifest.json", MANIFEST)]))
put("backup_restore", "seed-1", zip_bytes([("manifest.json", MANIFEST)]))
put("backup_restore", "seed-2", zip_bytes([("vellano.db", b"not a database"), ("manifest.json", MANIFEST)]))


def tar_gz(members):
    b = io.BytesIO()
    # A fixed time in the gzip header: the same seeds on every run of this script.
    with gzip.GzipFile(fileobj=b, mode="wb", mtime=0) as z, tarfile.open(fileobj=z, mode="w") as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            elif kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data
                t.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o755
                t.addfile(info, io.BytesIO(data))
    return b.getvalue()


put("update_unpack", "seed-0", tar_gz([("Vellano", "dir", None), ("Vellano/bin", "dir", None),
                                       ("Vellano/bin/vellano", "file", b"#!/bin/sh\n"),
                                       ("Vellano/vellano-bundle.json", "file", b'{"version":"0.2.0"}')]))
put("update_unpack", "seed-1", tar_gz([("Vellano", "dir", None), ("Vellano/../escape", "file", b"x")]))
put("update_unpack", "seed-2", tar_gz([("Vellano", "dir", None), ("Vellano/l", "link", "../../outside/x")]))
put("update_unpack", "seed-3", tar_gz([("Vellano", "dir", None), ("Vellano/l", "link", "bin"),
                                       ("Vellano/l/x", "file", b"through the link")]))
put("update_unpack", "seed-4", tar_gz([("Vellano/.", "link", "x")]))
# Links that land outside only through other links: one placed before, one placed after,
# one replaced by a later entry; a circle of links; and links through links that stay in.
put("update_unpack", "seed-5", tar_gz([("Vellano", "dir", None), ("Vellano/s", "link", "."),
                                       ("Vellano/share/.", "link", "s/s/s/../../..")]))
put("update_unpack", "seed-6", tar_gz([("Vellano", "dir", None), ("Vellano/d", "dir", None),
                                       ("Vellano/x", "link", "d/a/../../outside/x"), ("Vellano/d/a", "link", "..")]))
put("update_unpack", "seed-7", tar_gz([("Vellano", "dir", None), ("Vellano/sub/deep", "dir", None),
                                       ("Vellano/a", "link", "sub/deep"), ("Vellano/x", "link", "a/../../outside"),
                                       ("Vellano/a", "link", ".")]))
put("update_unpack", "seed-8", tar_gz([("Vellano", "dir", None), ("Vellano/a", "link", "b"),
                                       ("Vellano/b", "link", "a")]))
put("update_unpack", "seed-9", tar_gz([("Vellano", "dir", None), ("Vellano/c", "link", "s/s/bin/up/bin"),
                                       ("Vellano/s", "link", "."), ("Vellano/bin", "dir", None),
                                       ("Vellano/bin/up", "link", ".."), ("Vellano/bin/vellano", "file", b"#!/bin/sh\n")]))
