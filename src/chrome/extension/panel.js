// The side panel: the link's state, the captions of each chat, and the messages that travel
// between this panel and the app. It talks only to this extension's own worker.
const linkLine = document.getElementById("link");
const chatList = document.getElementById("chats");
const noChats = document.getElementById("no-chats");
const appList = document.getElementById("app");

function showState(state) {
  if (!state) return;
  const on = state.link === "on";
  linkLine.textContent = on ? "Connected to the app" : "Not connected: open the BRINDLEMARSH app";
  linkLine.classList.toggle("on", on);
  chatList.replaceChildren();
  const entries = Object.entries(state.captions || {});
  noChats.hidden = entries.length > 0;
  for (const [session, caption] of entries) {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.className = "chat";
    name.textContent = session;
    item.append(name, document.createTextNode(": " + caption));
    chatList.append(item);
  }
}

// The app answers a status question with {type: "status", chats: [{sessionId, caption}]}.
function showFromApp(panel) {
  appList.replaceChildren();
  const chats = panel && Array.isArray(panel.chats) ? panel.chats : [];
  for (const chat of chats) {
    const item = document.createElement("li");
    item.textContent = `${chat.sessionId ?? ""}: ${chat.caption ?? ""}`;
    appList.append(item);
  }
}

function fromOwnWorker(sender) {
  return sender.id === chrome.runtime.id && !sender.tab;
}

chrome.runtime.onMessage.addListener((message, sender) => {
  if (!fromOwnWorker(sender) || !message || message.brind !== "worker") return false;
  if (message.state) showState(message.state);
  if ("panel" in message) showFromApp(message.panel);
  return false;
});

function askApp() {
  chrome.runtime.sendMessage({panel: {type: "status"}}).catch(() => {});
}

document.getElementById("ask").addEventListener("click", askApp);
chrome.runtime.sendMessage({ask: "state"}).then(showState).catch(() => {});
askApp();
