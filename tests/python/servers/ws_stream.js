// A server of Node's ws library for the interop tests: streams chat packets at
// full speed to each client and prints, one JSON line each, its port, what the
// upgrade request said, and the close code it saw.
const { WebSocketServer } = require("ws");

const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
wss.on("listening", () => console.log(JSON.stringify({ port: wss.address().port })));
wss.on("connection", (ws, req) => {
  console.log(JSON.stringify({ host: req.headers.host, path: req.url }));
  let streaming = true;
  const chat = JSON.stringify({ Chat: "x".repeat(1000) });
  const pump = () => {
    while (streaming && ws.bufferedAmount < 1 << 20) ws.send(chat);
    if (streaming) setImmediate(pump);
  };
  pump();
  ws.on("close", (code) => {
    streaming = false;
    console.log(JSON.stringify({ code }));
  });
});
