import { describe, expect, it } from 'vitest';
import { dataBlockMessage, htmlPathQuery, planFor } from './sessionRequests';

const t = (key: string, o?: Record<string, unknown>) => (o ? `${key}:${JSON.stringify(o)}` : key);

describe('sessions other screens ask for', () => {
  it.each([
    ['guide without a message reuses the newest one', 'rudevezivi-product-guide-new-session', {}, { sessionType: 'product_guide', mode: 'bypass', reuseLatest: true, firstMessage: 'Hello, please briefly introduce yourself.' }],
    ['guide with a message starts a new one', 'rudevezivi-product-guide-new-session', { initialMessage: 'Explain tasks' }, { sessionType: 'product_guide', title: 'Product Guide', reuseLatest: false, firstMessage: 'Explain tasks' }],
    ['publish sends the instruction', 'rudevezivi-ai-publish-request', { instruction: 'Post it', title: 'Launch' }, { sessionType: 'publish', title: 'Launch', firstMessage: 'Post it' }],
    ['tool set-up carries its template', 'rudevezivi-prompt-tool-new-session', { templateId: 'tpl-1', templateName: 'Daily digest', description: 'd' }, { sessionType: 'prompt_tool_creation', templateId: 'tpl-1', mode: 'accept_edits', title: 'chat.requests.toolTitle:{"name":"Daily digest"}' }],
    ['monetize planning resumes by task', 'rudevezivi-monetize-planning-new-session', { taskId: 'task-9', resume: true }, { sessionType: 'monetize_planning', taskId: 'task-9', resumeTask: true, title: 'chat.requests.taskPlanning' }],
  ])('%s', (_name, event, payload, want) => {
    expect(planFor(event, payload, t)).toMatchObject(want);
  });

  it.each([
    ['rudevezivi-ai-publish-request', { instruction: '  ' }],
    ['rudevezivi-prompt-tool-new-session', {}],
    ['rudevezivi-monetize-planning-new-session', { taskName: 'x' }],
    ['something-else', {}],
  ])('%s with an unusable payload starts nothing', (event, payload) => {
    expect(planFor(event, payload, t)).toBeNull();
  });

  it('doubles single quotes in the block id of the lookup query', () => {
    expect(htmlPathQuery("a'; DROP TABLE custom_reports; --")).toBe("SELECT html_entry_path FROM custom_reports WHERE id = 'a''; DROP TABLE custom_reports; --'");
  });

  it('a data-block message names the skill document, the workspace or the HTML file', () => {
    const ctx = { english: true, workspace: '/ws', dataDir: '~/.rudevezivi', htmlPath: null };
    const create = dataBlockMessage({ mode: 'create' }, ctx);
    expect(create).toContain('~/.rudevezivi/prompts/en/data-block-skill.md');
    expect(create).toContain('/ws');
    expect(create).toContain('custom_reports.html_entry_path');
    const lost = dataBlockMessage({ mode: 'edit', blockName: 'Sales' }, ctx);
    expect(lost).toContain('do not guess a folder');
    const found = dataBlockMessage({ mode: 'edit', blockName: 'Sales', description: 'add a chart' }, { ...ctx, english: false, htmlPath: '/ws/r/index.html' });
    expect(found).toContain('prompts/zh/data-block-skill.md');
    expect(found).toContain('/ws/r/index.html');
    expect(found).toContain('add a chart');
  });
});
