"""What a view of an entry must be announced as, worked out here from
Debian's /etc/mime.types and Python's own UTF-8 decoder, not from the
program: the type of the name's last extension (ASCII case ignored, the
file's later line winning, as Apache and Python's mimetypes read it), a
charset for text that is UTF-8 in its first 16 KiB, and for a name without
a known type text/plain or application/octet-stream by the same bytes. Views
that can run scripts (HTML, XHTML, SVG, XML) come sandboxed."""

import codecs

MIME_TYPES = "/etc/mime.types"
SNIFF_BYTES = 16 * 1024
TEXT_TYPES = ("application/json", "application/xml", "application/javascript", "image/svg+xml")
ACTIVE_TYPES = ("text/html", "application/xhtml+xml", "image/svg+xml", "text/xml", "application/xml")


def _table():
    table = {}
    with open(MIME_TYPES, encoding="ascii") as lines:
        for line in lines:
            words = line.split("#", 1)[0].split()
            for extension in words[1:]:
                table[extension.lower()] = words[0]
    return table


_TYPES = _table()


def _utf8_start(data: bytes) -> bool:
    piece = data[:SNIFF_BYTES]
    decoder = codecs.getincrementaldecoder("utf-8")()
    try:
        decoder.decode(piece, final=len(data) <= SNIFF_BYTES)
        return True
    except UnicodeDecodeError:
        return False


def view_type(name: bytes, data: bytes):
    """(Content-Type value, whether Content-Security-Policy: sandbox comes)."""
    last = name.rsplit(b"/", 1)[-1]
    extension = last.rsplit(b".", 1)[1].decode("latin-1").lower() if b"." in last else None
    known = _TYPES.get(extension) if extension else None
    utf8 = _utf8_start(data)
    if known is None:
        value = "text/plain; charset=utf-8" if utf8 and b"\0" not in data[:SNIFF_BYTES] else "application/octet-stream"
    elif utf8 and (known.lower().startswith("text/") or known.lower() in TEXT_TYPES):
        value = known + "; charset=utf-8"
    else:
        value = known
    essence = value.split(";")[0].lower()
    return value, essence in ACTIVE_TYPES or essence.endswith("+xml")
