// Composer attachments: the accepted types, the paste size limit and the form the send command takes.
export const MAX_PASTE_BYTES = 5 * 1024 * 1024;

const TEXT = ['txt', 'md', 'csv', 'js', 'ts', 'tsx', 'jsx', 'rs', 'py', 'go', 'java', 'c', 'cpp', 'h', 'json', 'yaml', 'yml', 'toml'];
export const MEDIA_TYPES: Record<string, string> = {
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  gif: 'image/gif',
  webp: 'image/webp',
  ...Object.fromEntries(TEXT.map((e) => [e, 'text/plain'])),
  html: 'text/html',
  xml: 'text/xml',
};
const IMAGE_TYPES = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp']);

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

/** The media type of a picked file, or null when its extension is not accepted. */
export function mediaTypeFor(name: string): string | null {
  return MEDIA_TYPES[extensionOf(name)] ?? null;
}

/** A pasted file is accepted by its extension or, for images, by its type. */
export function pasteMediaType(name: string, type: string): string | null {
  return mediaTypeFor(name) ?? (IMAGE_TYPES.has(type) ? type : null);
}

export interface ComposerAttachment {
  id: string;
  name: string;
  mediaType: string;
  path?: string;
  file?: Blob;
}

export type OutgoingAttachment = { source: 'path'; path: string } | { source: 'bytes'; name: string; media_type: string; base64: string };

export class AttachmentTooLarge extends Error {
  constructor(readonly fileName: string) {
    super(fileName);
  }
}

async function base64Of(blob: Blob): Promise<string> {
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** What "send_ai_message" takes: picked files as paths, pasted ones as bytes (at most 5 MiB each). */
export async function toOutgoing(attachments: ComposerAttachment[]): Promise<OutgoingAttachment[]> {
  for (const a of attachments) if (!a.path && a.file && a.file.size > MAX_PASTE_BYTES) throw new AttachmentTooLarge(a.name);
  const out: OutgoingAttachment[] = [];
  for (const a of attachments) {
    if (a.path) out.push({ source: 'path', path: a.path });
    else if (a.file) out.push({ source: 'bytes', name: a.name, media_type: a.mediaType, base64: await base64Of(a.file) });
  }
  return out;
}

/** The label of a file chip: the extension in capitals when it has 1 to 5 characters, else by kind. */
export function chipLabel(name: string, mediaType: string): string {
  const ext = extensionOf(name);
  if (ext.length >= 1 && ext.length <= 5) return ext.toUpperCase();
  if (mediaType.startsWith('image/')) return 'IMG';
  if (mediaType.startsWith('text/')) return 'TXT';
  return 'FILE';
}

/** DeepSeek's public API may not read image or document attachments. */
export function isDeepSeek(baseUrl: string | null | undefined): boolean {
  if (!baseUrl) return false;
  try {
    return new URL(baseUrl).hostname === 'api.deepseek.com';
  } catch {
    return false;
  }
}
