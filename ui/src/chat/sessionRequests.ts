// Sessions other screens ask for through UI events: which session type, title, permission mode and
// first message each one gets. The chat panel carries the plan out.

export interface SessionPlan {
  sessionType: string;
  title?: string;
  mode?: string;
  templateId?: string | null;
  taskId?: string;
  firstMessage?: string;
  // Product guide without a message: reuse the newest session of that type.
  reuseLatest?: boolean;
  // Monetize planning with resume: look the task's session up first.
  resumeTask?: boolean;
  createFailedKey?: string;
}

export const SESSION_REQUEST_EVENTS = [
  'rudevezivi-product-guide-new-session',
  'rudevezivi-data-block-new-session',
  'rudevezivi-ai-publish-request',
  'rudevezivi-prompt-tool-new-session',
  'rudevezivi-monetize-planning-new-session',
] as const;

export interface DataBlockRequest {
  mode: 'create' | 'edit';
  blockId?: string;
  blockName?: string;
  description?: string;
  blockContext?: unknown;
}

/** The first message of a data-block session, in the interface language. */
export function dataBlockMessage(
  req: DataBlockRequest,
  ctx: { english: boolean; workspace: string; dataDir: string; htmlPath: string | null },
): string {
  const lang = ctx.english ? 'en' : 'zh';
  const skill = `${ctx.dataDir}/prompts/${lang}/data-block-skill.md`;
  const name = req.blockName ?? '';
  const extra = req.description?.trim();
  if (ctx.english) {
    const head = `First read the data-block skill document ${skill} and follow it. Custom block data lives in .rudevezivi/custom_blocks.db under the workspace.`;
    if (req.mode === 'create')
      return [
        head,
        `Create a new data block. Workspace (absolute path): ${ctx.workspace}`,
        'Write the HTML report at a stable path inside the workspace and record its absolute path in custom_reports.html_entry_path.',
        'Before writing anything, confirm three things with me: 1) what data to show; 2) where it comes from and how often it updates; 3) the block name, before writing custom_reports.display_name.',
        'Ask your questions before writing files.',
        extra ? `Notes: ${extra}` : '',
      ]
        .filter(Boolean)
        .join('\n\n');
    return [
      head,
      `Edit the data block "${name}".`,
      ctx.htmlPath
        ? `Its HTML file (absolute path): ${ctx.htmlPath}`
        : 'Its HTML file could not be looked up: do not guess a folder; query html_entry_path in custom_reports yourself.',
      extra ? `Notes: ${extra}` : '',
      'Read the HTML first and report the current state before changing anything.',
    ]
      .filter(Boolean)
      .join('\n\n');
  }
  const head = `请先阅读数据块技能文档 ${skill} 并严格遵循。自定义数据块的数据存放在工作区下的 .rudevezivi/custom_blocks.db。`;
  if (req.mode === 'create')
    return [
      head,
      `新建一个数据块。工作区（绝对路径）：${ctx.workspace}`,
      'HTML 报告请写在工作区内的固定路径，并把它的绝对路径写入 custom_reports.html_entry_path。',
      '写任何文件之前，先和我确认三件事：1）展示什么数据；2）数据从哪里来、多久更新一次；3）数据块名称（写入 custom_reports.display_name 之前确认）。',
      '先提问，再写文件。',
      extra ? `补充说明：${extra}` : '',
    ]
      .filter(Boolean)
      .join('\n\n');
  return [
    head,
    `编辑数据块「${name}」。`,
    ctx.htmlPath ? `它的 HTML 文件（绝对路径）：${ctx.htmlPath}` : '未能查到它的 HTML 文件：不要猜测目录，请自行查询 custom_reports 中的 html_entry_path。',
    extra ? `补充说明：${extra}` : '',
    '请先阅读该 HTML，汇报当前状态，再做修改。',
  ]
    .filter(Boolean)
    .join('\n\n');
}

/** The read-only query that finds a block's HTML file; single quotes in the id are doubled. */
export function htmlPathQuery(blockId: string): string {
  return `SELECT html_entry_path FROM custom_reports WHERE id = '${blockId.replace(/'/g, "''")}'`;
}

type Payload = Record<string, any>;

/** The plan for one UI event, or null when its payload is unusable. */
export function planFor(event: string, p: Payload, t: (key: string, o?: Record<string, unknown>) => string): SessionPlan | null {
  switch (event) {
    case 'rudevezivi-product-guide-new-session': {
      const initial = typeof p?.initialMessage === 'string' && p.initialMessage.trim() ? p.initialMessage : undefined;
      return {
        sessionType: 'product_guide',
        title: 'Product Guide',
        mode: 'bypass',
        reuseLatest: !initial,
        firstMessage: initial ?? 'Hello, please briefly introduce yourself.',
      };
    }
    case 'rudevezivi-ai-publish-request':
      if (typeof p?.instruction !== 'string' || !p.instruction.trim()) return null;
      return { sessionType: 'publish', title: typeof p.title === 'string' && p.title.trim() ? p.title : undefined, firstMessage: p.instruction };
    case 'rudevezivi-prompt-tool-new-session': {
      if (typeof p?.templateId !== 'string') return null;
      const name = String(p.templateName ?? '');
      return {
        sessionType: 'prompt_tool_creation',
        templateId: p.templateId,
        title: t('chat.requests.toolTitle', { name }),
        mode: 'accept_edits',
        firstMessage: `我想配置工具「${name}」（模板 ID：${p.templateId}）。${p.description ? `\n工具说明：${p.description}` : ''}\n请一步步引导我完成这个任务的参数配置。`,
      };
    }
    case 'rudevezivi-monetize-planning-new-session': {
      if (typeof p?.taskId !== 'string') return null;
      const name = typeof p.taskName === 'string' && p.taskName.trim() ? p.taskName : t('chat.requests.taskPlanning');
      return {
        sessionType: 'monetize_planning',
        taskId: p.taskId,
        templateId: p.taskId,
        title: name,
        resumeTask: !!p.resume,
        firstMessage: `请为任务「${name}」做规划。在阅读素材和开始规划之前，先和我确认几个关键决定：分集方式、每集时长、视觉风格和叙事视角。`,
      };
    }
    default:
      return null;
  }
}
