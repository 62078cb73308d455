import { describe, expect, it } from 'vitest';
import { AttachmentTooLarge, chipLabel, isDeepSeek, mediaTypeFor, pasteMediaType, toOutgoing, MAX_PASTE_BYTES } from './attachments';

describe('attachment types', () => {
  it.each([
    ['photo.JPG', 'image/jpeg'],
    ['notes.md', 'text/plain'],
    ['page.html', 'text/html'],
    ['feed.xml', 'text/xml'],
    ['main.rs', 'text/plain'],
    ['report.pdf', null],
    ['archive.tar.gz', null],
    ['Makefile', null],
  ])('%s picked from disk → %s', (name, type) => {
    expect(mediaTypeFor(name)).toBe(type);
  });

  it('a pasted image counts by its type even without an extension', () => {
    expect(pasteMediaType('image', 'image/png')).toBe('image/png');
    expect(pasteMediaType('clip', 'image/bmp')).toBeNull();
    expect(pasteMediaType('a.csv', '')).toBe('text/plain');
  });

  it.each([
    ['a.png', 'image/png', 'PNG'],
    ['a.photo', 'image/jpeg', 'PHOTO'],
    ['a.longext', 'image/jpeg', 'IMG'],
    ['README', 'text/plain', 'TXT'],
    ['blob', 'application/octet-stream', 'FILE'],
  ])('chip label of %s', (name, type, label) => {
    expect(chipLabel(name, type)).toBe(label);
  });

  it('warns only for DeepSeek\'s public API', () => {
    expect(isDeepSeek('https://api.deepseek.com/anthropic')).toBe(true);
    expect(isDeepSeek('https://api.deepseek.com.evil.example')).toBe(false);
    expect(isDeepSeek('not a url')).toBe(false);
  });
});

describe('outgoing attachments', () => {
  it('sends picked files as paths and pasted ones as Base64 bytes', async () => {
    const out = await toOutgoing([
      { id: '1', name: 'big.png', mediaType: 'image/png', path: '/tmp/big.png' },
      { id: '2', name: 'a.txt', mediaType: 'text/plain', file: new Blob(['héllo']) },
    ]);
    expect(out).toEqual([
      { source: 'path', path: '/tmp/big.png' },
      { source: 'bytes', name: 'a.txt', media_type: 'text/plain', base64: Buffer.from('héllo').toString('base64') },
    ]);
  });

  it('refuses a pasted file over 5 MiB before reading any, but not a picked one', async () => {
    const big = new Blob([new Uint8Array(MAX_PASTE_BYTES + 1)]);
    await expect(toOutgoing([{ id: '1', name: 'shot.png', mediaType: 'image/png', file: big }])).rejects.toBeInstanceOf(AttachmentTooLarge);
    await expect(toOutgoing([{ id: '1', name: 'shot.png', mediaType: 'image/png', file: new Blob([new Uint8Array(MAX_PASTE_BYTES)]) }])).resolves.toHaveLength(1);
    await expect(toOutgoing([{ id: '1', name: 'video.png', mediaType: 'image/png', path: '/tmp/6mb.png' }])).resolves.toEqual([{ source: 'path', path: '/tmp/6mb.png' }]);
  });
});
