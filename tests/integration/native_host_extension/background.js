// Test extension: says hello to the service through its native-messaging host and logs every
// reply on the console, which Chromium writes to its log file.
const port = chrome.runtime.connectNative("com.ombrix.service");
port.onMessage.addListener((message) => console.log("OMBRIX-TEST reply " + JSON.stringify(message)));
port.onDisconnect.addListener(() => {
  const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "";
  console.log("OMBRIX-TEST disconnected " + why);
});
port.postMessage({
  v: 1,
  type: "hello.hello",
  id: "m_e2e_1",
  ts: Date.now(),
  data: {browser: "chrome", extensionId: chrome.runtime.id, extensionVersion: "1.0", pluginBuildStamp: "e2e"},
});
console.log("OMBRIX-TEST started " + chrome.runtime.id);
