// The shell's key-value store: the same in-memory instance per file that the
// core uses, so a value set here is what the core reads next.
import { invoke } from "./ipc";

export class Store {
  private constructor(readonly path: string) {}

  static async load(path: string): Promise<Store> {
    await invoke("plugin:store|load", { path });
    return new Store(path);
  }

  async get<T>(key: string): Promise<T | undefined> {
    const r = await invoke<{ value: T; exists: boolean }>("plugin:store|get", { path: this.path, key });
    return r.exists ? r.value : undefined;
  }

  set(key: string, value: unknown): Promise<void> {
    return invoke("plugin:store|set", { path: this.path, key, value });
  }

  save(): Promise<void> {
    return invoke("plugin:store|save", { path: this.path });
  }
}
