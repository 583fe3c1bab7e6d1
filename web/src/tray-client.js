// The tray panel's list choice: the list or folder stored under the key, else all tasks.
export const TRAY_LIST_KEY = 'tamblor-tray:selected-list:v1';

export function selectedTrayList(storage, lists) {
  const id = storage.getItem(TRAY_LIST_KEY);
  if (id === null) return null;
  return lists.some((l) => l.id === id) ? id : null;
}

export function selectTrayList(storage, id) {
  if (id === null || id === undefined) storage.removeItem(TRAY_LIST_KEY);
  else storage.setItem(TRAY_LIST_KEY, id);
}
