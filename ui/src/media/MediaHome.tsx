import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { checkDependencies, dependencyState, missingDependencies, watchDependencies, type DependencyState } from './mediaModel';
import { GROUPS, TOOLS, gateReady, toolGate } from './mediaService';

/** The dependency list held for every screen; asked once when nothing is held yet. */
export function useDependencies(): DependencyState {
  const [state, setState] = useState(dependencyState());
  useEffect(() => {
    const stop = watchDependencies(setState);
    if (dependencyState().deps === null && !dependencyState().checking) void checkDependencies();
    return stop;
  }, []);
  return state;
}

/** The Media Tools home page: the tool catalogue by group, with tools whose local tools are missing disabled. */
export function MediaHome({ onOpenTool }: { onOpenTool: (toolId: string) => void }) {
  const { t } = useTranslation();
  const { deps } = useDependencies();
  const missing = missingDependencies(deps);
  return (
    <div className="media-home" data-testid="media-home">
      <h2 className="media-home-title">{t('media.home.title')}</h2>
      <p className="muted">{t('media.home.subtitle')}</p>
      {missing.length > 0 && (
        <div className="notice notice-warning media-deps-banner" role="status" data-testid="media-deps-banner">
          <strong>{t('media.home.bannerTitle')}</strong>
          <div>{t('media.home.bannerText', { deps: missing.map((k) => t(`media.deps.${k}`)).join('、') })}</div>
        </div>
      )}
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
                const blocked = gate !== null && !gateReady(deps, gate);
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
