import { useCallback } from 'react';
import { useTranslation } from 'react-i18next';
import type enUS from '../../i18n/locales/en-US';

// The explorer's and selector's texts live in the dictionaries under `workspace.ui`.
export type TextKey = keyof (typeof enUS)['workspace']['ui'];

export function useWorkspaceTexts() {
  const { t } = useTranslation();
  return useCallback(
    (key: TextKey, vars: Record<string, string | number> = {}) => t(`workspace.ui.${key}`, vars) as string,
    [t],
  );
}
