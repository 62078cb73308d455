import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { GROUPS, TOOLS, gateReady, mediaService, toolGate } from './mediaService';

/** The Media Tools home page: the tool catalogue by group, with tools whose local tools are missing disabled. */
export function MediaHome({ onOpenTool }: { onOpenTool: (toolId: string) => void }) {
  const { t } = useTranslation();
  const [deps, setDeps] = useState<{ key: string; ready: boolean }[] | null>(null);
  useEffect(() => {
    let alive = true;
    mediaService
      .dependencies()
      .then((d) => alive && setDeps(d))
      .catch(() => alive && setDeps([]));
    return () => {
      alive = false;
    };
  }, []);
  return (
    <div className="media-home" data-testid="media-home">
      <h2 className="media-home-title">{t('media.home.title')}</h2>
      <p className="muted">{t('media.home.subtitle')}</p>
      {GROUPS.map((group) => {
        const tools = TOOLS.filter((tool) => tool.group === group);
        if (tools.length === 0) return null;
        return (
          <section key={group} className="media-group">
            <h3>{t(`media.groups.${group}.title`)}</h3>
            <p className="muted">{t(`media.groups.${group}.description`)}</p>
            <div className="media-cards">
              {tools.map((tool) => {
                const gate = toolGate(tool.id);
                const blocked = gate !== null && deps !== null && !gateReady(deps, gate);
                return (
                  <button
                    key={tool.id}
                    type="button"
                    className="media-card"
                    data-tool={tool.id}
                    disabled={blocked}
                    title={blocked ? t('media.home.missingDeps') : undefined}
                    onClick={() => onOpenTool(tool.id)}
                  >
                    <span className="media-card-label">
                      {t(`media.tools.${tool.id}.label`)}
                      {'tag' in tool && <span className="media-tag">{tool.tag}</span>}
                    </span>
                    <span className="media-card-description">{t(`media.tools.${tool.id}.description`)}</span>
                    {blocked && <span className="media-card-note">{t('media.home.missingDeps')}</span>}
                  </button>
                );
              })}
            </div>
          </section>
        );
      })}
    </div>
  );
}
