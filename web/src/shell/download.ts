// A file the page hands to the user as a browser download would: the shell
// keeps it in the user's downloads folder, beside any file of that name
// already there, and answers the path it was written to.
import { invoke } from "./ipc";

function base64(data: Blob): Promise<string> {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => ok(String(reader.result).slice(String(reader.result).indexOf(",") + 1));
    reader.onerror = () => fail(reader.error ?? new Error("Could not read the file"));
    reader.readAsDataURL(data);
  });
}

export async function save(fileName: string, data: Blob): Promise<string> {
  return invoke<string>("plugin:download|save", { fileName, data: await base64(data) });
}

// The file name of a path the shell answered.
export const baseName = (path: string) => path.slice(path.lastIndexOf("/") + 1);
