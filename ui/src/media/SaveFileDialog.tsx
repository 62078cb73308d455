import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { FolderPicker, isBrowserShell } from '../features/workspace/FolderPicker';
import { invoke } from '../native/bridge';

/** A save path from the shell's native dialog; null when the user cancelled. */
export function nativeSavePath(title: string, defaultPath: string, extension: string): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', {
    options: { title, defaultPath, filters: [{ name: extension.toUpperCase(), extensions: [extension] }] },
  });
}

export { isBrowserShell };

/**
 * The save dialog inside the page, for the browser shell, which has no native dialogs: a file name
 * and a folder chosen with the page's folder picker.
 */
export function SaveFileDialog({
  title,
  defaultName,
  defaultFolder,
  onSave,
  onCancel,
}: {
  title: string;
  defaultName: string;
  defaultFolder: string;
  onSave: (path: string) => void;
  onCancel: () => void;
}) {
  const { t } = useTranslation();
  const [name, setName] = useState(defaultName);
  const [folder, setFolder] = useState(defaultFolder);
  const [browsing, setBrowsing] = useState(false);
  const trimmed = name.trim();
  const join = (dir: string, file: string) => `${dir.replace(/\/+$/, '')}/${file}`;
  return (
    <>
      <Modal title={title} onClose={onCancel} closeLabel={t('common.close', 'Close')} width={520} className="save-file-dialog">
        <label className="field">
          <span>{t('media.save.fileName')}</span>
          <input className="input" data-testid="save-file-name" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <div className="field">
          <span>{t('media.save.folder')}</span>
          <div className="save-file-folder">
            <code className="media-path" data-testid="save-file-folder">
              {folder || '—'}
            </code>
            <button type="button" className="btn btn-sm" onClick={() => setBrowsing(true)}>
              {t('media.save.browse')}
            </button>
          </div>
        </div>
        <div className="dialog-actions">
          <button type="button" className="btn" onClick={onCancel}>
            {t('common.cancel', 'Cancel')}
          </button>
          <button
            type="button"
            className="btn btn-primary"
            data-testid="save-file-confirm"
            disabled={!trimmed || !folder || trimmed.includes('/')}
            onClick={() => onSave(join(folder, trimmed))}
          >
            {t('media.save.save')}
          </button>
        </div>
      </Modal>
      {browsing && (
        <FolderPicker
          onPick={(picked) => {
            setFolder(picked);
            setBrowsing(false);
          }}
          onCancel={() => setBrowsing(false)}
        />
      )}
    </>
  );
}
