// What the page shows, as the heartbeat reports it: the chat on screen, the open project
// and whether any turn runs. The chat view keeps it current and says when the chat or the
// project changed, so that the back end hears of it at once rather than at the next beat.
export const pageView = { chat: null, project: null, running: false };

let listener = () => {};
export function onPageViewChange(f) {
  listener = f;
}
export function pageViewChanged() {
  listener();
}
