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
embedded items (matched the same way), and a body that the source has in
that form (text and HTML with line ends and trailing white space made
alike; an RTF body may miss up to three bytes before its closing braces, as
the program's reader leaves them out). Any other exported item must be of a
kind and subject the source has (a deleted copy, which the peers do not
list). A new PST takes every kind, MSG and EML files the mails only. One
line per problem on standard output; exit status 1 when there is any.
"""
import email
import email.header
import email.policy
import hashlib
import os
import re
import subprocess
import sys
import tempfile

KINDS = r'(Message|Contact|Appointment|Task|Note|Meeting|Journal|DistributionList|Activity|Document)'
RTF_FRAME_TAIL = b'}\r\n\t \0'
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
    return data.split(b'\0')[0].rstrip(RTF_FRAME_TAIL)


class Item:
    def __init__(self, kind, subject):
        self.kind = kind
        self.subject = ' '.join(subject.split())
        self.bodies = {'text': set(), 'html': set(), 'rtf': set()}
        self.attachments = []
        self.embedded = []

    def add_body(self, form, value):
        value = {'text': norm_text, 'html': norm_html, 'rtf': norm_rtf}[form](value)
        if value:
            self.bodies[form].add(value)

    def describe(self):
        forms = ','.join(f for f in sorted(self.bodies) if self.bodies[f])
        return '%s "%s" bodies [%s] %d attachment(s) %d embedded' % (
            self.kind, self.subject, forms, len(self.attachments), len(self.embedded))


# ---- pffexport ---------------------------------------------------------------------

def read_file(path, mode='rb'):
    with open(path, mode) as f:
        return f.read()


def pff_item(path, kind):
    subject = ''
    for name in ('OutlookHeaders.txt', kind + '.txt'):
        if os.path.isfile(os.path.join(path, name)):
            for line in read_file(os.path.join(path, name)).decode('utf-8', 'replace').splitlines():
                key, sep, value = line.partition(':')
                if sep and key.strip() == 'Subject':
                    subject = value.strip()
                    break
            if subject:
                break
    item = Item('mail' if kind == 'Message' else kind.lower(), subject)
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
    for candidate in known:
        if form == 'rtf':
            if candidate.startswith(value) and len(candidate) - len(value) <= 3:
                return True
        elif candidate == value:
            return True
    return False


def matches(got, want, extra):
    """Whether an exported item matches a source item; extra: more source
    bodies by subject (readpst's)."""
    if got.subject != want.subject or got.kind != want.kind or got.attachments != want.attachments:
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
            compare('msg', msgconvert_files(files_below(outputs['msg'], '.msg'), problems, scratch), mails, extra,
                    problems)
        if 'eml' in outputs:
            compare('eml', [parse_file(p, 'eml', problems, scratch) for p in files_below(outputs['eml'], '.eml')],
                    mails, extra, problems)
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
