import './toolplaza.css';
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { emit, errorText } from '../native/bridge';
import { plazaApi, type PromptTemplate } from './toolPlazaApi';
import { PLATFORMS, platformFromStorage, platformName, type PlatformKey } from './toolPlazaModel';
import { ImmediatePublish } from './ImmediatePublish';
import { PostSyncForm } from './PostSyncForm';
import { PostSyncDetail } from './PostSyncDetail';
import { PromptToolDetail } from './PromptToolDetail';
import { ButlerView } from '../tasks/ButlerView';
import { TemplateIcon } from './templateIcon';

const CATEGORIES = ['beginner', 'acquisition', 'growth', 'engagement', 'other'] as const;
const categoryOf = (t: PromptTemplate) => ((CATEGORIES as readonly string[]).includes(t.category ?? '') ? (t.category as string) : 'other');
const templatePlatforms = (t: PromptTemplate): PlatformKey[] =>
  PLATFORMS.filter((p) => (t.allowedPlatforms ?? []).some((a) => platformFromStorage(a) === p || a === p));

export interface PlazaNavigation {
  openTool: (itemId: string, title: string, data?: unknown) => void;
  close: (itemId: string) => void;
  home: () => void;
  toAccounts: () => void;
}

/** The Tool Plaza's centre pane: the home page or the tab opened for a tool, an instance or a template. */
export function ToolPlazaView({ itemId, data, nav }: { itemId: string | null; data?: unknown; nav: PlazaNavigation }) {
  const { t } = useTranslation();
  const toolType = (data as { toolType?: string } | undefined)?.toolType;
  const changed = () => window.dispatchEvent(new CustomEvent('rudevezivi-tool-plaza-changed'));
  if (itemId === 'tool-immediate')
    return <ImmediatePublish onBack={nav.home} onAccounts={nav.toAccounts} onDone={() => nav.close('tool-immediate')} />;
  if (itemId === 'tool-post-sync')
    return (
      <PostSyncForm
        onCreated={(instance) => {
          changed();
          nav.close('tool-post-sync');
          nav.openTool(instance.id, instance.name, { toolType: 'post_sync' });
        }}
        onAccounts={nav.toAccounts}
      />
    );
  if (itemId?.startsWith('prompt-tool-config:'))
    return <TemplateDetail key={itemId} id={itemId.slice('prompt-tool-config:'.length)} onBack={() => nav.close(itemId)} />;
  if (itemId && toolType === 'post_sync')
    return <PostSyncDetail key={itemId} instanceId={itemId} onChanged={changed} onDeleted={() => nav.close(itemId)} onAccounts={nav.toAccounts} />;
  if (itemId && toolType === 'prompt_tool')
    return <PromptToolDetail key={itemId} taskId={itemId} onBack={nav.home} onDeleted={() => nav.close(itemId)} />;
  if (itemId && (itemId === 'tool-butler' || toolType === 'butler' || toolType === 'other'))
    return (
      <ButlerView
        key={itemId}
        itemId={itemId}
        toolType={toolType}
        host={{
          created: (id, name) => {
            changed();
            nav.close('tool-butler');
            nav.openTool(id, t('plaza.sidebar.butlerLabel', { name }), { toolType: 'butler' });
          },
          updated: changed,
          deleted: (id) => {
            changed();
            nav.close(id);
          },
          backToPlaza: nav.home,
          toAccounts: nav.toAccounts,
        }}
      />
    );
  return <PlazaHome onOpen={nav.openTool} />;
}

function PlazaHome({ onOpen }: { onOpen: (itemId: string, title: string, data?: unknown) => void }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [templates, setTemplates] = useState<PromptTemplate[] | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [category, setCategory] = useState<string>('all');

  const load = useCallback(
    async (forceSync: boolean) => {
      try {
        const exists = forceSync ? false : await plazaApi.templatesSynced().catch(() => true);
        if (!exists) {
          setSyncing(true);
          try {
            await plazaApi.syncTemplates();
            toast.success(t('plaza.synced'));
          } catch {
            toast.error(t('plaza.syncFailed'));
          } finally {
            setSyncing(false);
          }
        }
        setTemplates(await plazaApi.templates().catch(() => []));
      } catch {
        toast.error(t('plaza.loadFailed'));
        setTemplates([]);
      }
    },
    [t, toast],
  );
  useEffect(() => {
    void load(false);
  }, [load]);

  const builtin = [
    { id: 'tool-immediate', key: 'immediate' },
    { id: 'tool-butler', key: 'butler' },
    { id: 'tool-post-sync', key: 'postSync' },
  ] as const;
  const shown = (templates ?? []).filter((tpl) => category === 'all' || categoryOf(tpl) === category);
  return (
    <div className="plaza-page" data-testid="plaza-home">
      <div className="plaza-head">
        <div>
          <h2>{t('plaza.title')}</h2>
          <div className="muted">{t('plaza.subtitle')}</div>
        </div>
        <button type="button" className="btn" title={t('plaza.refreshHint')} disabled={syncing} onClick={() => void load(true)}>
          {t('plaza.refresh')}
        </button>
      </div>
      <h3>{t('plaza.builtin')}</h3>
      <div className="plaza-cards">
        {builtin.map((tool) => (
          <button key={tool.id} type="button" className="plaza-card" data-tool={tool.id} onClick={() => onOpen(tool.id, t(`plaza.tools.${tool.key}.label`))}>
            <div className="plaza-card-title">{t(`plaza.tools.${tool.key}.label`)}</div>
            <div className="muted plaza-card-text">{t(`plaza.tools.${tool.key}.description`)}</div>
            <div className="plaza-badges">
              {(t(`plaza.tools.${tool.key}.badges`, { returnObjects: true }) as string[]).map((b) => (
                <span key={b} className="plaza-badge">
                  {b}
                </span>
              ))}
            </div>
          </button>
        ))}
      </div>
      <h3>{t('plaza.promptTools')}</h3>
      <div className="plaza-categories" role="tablist">
        {['all', ...CATEGORIES].map((c) => (
          <button key={c} type="button" role="tab" aria-selected={category === c} className={`chip ${category === c ? 'active' : ''}`} onClick={() => setCategory(c)}>
            {t(`plaza.categories.${c}`)}
          </button>
        ))}
      </div>
      {syncing && <div className="muted">{t('plaza.syncing')}</div>}
      {!syncing && templates === null && <div className="muted">{t('plaza.loadingTemplates')}</div>}
      {templates !== null && templates.length === 0 && (
        <div className="plaza-empty">
          <div>{t('plaza.noTemplates')}</div>
          <div className="muted">{t('plaza.noTemplatesHint')}</div>
        </div>
      )}
      {templates !== null && templates.length > 0 && shown.length === 0 && <div className="muted">{t('plaza.noCategoryTools')}</div>}
      <div className="plaza-cards">
        {shown.map((tpl) => (
          <TemplateCard key={tpl.id} template={tpl} onOpen={() => onOpen(`prompt-tool-config:${tpl.id}`, `详情: ${tpl.name}`, tpl)} />
        ))}
      </div>
    </div>
  );
}

function TemplateBadges({ template }: { template: PromptTemplate }) {
  const { t, i18n } = useTranslation();
  return (
    <div className="plaza-badges">
      <span className="plaza-badge">{t('plaza.aiGenerated')}</span>
      {template.accountSelection === 'multiple' && <span className="plaza-badge">{t('plaza.multiAccount')}</span>}
      {templatePlatforms(template).map((p) => (
        <span key={p} className="plaza-badge platform">
          {platformName(p, i18n.language)}
        </span>
      ))}
    </div>
  );
}

function TemplateCard({ template, onOpen }: { template: PromptTemplate; onOpen: () => void }) {
  const { t } = useTranslation();
  return (
    <button type="button" className="plaza-card" data-template={template.id} onClick={onOpen}>
      <div className="plaza-card-title">
        <TemplateIcon source={template} /> {template.name}
      </div>
      <div className="muted plaza-card-text">{template.description}</div>
      <div className="plaza-badges">
        <span className="plaza-badge">{t(`plaza.categories.${categoryOf(template)}`)}</span>
      </div>
      <TemplateBadges template={template} />
    </button>
  );
}

function TemplateDetail({ id, onBack }: { id: string; onBack: () => void }) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const [template, setTemplate] = useState<PromptTemplate | null | undefined>(undefined);
  const [unfolded, setUnfolded] = useState(false);
  useEffect(() => {
    plazaApi.template(id).then(setTemplate, (e) => {
      toast.error(errorText(e));
      setTemplate(null);
    });
  }, [id, toast]);
  if (template === undefined) return <div className="plaza-page muted">{t('plaza.detail.loading')}</div>;
  if (!template) return <div className="plaza-page">{t('plaza.template.missing')}</div>;
  const start = async () => {
    await emit('rudevezivi-open-ai-panel', {}).catch(() => {});
    await emit('rudevezivi-prompt-tool-new-session', { templateId: template.id, templateName: template.name, description: template.description ?? '' }).catch(() => {});
    onBack();
  };
  const prompt = template.systemPrompt ?? '';
  const updated = template.updatedAt ? new Date(template.updatedAt) : null;
  return (
    <div className="plaza-page" data-testid="template-detail">
      <button type="button" className="link-btn" onClick={onBack}>
        ← {t('plaza.template.back')}
      </button>
      <h2>
        <TemplateIcon source={template} /> {template.name}
      </h2>
      <TemplateBadges template={template} />
      <dl className="plaza-fields">
        <dt>{t('plaza.template.description')}</dt>
        <dd>{template.description}</dd>
        <dt>{t('plaza.template.systemPrompt')}</dt>
        <dd className="plaza-prompt" onClick={() => setUnfolded(true)}>
          {unfolded || prompt.length <= 160 ? prompt : `${prompt.slice(0, 160)}…`}
        </dd>
        <dt>{t('plaza.template.category')}</dt>
        <dd>{t(`plaza.categories.${categoryOf(template)}`)}</dd>
        <dt>{t('plaza.template.minInterval')}</dt>
        <dd>
          {template.minIntervalMinutes ?? '—'} {t('plaza.template.minutes')}
        </dd>
        <dt>{t('plaza.template.updated')}</dt>
        <dd>{updated && !Number.isNaN(updated.getTime()) ? updated.toLocaleDateString(i18n.language, { year: 'numeric', month: 'short', day: 'numeric' }) : '—'}</dd>
        <dt>{t('plaza.template.version')}</dt>
        <dd>v{template.version ?? '—'}</dd>
      </dl>
      <div className="plaza-actions">
        <button type="button" className="btn" onClick={onBack}>
          {t('plaza.template.cancel')}
        </button>
        <button type="button" className="btn primary" onClick={() => void start()}>
          {t('plaza.template.start')}
        </button>
      </div>
    </div>
  );
}
