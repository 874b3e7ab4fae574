#!/usr/bin/env python3
"""Reads the exports of one source PST with the peers users have and says
where they differ from the source:

  export_peers.py SOURCE.pst [pst=NEW.pst] [msg=DIR] [eml=DIR]

The source is read by pffexport -m all (its items, their attachments and
embedded messages, the body pffexport prefers) and by readpst -e (every body
of a mail: plain text, HTML and RTF). A new PST is read by pffexport -m all,
whose log must name no failure, and by readpst; MSG files by msgconvert
(embedded messages, which it hands on as MSG files, by msgconvert again);
EML files by Python's email package with policy=default, which must find no
defect in any header or part.

Each item of the source must be in an export as the source has it: an item
of the same kind and subject, with the same attachment bytes, the same
embedded items (matched the same way), a body that the source has in that
form (text and HTML with line ends and trailing white space made alike, RTF
byte for byte up to its first zero byte) and the same recipients: in a new
PST (pffexport) and in an MSG file (its recipient storages, read with
olefile) the same rows of name, address, address type and recipient type;
in the headers msgconvert writes (To, Cc) and in EML files (To, Cc, Bcc)
every SMTP address of a recipient of that type; and, for a mail, the same
sender and sent-representing names and e-mail addresses in a new PST
(pffexport) and in an MSG file (olefile). Any other exported item
must be of a kind and subject the source has (a deleted copy, which the
peers do not list). A new PST takes every kind, MSG and EML files the mails
only. One line per problem on standard output; exit status 1 when there is
any.
"""
import email
import email.header
import email.policy
import email.utils
import hashlib
import os
import re
import subprocess
import sys
import tempfile

import olefile

KINDS = r'(Message|Contact|Appointment|Task|Note|Meeting|Journal|DistributionList|Activity|Document)'
# Recipient types as pffexport names them, by PR_RECIPIENT_TYPE.
RECIPIENT_TYPES = {1: 'to', 2: 'cc', 3: 'bcc'}
# The header of each recipient type, and the types each reader shows there.
TYPE_HEADERS = {'to': 'to', 'cc': 'cc', 'bcc': 'bcc'}
HEADER_TYPES = {'msgconvert': ('to', 'cc'), 'eml': ('to', 'cc', 'bcc')}
# An SMTP address as mail programs take one (a quoted or spaced text is not).
SMTP_ADDRESS = re.compile(r'^[^@\s<>(),;:\'"\[\]]+@[^@\s<>(),;:\'"\[\]]+$')
# An MSG file (an embedded message, as msgconvert hands it on) among other
# compound files: the stream every MSG file has.
MSG_STREAM = '__properties_version1.0'.encode('utf-16-le')
# The program's reader frames an HTML body as it shows it.
HTML_OPEN, HTML_CLOSE = '<HTML><BODY>', '</BODY></HTML>'


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def norm_text(text):
    text = text.replace('\0', '').replace('\r\n', '\n').replace('\r', '\n')
    return '\n'.join(line.rstrip() for line in text.split('\n')).strip()


def decode_html(data, charset=None):
    if isinstance(data, str):
        return data
    found = re.search(rb'charset=["\']?([A-Za-z0-9_.:-]+)', data[:4096])
    for name in (charset, found.group(1).decode() if found else None, 'utf-8', 'cp1252'):
        if not name:
            continue
        try:
            return data.decode(name)
        except (LookupError, UnicodeDecodeError):
            continue
    return data.decode('latin-1')


def norm_html(text):
    text = text.replace('\0', '').strip()
    if text.startswith(HTML_OPEN) and text.endswith(HTML_CLOSE):
        text = text[len(HTML_OPEN):-len(HTML_CLOSE)]
    return norm_text(text)


def norm_rtf(data):
    return data.split(b'\0')[0]


class Item:
    def __init__(self, kind, subject):
        self.kind = kind
        self.subject = ' '.join(subject.split())
        self.bodies = {'text': set(), 'html': set(), 'rtf': set()}
        self.attachments = []
        self.embedded = []
        # (name, address, address type, type) rows, when the reader gives them.
        self.recipients = None
        # Addresses by recipient type, when the reader gives headers.
        self.addresses = None
        # (sender name, sender address, sent-representing name and address)
        # of a mail, when the reader gives them.
        self.sender = None

    def add_body(self, form, value):
        value = {'text': norm_text, 'html': norm_html, 'rtf': norm_rtf}[form](value)
        if value:
            self.bodies[form].add(value)

    def describe(self):
        forms = ','.join(f for f in sorted(self.bodies) if self.bodies[f])
        return '%s "%s" bodies [%s] %d attachment(s) %d embedded %d recipient(s) sender %s' % (
            self.kind, self.subject, forms, len(self.attachments), len(self.embedded), len(self.recipients or ()),
            self.sender)


# ---- pffexport ---------------------------------------------------------------------

def read_file(path, mode='rb'):
    with open(path, mode) as f:
        return f.read()


def recipient_row(name, address, addrtype, rtype):
    return (name or '', address or '', (addrtype or '').upper(), rtype)


def pff_recipients(path):
    """The rows of pffexport's Recipients.txt (none when it wrote no file)."""
    rows = []
    full = os.path.join(path, 'Recipients.txt')
    if not os.path.isfile(full):
        return rows
    for block in read_file(full).decode('utf-8', 'replace').replace('\r\n', '\n').split('\n\n'):
        fields = {}
        for line in block.splitlines():
            key, sep, value = line.partition(':')
            if sep:
                fields[key.strip()] = value.strip()
        if fields:
            rows.append(recipient_row(fields.get('Display name'), fields.get('Email address'),
                                      fields.get('Address type'), fields.get('Recipient type', '').lower()))
    return sorted(rows)


SENDER_FIELDS = ('Sender name', 'Sender email address', 'Sent representing name', 'Sent representing email address')


def pff_item(path, kind):
    subject = ''
    headers = {}
    for name in ('OutlookHeaders.txt', kind + '.txt'):
        if os.path.isfile(os.path.join(path, name)):
            for line in read_file(os.path.join(path, name)).decode('utf-8', 'replace').splitlines():
                key, sep, value = line.partition(':')
                if sep:
                    headers.setdefault(key.strip(), value.strip())
            subject = headers.get('Subject', '')
            if subject:
                break
    item = Item('mail' if kind == 'Message' else kind.lower(), subject)
    if kind == 'Message':
        item.sender = tuple(headers.get(field, '') for field in SENDER_FIELDS)
    item.recipients = pff_recipients(path)
    for name, form in (('Message.txt', 'text'), ('Message.html', 'html'), ('Message.rtf', 'rtf')):
        if os.path.isfile(os.path.join(path, name)):
            data = read_file(os.path.join(path, name))
            item.add_body(form, data if form == 'rtf' else decode_html(data, 'utf-8') if form == 'text'
                          else decode_html(data))
    attachments = os.path.join(path, 'Attachments')
    if os.path.isdir(attachments):
        for name in sorted(os.listdir(attachments)):
            full = os.path.join(attachments, name)
            if os.path.isfile(full):
                item.attachments.append(digest(read_file(full)))
                continue
            for inner in sorted(os.listdir(full)):
                m = re.match(KINDS + r'\d{5}$', inner)
                if m and os.path.isdir(os.path.join(full, inner)):
                    item.embedded.append(pff_item(os.path.join(full, inner), m.group(1)))
                elif os.path.isfile(os.path.join(full, inner)):
                    item.attachments.append(digest(read_file(os.path.join(full, inner))))
    item.attachments.sort()
    return item


def pffexport(pst, scratch, problems, label):
    target = os.path.join(scratch, label)
    log = target + '.log'
    run = subprocess.run(['pffexport', '-q', '-m', 'all', '-l', log, '-t', target, pst],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if run.returncode != 0:
        problems.append('%s: pffexport exit status %d' % (label, run.returncode))
    if os.path.isfile(log) and label != 'source':  # the samples' own search folders have no type
        for line in read_file(log).decode('utf-8', 'replace').splitlines():
            if 'unable' in line.lower():
                problems.append('%s: pffexport: %s' % (label, line.strip()))
    items = []
    for dirpath, dirnames, filenames in os.walk(target + '.export'):
        m = re.match(KINDS + r'\d{5}$', os.path.basename(dirpath))
        if not m or os.path.basename(os.path.dirname(os.path.dirname(dirpath))) == 'Attachments':
            continue
        items.append(pff_item(dirpath, m.group(1)))
    return items


# ---- messages: readpst, msgconvert, our EML files ------------------------------------

def message_item(msg, style, problems, where, scratch):
    """An item of a parsed message. style: 'readpst', 'msgconvert' or 'eml'
    (how each writer lays out its RTF body and embedded messages)."""
    item = Item('mail', unmangle(str(msg['subject'] or '')))
    if style in HEADER_TYPES:
        # Our EML files' address lists are parsed; msgconvert writes a name
        # with an '@' unquoted, which no parser reads back, so its header
        # text only has to hold each address.
        item.addresses = {}
        for rtype in HEADER_TYPES[style]:
            if style == 'eml':
                values = [str(v) for v in msg.get_all(TYPE_HEADERS[rtype], [])]
                item.addresses[rtype] = {a.lower() for _, a in email.utils.getaddresses(values) if a}
            else:
                item.addresses[rtype] = ' '.join(str(v) for k, v in msg.raw_items()
                                                 if k.lower() == TYPE_HEADERS[rtype]).lower()
    if style == 'eml':
        for name, value in msg.items():
            for defect in getattr(value, 'defects', ()):
                problems.append('%s: header %s: %s' % (where, name, defect))
        for defect in msg.defects:
            problems.append('%s: %s' % (where, defect))
    leaves = []

    def visit(part):
        if part.get_content_type() != 'message/rfc822' and part.is_multipart():
            for inner in part.iter_parts():
                visit(inner)
        else:
            leaves.append(part)
    visit(msg)
    for index, part in enumerate(leaves):
        ctype = part.get_content_type()
        name = part.get_filename()
        disposition = part.get_content_disposition()
        if style == 'eml':
            for defect in part.defects:
                problems.append('%s: part %d: %s' % (where, index, defect))
            if part.get_content_maintype() == 'text' and part.get_param('charset') is None:
                problems.append('%s: part %d: %s without a charset' % (where, index, ctype))
        if ctype == 'message/rfc822':
            item.embedded.append(message_item(part.get_payload(0), style, problems, where + '/embedded', scratch))
            continue
        payload = part.get_payload(decode=True) or b''
        if ctype == 'application/rtf' and (
                (style == 'readpst' and name == 'rtf-body.rtf') or (style == 'msgconvert' and not name) or
                (style == 'eml' and index == 1)):
            item.add_body('rtf', payload)
        elif ctype in ('text/plain', 'text/html') and disposition != 'attachment' and not name:
            item.add_body('text' if ctype == 'text/plain' else 'html', part.get_content())
        elif style == 'eml' and name and name.endswith('.eml'):
            inner = email.message_from_bytes(payload, policy=email.policy.default)
            item.embedded.append(message_item(inner, style, problems, where + '/' + name, scratch))
        elif style == 'msgconvert' and payload.startswith(b'\xd0\xcf\x11\xe0') and MSG_STREAM in payload:
            item.embedded.append(msgconvert_bytes(payload, scratch, problems, where + '/embedded'))
        else:
            item.attachments.append(digest(payload))
    item.attachments.sort()
    return item


def unmangle(text):
    """A header text of raw 8-bit bytes (msgconvert writes Latin-1 when an
    MSG file has no transport headers) as those bytes read."""
    if not any('\udc80' <= c <= '\udcff' for c in text):
        return text
    raw = text.encode('utf-8', 'surrogateescape')
    try:
        return raw.decode('utf-8')
    except UnicodeDecodeError:
        return raw.decode('latin-1')


def parse_file(path, style, problems, scratch):
    data = read_file(path)
    msg = email.message_from_bytes(data, policy=email.policy.default)
    item = message_item(msg, style, problems, path, scratch)
    raw = email.message_from_bytes(data, policy=email.policy.compat32).get('Subject')
    if style == 'msgconvert' and isinstance(raw, email.header.Header):
        # A raw 8-bit subject, as its bytes read.
        octets = b''.join(p if isinstance(p, bytes) else p.encode() for p, _ in email.header.decode_header(raw))
        item.subject = ' '.join(unmangle(octets.decode('utf-8', 'surrogateescape')).split())
    return item


def readpst(pst, scratch, problems, label):
    target = os.path.join(scratch, label)
    os.makedirs(target)
    run = subprocess.run(['readpst', '-j', '0', '-q', '-e', '-o', target, pst], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if run.returncode != 0:
        problems.append('%s: readpst exit status %d' % (label, run.returncode))
    items = []
    for dirpath, dirnames, filenames in os.walk(target):
        for name in sorted(filenames):
            if name.endswith('.eml'):
                items.append(parse_file(os.path.join(dirpath, name), 'readpst', [], scratch))
    return items


def msg_sender(path):
    """The sender fields of an MSG file (as pffexport's SENDER_FIELDS), read with olefile."""
    with olefile.OleFileIO(path) as ole:
        def text(tag):
            name = '__substg1.0_%s001F' % tag
            return ole.openstream(name).read().decode('utf-16-le').rstrip('\0').strip() if ole.exists(name) else ''
        return tuple(text(tag) for tag in ('0C1A', '0C1F', '0042', '0065'))


def msg_recipients(path, problems):
    """The rows of an MSG file's recipient storages, read with olefile."""
    rows = []
    try:
        ole = olefile.OleFileIO(path)
    except OSError as e:
        problems.append('%s: olefile: %s' % (path, e))
        return rows
    with ole:
        storages = sorted({entry[0] for entry in ole.listdir(streams=True, storages=True)
                           if entry[0].startswith('__recip_version1.0_#')})
        for storage in storages:
            def text(tag):
                name = '%s/__substg1.0_%s001F' % (storage, tag)
                return ole.openstream(name).read().decode('utf-16-le') if ole.exists(name) else ''
            rtype = None
            props = '%s/__properties_version1.0' % storage
            if ole.exists(props):
                data = ole.openstream(props).read()
                for at in range(8, len(data) - 15, 16):
                    if int.from_bytes(data[at:at + 4], 'little') == 0x0C150003:
                        rtype = int.from_bytes(data[at + 8:at + 12], 'little')
            if rtype not in RECIPIENT_TYPES:
                problems.append('%s: %s has no recipient type' % (path, storage))
            rows.append(recipient_row(text('3001'), text('3003'), text('3002'), RECIPIENT_TYPES.get(rtype, '?')))
    return sorted(rows)


def msgconvert_bytes(data, scratch, problems, where):
    work = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(work, 'embedded.msg')
    with open(path, 'wb') as f:
        f.write(data)
    return msgconvert_files([path], problems, scratch)[0]


def msgconvert_files(paths, problems, scratch):
    items = []
    for at in range(0, len(paths), 64):
        chunk = paths[at:at + 64]
        work = tempfile.mkdtemp(dir=scratch)
        run = subprocess.run(['msgconvert'] + [os.path.abspath(p) for p in chunk], cwd=work,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode != 0:
            problems.append('msgconvert exit status %d: %s' % (run.returncode, run.stdout.decode(errors='replace')))
        for path in chunk:
            out = os.path.join(work, re.sub(r'\.msg$', '', os.path.basename(path), flags=re.I) + '.eml')
            if not os.path.isfile(out):
                problems.append('%s: msgconvert wrote nothing' % path)
                items.append(Item('mail', ''))
                continue
            items.append(parse_file(out, 'msgconvert', problems, scratch))
    return items


def files_below(root, extension):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        found += [os.path.join(dirpath, n) for n in sorted(filenames) if n.endswith(extension)]
    return found


# ---- comparison -------------------------------------------------------------------------

def body_known(form, value, known):
    return value in known


def smtp_addresses(item, rtype):
    """The SMTP addresses of an item's recipients of one type."""
    return {address.lower() for _, address, addrtype, t in item.recipients or ()
            if t == rtype and addrtype == 'SMTP' and SMTP_ADDRESS.match(address)}


def recipients_match(got, want):
    if got.recipients is not None and want.recipients is not None and got.recipients != want.recipients:
        return False
    if got.addresses is not None:
        for rtype, addresses in got.addresses.items():
            if not all(a in addresses for a in smtp_addresses(want, rtype)):
                return False
    return True


def matches(got, want, extra):
    """Whether an exported item matches a source item; extra: more source
    bodies by subject (readpst's)."""
    if got.subject != want.subject or got.kind != want.kind or got.attachments != want.attachments:
        return False
    if not recipients_match(got, want):
        return False
    if got.sender is not None and want.sender is not None and got.sender != want.sender:
        return False
    more = extra.get(want.subject, {})
    known = {form: want.bodies[form] | more.get(form, set()) for form in want.bodies}
    for form, values in got.bodies.items():
        for value in values:
            # A form no peer gives for the source cannot be compared.
            if known[form] and not body_known(form, value, known[form]):
                return False
    if any(known.values()) and not any(got.bodies.values()):
        return False
    if len(got.embedded) != len(want.embedded):
        return False
    left = list(want.embedded)
    for inner in got.embedded:
        hit = next((w for w in left if matches(inner, w, extra)), None)
        if hit is None:
            return False
        left.remove(hit)
    return True


def compare(label, exported, source, extra, problems):
    # Every item of the source is in the export as the source has it. An
    # exported item may also be a deleted copy of a source item, which the
    # peers do not list: it only has to be of an item the source has.
    for want in source:
        if not any(matches(got, want, extra) for got in exported):
            problems.append('%s: not exported as the source has it: %s' % (label, want.describe()))
    for got in exported:
        if not any(got.subject == want.subject and got.kind == want.kind for want in source):
            problems.append('%s: no source item like %s' % (label, got.describe()))


def main():
    source_pst = sys.argv[1]
    outputs = dict(arg.split('=', 1) for arg in sys.argv[2:])
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        source = pffexport(source_pst, scratch, problems, 'source')
        extra = {}
        for item in readpst(source_pst, scratch, problems, 'source-readpst'):
            bodies = extra.setdefault(item.subject, {})
            for form, values in item.bodies.items():
                bodies.setdefault(form, set()).update(values)
            # Embedded messages' bodies count for their subjects too.
            for inner in item.embedded:
                inner_bodies = extra.setdefault(inner.subject, {})
                for form, values in inner.bodies.items():
                    inner_bodies.setdefault(form, set()).update(values)
        mails = [item for item in source if item.kind == 'mail']
        if 'pst' in outputs:
            compare('pst', pffexport(outputs['pst'], scratch, problems, 'pst'), source, extra, problems)
            readpst(outputs['pst'], scratch, problems, 'pst-readpst')
        if 'msg' in outputs:
            files = files_below(outputs['msg'], '.msg')
            converted = msgconvert_files(files, problems, scratch)
            for path, item in zip(files, converted):
                item.recipients = msg_recipients(path, problems)
                item.sender = msg_sender(path)
            compare('msg', converted, mails, extra, problems)
        if 'eml' in outputs:
            compare('eml', [parse_file(p, 'eml', problems, scratch) for p in files_below(outputs['eml'], '.eml')],
                    mails, extra, problems)
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
