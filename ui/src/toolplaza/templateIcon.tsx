// The icon of a prompt template or prompt tool, chosen from its id, name and tags.

export type TemplateIconKind = 'navigation' | 'comment' | 'writing' | 'search' | 'beginner' | 'acquisition' | 'growth' | 'engagement' | 'other' | 'default';

const RULES: { kind: TemplateIconKind; id: string; words: string[] }[] = [
  { kind: 'navigation', id: 'account-home-nav', words: ['nav', '导航', '主页'] },
  { kind: 'comment', id: 'comment-lead-prospecting', words: ['comment', 'lead', 'prospect', '拓客', '评论区'] },
  { kind: 'writing', id: 'daily-motivation', words: ['daily', 'motivation', '励志', '推文'] },
  { kind: 'search', id: 'keyword-search-follow', words: ['search', 'keyword', '搜索', '导出'] },
];
const CATEGORIES = ['beginner', 'acquisition', 'growth', 'engagement', 'other'] as const;

export function templateIconKind(source: { id?: string; name?: string; tags?: string[]; category?: string | null }): TemplateIconKind {
  const id = (source.id ?? '').toLowerCase();
  const text = [id, source.name ?? '', ...(source.tags ?? [])].join(' ').toLowerCase();
  for (const rule of RULES) if (id === rule.id || rule.words.some((w) => text.includes(w))) return rule.kind;
  const category = (source.category ?? '') as (typeof CATEGORIES)[number];
  return CATEGORIES.includes(category) ? category : 'default';
}

const GLYPHS: Record<TemplateIconKind, string> = {
  navigation: '⌂',
  comment: '✉',
  writing: '✎',
  search: '⌕',
  beginner: '✿',
  acquisition: '◎',
  growth: '↗',
  engagement: '☺',
  other: '◇',
  default: '✦',
};

export function TemplateIcon({ source }: { source: Parameters<typeof templateIconKind>[0] }) {
  const kind = templateIconKind(source);
  return (
    <span className="plaza-template-icon" data-icon={kind} aria-hidden="true">
      {GLYPHS[kind]}
    </span>
  );
}
