// Answers every request from the application with the request itself; link events and
// anything else are ignored. The open port keeps the worker alive.
const port = chrome.runtime.connectNative("com.brindlemarsh.chrome");
port.onMessage.addListener((message) => {
  if (message && typeof message.id === "number" && typeof message.action === "string") {
    port.postMessage({id: message.id, ok: true, result: {echo: message}});
  }
});
