import type { ReactNode } from 'react';

// A small Markdown reader for previews: headings, paragraphs, lists, quotes, rules, fenced code,
// and inline code, bold, italic and links. It builds React elements (never HTML text), so a file
// cannot put markup or scripts into the page.

export type MarkdownBlock =
  | { kind: 'heading'; level: number; text: string }
  | { kind: 'paragraph'; text: string }
  | { kind: 'list'; ordered: boolean; items: string[] }
  | { kind: 'quote'; text: string }
  | { kind: 'code'; text: string }
  | { kind: 'rule' };

export function parseMarkdown(source: string): MarkdownBlock[] {
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  const blocks: MarkdownBlock[] = [];
  let i = 0;
  const isBreak = (line: string) =>
    /^\s*$/.test(line) || /^(#{1,6})\s/.test(line) || /^```/.test(line) || /^\s*([-*+]|\d+[.)])\s+/.test(line) || /^>/.test(line);
  while (i < lines.length) {
    const line = lines[i];
    if (/^\s*$/.test(line)) {
      i++;
      continue;
    }
    if (/^```/.test(line)) {
      const body: string[] = [];
      i++;
      while (i < lines.length && !/^```/.test(lines[i])) body.push(lines[i++]);
      i++;
      blocks.push({ kind: 'code', text: body.join('\n') });
      continue;
    }
    const heading = /^(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line);
    if (heading) {
      blocks.push({ kind: 'heading', level: heading[1].length, text: heading[2] });
      i++;
      continue;
    }
    if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      blocks.push({ kind: 'rule' });
      i++;
      continue;
    }
    const item = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(line);
    if (item) {
      const ordered = /\d/.test(item[1]);
      const items: string[] = [];
      while (i < lines.length) {
        const m = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(lines[i]);
        if (!m || /\d/.test(m[1]) !== ordered) break;
        items.push(m[2]);
        i++;
      }
      blocks.push({ kind: 'list', ordered, items });
      continue;
    }
    if (/^>/.test(line)) {
      const body: string[] = [];
      while (i < lines.length && /^>/.test(lines[i])) body.push(lines[i++].replace(/^>\s?/, ''));
      blocks.push({ kind: 'quote', text: body.join(' ') });
      continue;
    }
    const body: string[] = [line.trim()];
    i++;
    while (i < lines.length && !isBreak(lines[i])) body.push(lines[i++].trim());
    blocks.push({ kind: 'paragraph', text: body.join(' ') });
  }
  return blocks;
}

const INLINE = /(`[^`]+`)|(\*\*[^*]+\*\*|__[^_]+__)|(\*[^*\s][^*]*\*|_[^_\s][^_]*_)|(!?\[[^\]]*\]\([^)\s]*\))/;

export function renderInline(text: string, onLink?: (url: string) => void): ReactNode[] {
  const out: ReactNode[] = [];
  let rest = text;
  let key = 0;
  while (rest) {
    const m = INLINE.exec(rest);
    if (!m) {
      out.push(rest);
      break;
    }
    if (m.index > 0) out.push(rest.slice(0, m.index));
    const token = m[0];
    if (m[1]) out.push(<code key={key++}>{token.slice(1, -1)}</code>);
    else if (m[2]) out.push(<strong key={key++}>{renderInline(token.slice(2, -2), onLink)}</strong>);
    else if (m[3]) out.push(<em key={key++}>{renderInline(token.slice(1, -1), onLink)}</em>);
    else {
      const link = /^(!?)\[([^\]]*)\]\(([^)\s]*)\)$/.exec(token)!;
      const url = link[3];
      if (link[1] || !/^https?:\/\//i.test(url)) out.push(link[2]);
      else
        out.push(
          <a
            key={key++}
            href={url}
            onClick={(e) => {
              e.preventDefault();
              onLink?.(url);
            }}
          >
            {link[2]}
          </a>,
        );
    }
    rest = rest.slice(m.index + token.length);
  }
  return out;
}

export function Markdown({ source, onLink }: { source: string; onLink?: (url: string) => void }) {
  return (
    <div className="markdown">
      {parseMarkdown(source).map((b, i) => {
        switch (b.kind) {
          case 'heading': {
            const H = `h${Math.min(b.level + 1, 6)}` as 'h2';
            return <H key={i}>{renderInline(b.text, onLink)}</H>;
          }
          case 'paragraph':
            return <p key={i}>{renderInline(b.text, onLink)}</p>;
          case 'quote':
            return <blockquote key={i}>{renderInline(b.text, onLink)}</blockquote>;
          case 'code':
            return (
              <pre key={i} className="mono">
                <code>{b.text}</code>
              </pre>
            );
          case 'rule':
            return <hr key={i} />;
          case 'list': {
            const L = b.ordered ? 'ol' : 'ul';
            return (
              <L key={i}>
                {b.items.map((it, j) => (
                  <li key={j}>{renderInline(it, onLink)}</li>
                ))}
              </L>
            );
          }
        }
      })}
    </div>
  );
}
