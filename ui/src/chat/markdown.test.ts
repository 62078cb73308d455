import { describe, expect, it } from 'vitest';
import { externalHref, renderMarkdown } from './markdown';

describe('answer Markdown', () => {
  it.each([
    ['a script tag stays text', 'Hi <script>alert(1)</script>', /&lt;script&gt;/, /<script/],
    ['an inline event handler stays text', '<img src=x onerror=alert(1)>', /&lt;img/, /<img/],
    ['an image shows only its alternative text', '![the chart](http://evil.example/x.png)', /the chart/, /<img|evil\.example/],
    ['a javascript link loses its target', '[click](javascript:alert(1))', /click/, /javascript:/],
    ['a raw HTML block is escaped', '<div onclick="x()">box</div>', /&lt;div/, /<div/],
  ])('%s', (_name, input, present, absent) => {
    const html = renderMarkdown(input);
    expect(html).toMatch(present);
    expect(html).not.toMatch(absent);
  });

  it('renders lists, code, emphasis, tables and web links', () => {
    const html = renderMarkdown('**bold** and `code`\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n[site](https://example.com)');
    expect(html).toContain('<strong>bold</strong>');
    expect(html).toContain('<code>code</code>');
    expect(html).toMatch(/<ul>\s*<li>one<\/li>/);
    expect(html).toContain('<table>');
    expect(html).toContain('href="https://example.com"');
  });

  it('only web and mail links leave for the system browser', () => {
    expect(externalHref('https://example.com')).toBe('https://example.com');
    expect(externalHref('mailto:a@b.c')).toBe('mailto:a@b.c');
    expect(externalHref('file:///etc/passwd')).toBeNull();
    expect(externalHref('#x')).toBeNull();
  });
});
