import { listen, type Unlisten } from './bridge';

// Keeps a component's native listeners: a listener whose registration completes after the
// component went away is removed at once, and removing one twice is ignored.
export class ListenerManager {
  private readonly active = new Map<number, { event: string; unlisten: Unlisten }>();
  private disposed = false;
  private next = 1;

  async add<T>(event: string, callback: (payload: T) => void): Promise<void> {
    try {
      const unlisten = await listen<T>(event, callback);
      if (this.disposed) {
        unlisten();
        return;
      }
      this.active.set(this.next++, { event, unlisten });
    } catch (error) {
      console.debug(`Failed to listen to ${event}:`, error);
    }
  }

  dispose(): void {
    this.disposed = true;
    for (const [key, { event, unlisten }] of this.active) {
      this.active.delete(key);
      try {
        unlisten();
      } catch {
        console.debug(`Ignored duplicate unlisten for ${event}`);
      }
    }
  }
}

/** Registers one native listener and returns a function that removes it (at most once). */
export function listenOnce<T>(event: string, callback: (payload: T) => void): () => void {
  const manager = new ListenerManager();
  void manager.add(event, callback);
  return () => manager.dispose();
}

export function dispatchPageEvent(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}
