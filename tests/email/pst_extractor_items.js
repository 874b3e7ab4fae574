#!/usr/bin/env node
// Reads a PST file with the npm package pst-extractor, a reader that takes
// each table's header where the files Outlook writes have it, and prints
// one line per folder and per item, tab-separated:
//
//   folder <TAB> path
//   item <TAB> path <TAB> message class <TAB> subject <TAB> details
//
// path is the folder's path below the root ("/"-joined display names).
// details are space-separated key=value fields, each only when the item has
// the value:
//   sender=N|A|T   a mail's (IPM.Note) sender: name, e-mail address and
//                  address type, each percent-encoded as
//                  encodeURIComponent does
//   representing=N|A|T  the same of its sent-representing party
//   percent=N      PidLidPercentComplete of a task, as the double reads
//   rtf=N:SHA256   the RTF body: the byte count and digest of what
//                  @kenjiuno/decompressrtf decompresses from
//                  PidTagRtfCompressed
//   attachment=S   each attachment's PidTagAttachLongFilename, percent-
//                  encoded as encodeURIComponent does, in sorted order
// Lines are sorted. A folder or item that cannot be opened prints
// "error <TAB> path <TAB> what" and the exit status is 1.
//
//   node pst_extractor_items.js FILE.pst
//
// The packages are found through NODE_PATH.
'use strict';
const crypto = require('crypto');
const { PSTFile } = require('pst-extractor');
const { decompressRTF } = require('@kenjiuno/decompressrtf');

const lines = [];
let failed = false;

function fail(path, what) {
    lines.push(['error', path, String(what).split('\n')[0]].join('\t'));
    failed = true;
}

// The stored PidTagRtfCompressed: in the table, or in a subnode.
function rtfCompressed(message) {
    const items = message.pstTableItems;
    const item = items && items.get(0x1009);
    if (!item) return null;
    if (item.data.length > 0) return item.data;
    const sub = message.localDescriptorItems && message.localDescriptorItems.get(item.entryValueReference);
    return sub ? sub.getData() : null;
}

function party(name, address, type) { return [name, address, type].map((v) => encodeURIComponent(v || '')).join('|'); }

function details(message) {
    const out = [];
    if (message.messageClass.startsWith('IPM.Note')) {
        out.push('sender=' + party(message.senderName, message.senderEmailAddress, message.senderAddrtype));
        out.push(
            'representing=' +
            party(
                message.sentRepresentingName, message.sentRepresentingEmailAddress,
                message.sentRepresentingAddressType));
    }
    if (message.messageClass.startsWith('IPM.Task')) {
        const percent = message.percentComplete;
        if (percent !== undefined && percent !== null) out.push('percent=' + percent);
    }
    const rtf = rtfCompressed(message);
    if (rtf) {
        const text = Buffer.from(decompressRTF(Array.from(rtf)));
        out.push('rtf=' + text.length + ':' + crypto.createHash('sha256').update(text).digest('hex'));
    }
    const names = [];
    for (let i = 0; i < message.numberOfAttachments; ++i)
        names.push('attachment=' + encodeURIComponent(message.getAttachment(i).longFilename || ''));
    return out.concat(names.sort()).join(' ');
}

function walk(folder, path, depth) {
    if (depth > 64) return fail(path, 'folders nested too deep');
    lines.push(['folder', path].join('\t'));
    if (folder.contentCount > 0) {
        for (;;) {
            let message;
            try {
                message = folder.getNextChild();
            } catch (e) {
                fail(path, e.message);
                break;
            }
            if (!message) break;
            try {
                lines.push(['item', path, message.messageClass, message.subject, details(message)].join('\t'));
            } catch (e) {
                fail(path + ' ' + message.subject, e.message);
            }
        }
    }
    if (folder.hasSubfolders) {
        let children = [];
        try {
            children = folder.getSubFolders();
        } catch (e) {
            fail(path, e.message);
        }
        for (const child of children) walk(child, path + '/' + child.displayName, depth + 1);
    }
}

try {
    walk(new PSTFile(process.argv[2]).getRootFolder(), '', 0);
} catch (e) {
    fail('', e.message);
}
process.stdout.write(lines.sort().map((l) => l + '\n').join(''));
process.exit(failed ? 1 : 0);
