export * from "./logic";
export { UpdateBanner } from "./UpdateBanner";
export { UpdatesPage } from "./UpdatesPage";
export { bridgeUpdatePorts } from "./bridge";
export { mainUpdates } from "./mainPage";
