// The main page's one update state, on the shell's bridge; created on first use.
import { bridgeUpdatePorts } from "./bridge";
import { UpdateModel } from "./logic";

let model: UpdateModel | null = null;

export function mainUpdates(): UpdateModel {
  return (model ??= new UpdateModel(bridgeUpdatePorts()));
}
