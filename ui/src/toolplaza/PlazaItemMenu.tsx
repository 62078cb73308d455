import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { errorText } from '../native/bridge';
import { tasksApi } from '../tasks/tasksApi';
import type { PlazaItem } from './ToolPlazaSidebar';
import { plazaApi } from './toolPlazaApi';

const MARGIN = 12;

/** The menu of a tool-plaza list item at the pointer: open it, or delete it after a confirmation. */
export function PlazaItemMenu({
  item,
  x,
  y,
  onClose,
  onOpen,
  onDeleted,
}: {
  item: PlazaItem;
  x: number;
  y: number;
  onClose: () => void;
  onOpen: (item: PlazaItem) => void;
  onDeleted?: (id: string) => void;
}) {
  const { t } = useTranslation();
  const toast = useToast();
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const away = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('mousedown', away);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('mousedown', away);
      window.removeEventListener('keydown', key);
    };
  }, [onClose]);
  useEffect(() => {
    // Kept inside the window.
    const el = ref.current;
    if (!el) return;
    const { width, height } = el.getBoundingClientRect();
    el.style.left = `${Math.max(MARGIN, Math.min(x, window.innerWidth - width - MARGIN))}px`;
    el.style.top = `${Math.max(MARGIN, Math.min(y, window.innerHeight - height - MARGIN))}px`;
  }, [x, y]);

  const remove = async () => {
    onClose();
    const postSync = item.toolType === 'post_sync';
    const answer = await toast.confirm({
      title: postSync ? t('plaza.detail.confirmTitle') : t('plaza.promptTool.deleteTitle'),
      message: postSync ? t('plaza.detail.confirmMessage', { name: item.label }) : t('plaza.promptTool.deleteMessage'),
      confirmText: t('plaza.detail.confirmDelete'),
      cancelText: t('plaza.sync.cancel'),
      danger: true,
    });
    if (!(typeof answer === 'boolean' ? answer : answer.confirmed)) return;
    try {
      if (postSync) await plazaApi.remove(item.id);
      else await tasksApi.remove(item.id);
      toast.success(postSync ? t('plaza.detail.deleted') : t('plaza.promptTool.deleted'));
      window.dispatchEvent(new CustomEvent('rudevezivi-tool-plaza-changed'));
      onDeleted?.(item.id);
    } catch (e) {
      toast.error(errorText(e) || t('plaza.detail.deleteFailed'));
    }
  };

  return (
    <div ref={ref} className="plaza-menu-list plaza-context-menu" role="menu" data-testid="plaza-item-menu" style={{ position: 'fixed', left: x, top: y }}>
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          onClose();
          onOpen(item);
        }}
      >
        {t('plaza.sidebar.menu.open')}
      </button>
      <button type="button" role="menuitem" className="danger" onClick={() => void remove()}>
        {t('plaza.sidebar.menu.delete')}
      </button>
    </div>
  );
}
