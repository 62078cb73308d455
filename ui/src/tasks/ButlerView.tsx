import { ButlerDetail } from './ButlerDetail';
import { ButlerForm } from './ButlerForm';
import type { ButlerAccounts } from './butlerModel';
import './tasks.css';

export const NEW_BUTLER_ITEM = 'butler-create';

/** The tool plaza's butler pane: the form for a new butler, or one butler's detail. */
export function ButlerView({
  itemId,
  accounts,
  onOpen,
  onClose,
  onManageAccounts,
  onListChanged,
}: {
  itemId: string;
  accounts: ButlerAccounts;
  onOpen: (id: string) => void;
  onClose: (id: string) => void;
  onManageAccounts: () => void;
  onListChanged: () => void;
}) {
  if (itemId === NEW_BUTLER_ITEM)
    return (
      <ButlerForm
        accounts={accounts}
        onManageAccounts={onManageAccounts}
        onSaved={(id) => {
          onListChanged();
          onClose(NEW_BUTLER_ITEM);
          onOpen(id);
        }}
      />
    );
  return (
    <ButlerDetail
      key={itemId}
      taskId={itemId}
      accounts={accounts}
      onManageAccounts={onManageAccounts}
      onUpdated={onListChanged}
      onDeleted={() => {
        onListChanged();
        onClose(itemId);
      }}
    />
  );
}
