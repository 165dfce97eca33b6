// What the page shows, as the heartbeat reports it: the chat on screen, the open project
// and whether any turn runs. The chat view keeps it current.
export const pageView = { chat: null, project: null, running: false };
