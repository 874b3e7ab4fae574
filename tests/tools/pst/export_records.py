#!/usr/bin/env python3
"""Prints one line per mail of an export, in a form that does not depend on
the output format, so that the exports of one source can be compared:

  folder <TAB> subject <TAB> time <TAB> sender <TAB> body digest <TAB> attachments

folder is the mail's own folder name (not its path), time the delivery time
(else the submit time) as YYYY-mm-dd HH:MM:SS UTC, sender the name the mail
was sent under (sent-representing; runs of white space as one space),
body digest the SHA-256 of the plain-text body with line ends made LF and
trailing white space removed from every line and from the end, attachments
the sorted "name=sha256" of every attachment (bytes of the name other than
letters, digits, dot, dash and space as '_'). Lines are sorted.

  export_records.py pffexport DIR   (a pffexport -m all export directory)
  export_records.py eml DIR         (EML files below DIR)
  export_records.py msg DIR         (MSG files below DIR)

Two more modes print the sorted SHA-256 of every attachment: of a pffexport
export directory (pffexport-attachments DIR), and of the EML files below DIR
as munpack unpacks them (munpack DIR).

With --raw-names first, attachment names are printed as stored (characters
outside printable ASCII as Python escapes them, \x01) rather than mangled.
The mode recipients KIND DIR prints one line per mail of a pffexport, eml
or msg export: subject <TAB> the display names of its recipients, in order,
joined with "; " (EML: of its To, Cc and Bcc headers).
"""
import email
import email.policy
import email.utils
import hashlib
import os
import re
import sys
from datetime import datetime, timezone


def digest(data):
    return hashlib.sha256(data).hexdigest()


def body_digest(text):
    text = text.replace('\r\n', '\n').replace('\r', '\n')
    lines = [line.rstrip() for line in text.split('\n')]
    return digest('\n'.join(lines).rstrip().encode('utf-8'))


RAW_NAMES = False


def shown_name(name):
    if RAW_NAMES:
        return name.encode('unicode_escape').decode('ascii')
    return re.sub(r'[^A-Za-z0-9. -]', '_', name)


def line(folder, subject, when, sender, body, attachments):
    # A sender text of "name[address]" (what the export writes where the
    # source holds no name) stands for its name.
    sender = ' '.join(re.sub(r'\s*\[[^\]]*\]$', '', sender).split())
    # pffexport writes attachment names with every byte outside letters,
    # digits, dot, dash and space as '_': all names are compared that way.
    atts = ','.join(sorted('%s=%s' % (shown_name(name), digest(data))
                           for name, data in attachments))
    return '\t'.join([folder, subject, when, sender, body, atts])


def pff_time(text):
    # "Sep 06, 2001 22:23:34.000000000 UTC"
    m = re.match(r'(\w{3} \d{2}, \d{4} \d{2}:\d{2}:\d{2})', text)
    if not m:
        return ''
    return datetime.strptime(m.group(1), '%b %d, %Y %H:%M:%S').strftime('%Y-%m-%d %H:%M:%S')


def from_pffexport(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        if 'OutlookHeaders.txt' not in filenames or not re.match(r'Message\d+$', os.path.basename(dirpath)):
            continue
        headers = {}
        with open(os.path.join(dirpath, 'OutlookHeaders.txt'), encoding='utf-8', errors='replace') as f:
            for raw in f:
                key, sep, value = raw.partition(':')
                if sep and key.strip() not in headers:
                    headers[key.strip()] = value.strip()
        body = ''
        if 'Message.txt' in filenames:
            with open(os.path.join(dirpath, 'Message.txt'), encoding='utf-8', errors='replace') as f:
                body = f.read()
        attachments = []
        adir = os.path.join(dirpath, 'Attachments')
        if os.path.isdir(adir):
            for name in os.listdir(adir):
                path = os.path.join(adir, name)
                if os.path.isfile(path):
                    with open(path, 'rb') as f:
                        attachments.append((re.sub(r'^\d+_', '', name), f.read()))
        when = pff_time(headers.get('Delivery time', '')) or pff_time(headers.get('Client submit time', ''))
        folder = os.path.basename(os.path.dirname(dirpath))
        # The export writes the sent-representing name as the sender.
        sender = headers.get('Sent representing name', headers.get('Sender name', ''))
        out.append(line(folder, headers.get('Subject', ''), when, sender,
                        body_digest(body), attachments))
    return out


def from_eml(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            if not name.endswith('.eml'):
                continue
            with open(os.path.join(dirpath, name), 'rb') as f:
                data = f.read()
            msg = email.message_from_bytes(data, policy=email.policy.default)
            when = ''
            if msg['Date']:
                when = email.utils.parsedate_to_datetime(str(msg['Date'])).astimezone(timezone.utc)
                when = when.strftime('%Y-%m-%d %H:%M:%S')
            # The export writes the sender as "name" <address>, or as an
            # empty group of the name when no address is known: the name is
            # what the other exports give.
            sender = ""
            header = msg['From']
            if header is not None and header.addresses:
                sender = header.addresses[0].display_name or header.addresses[0].addr_spec
            elif header is not None and header.groups:
                sender = header.groups[0].display_name or ""
            plain = msg.get_body(preferencelist=('plain',))
            body = plain.get_content() if plain is not None else ''
            attachments = [(part.get_filename() or '', part.get_payload(decode=True) or b'')
                           for part in msg.iter_attachments()]
            out.append(line(os.path.basename(dirpath), str(msg['Subject'] or ''), when, sender,
                            body_digest(body), attachments))
    return out


def from_msg(root):
    import olefile
    from datetime import timedelta

    def text(ole, path):
        if not ole.exists(path):
            return ''
        return ole.openstream(path).read().decode('utf-16-le').rstrip('\0')

    def filetime(ole, tag_id):
        # Fixed-size properties sit in the 32-byte-headed property stream.
        data = ole.openstream('__properties_version1.0').read()
        for at in range(32, len(data) - 15, 16):
            tag = int.from_bytes(data[at:at + 4], 'little')
            if tag == (tag_id << 16) | 0x0040:
                ticks = int.from_bytes(data[at + 8:at + 16], 'little')
                when = datetime(1601, 1, 1) + timedelta(microseconds=ticks // 10)
                return when.strftime('%Y-%m-%d %H:%M:%S')
        return ''

    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            if not name.endswith('.msg'):
                continue
            ole = olefile.OleFileIO(os.path.join(dirpath, name))
            attachments = []
            for entry in ole.listdir(streams=False, storages=True):
                if len(entry) == 1 and entry[0].startswith('__attach_version1.0_#'):
                    base = entry[0] + '/'
                    data = b''
                    if ole.exists(base + '__substg1.0_37010102'):
                        data = ole.openstream(base + '__substg1.0_37010102').read()
                    attachments.append((text(ole, base + '__substg1.0_3707001F'), data))
            when = filetime(ole, 0x0E06) or filetime(ole, 0x0039)
            sender = text(ole, '__substg1.0_0042001F')
            out.append(line(os.path.basename(dirpath), text(ole, '__substg1.0_0037001F'), when, sender,
                            body_digest(text(ole, '__substg1.0_1000001F')), attachments))
            ole.close()
    return out


def attachments_of_pffexport(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        if os.path.basename(dirpath) == 'Attachments':
            for name in filenames:
                with open(os.path.join(dirpath, name), 'rb') as f:
                    out.append(digest(f.read()))
    return out


def attachments_by_munpack(root):
    # munpack unpacks each message's non-text parts into an empty folder of
    # its own (its .desc files hold text parts' descriptions).
    import subprocess
    import tempfile
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames:
            if not name.endswith('.eml'):
                continue
            with tempfile.TemporaryDirectory() as scratch:
                subprocess.run(['munpack', '-q', '-C', scratch, os.path.abspath(os.path.join(dirpath, name))],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
                for unpacked in os.listdir(scratch):
                    if not unpacked.endswith('.desc'):
                        with open(os.path.join(scratch, unpacked), 'rb') as f:
                            out.append(digest(f.read()))
    return out


def recipients_of(kind, root):
    out = []
    if kind == 'pffexport':
        for dirpath, dirnames, filenames in os.walk(root):
            if 'OutlookHeaders.txt' not in filenames or not re.match(r'Message\d+$', os.path.basename(dirpath)):
                continue
            subject = ''
            with open(os.path.join(dirpath, 'OutlookHeaders.txt'), encoding='utf-8', errors='replace') as f:
                for raw in f:
                    key, sep, value = raw.partition(':')
                    if sep and key.strip() == 'Subject':
                        subject = value.strip()
                        break
            names = []
            if 'Recipients.txt' in filenames:
                with open(os.path.join(dirpath, 'Recipients.txt'), encoding='utf-8', errors='replace') as f:
                    for raw in f:
                        key, sep, value = raw.partition(':')
                        if sep and key.strip() == 'Display name':
                            names.append(value.strip())
            out.append('%s\t%s' % (subject, '; '.join(names)))
    elif kind == 'eml':
        for dirpath, dirnames, filenames in os.walk(root):
            for name in filenames:
                if name.endswith('.eml'):
                    with open(os.path.join(dirpath, name), 'rb') as f:
                        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
                    names = []
                    # A recipient without an address is written as an empty
                    # group of its name.
                    for header in ('To', 'Cc', 'Bcc'):
                        for group in (msg[header].groups if msg[header] is not None else ()):
                            if group.display_name is not None and not group.addresses:
                                names.append(group.display_name)
                            names += [a.display_name or a.addr_spec for a in group.addresses]
                    out.append('%s\t%s' % (str(msg['Subject'] or ''), '; '.join(names)))
    else:
        import olefile
        for dirpath, dirnames, filenames in os.walk(root):
            for name in filenames:
                if not name.endswith('.msg'):
                    continue
                ole = olefile.OleFileIO(os.path.join(dirpath, name))
                def text(path):
                    return ole.openstream(path).read().decode('utf-16-le').rstrip('\0') if ole.exists(path) else ''
                storages = sorted(e[0] for e in ole.listdir(streams=False, storages=True)
                                  if len(e) == 1 and e[0].startswith('__recip_version1.0_#'))
                names = [text(s + '/__substg1.0_3001001F') for s in storages]
                out.append('%s\t%s' % (text('__substg1.0_0037001F'), '; '.join(names)))
                ole.close()
    return out


def main():
    global RAW_NAMES
    args = sys.argv[1:]
    if args[0] == '--raw-names':
        RAW_NAMES = True
        args = args[1:]
    if args[0] == 'recipients':
        records = recipients_of(args[1], args[2])
    else:
        kind, root = args[0], args[1]
        records = {'pffexport': from_pffexport, 'eml': from_eml, 'msg': from_msg,
                   'pffexport-attachments': attachments_of_pffexport, 'munpack': attachments_by_munpack}[kind](root)
    for record in sorted(records):
        print(record)


if __name__ == '__main__':
    main()
