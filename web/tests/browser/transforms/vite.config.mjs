// The overlay page's logo comes from the pages' own public folder.
import { resolve } from "node:path";

export default { publicDir: resolve(import.meta.dirname, "../../../public") };
