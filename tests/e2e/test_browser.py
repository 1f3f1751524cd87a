"""A real browser on a page of the allowed origin reads /v1/info, pairs and calls a token route
with an Authorization header, so the CORS preflights are those of headless Chromium."""

import http.server
import json
import shutil
import subprocess
import threading

import pytest

from conftest import free_port

PAGE = """<!doctype html><meta charset="utf-8"><title>pairing</title><script>
(async () => {
  const agent = "http://127.0.0.1:%(agent_port)d";
  const out = {};
  try {
    const info = await fetch(agent + "/v1/info");
    out.info = [info.status, (await info.json()).version];
    const pair = await fetch(agent + "/v1/pair", {method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({code: "%(code)s", capabilities: ["http.request", "dns.lookup"]})});
    const paired = await pair.json();
    out.pair = [pair.status, paired.capabilities];
    const auth = {"Authorization": "Bearer " + paired.token, "Content-Type": "application/json"};
    const cancel = await fetch(agent + "/v1/http/cancel", {method: "POST", headers: auth,
      body: JSON.stringify({id: "00000000-0000-4000-8000-000000000000"})});
    out.cancel = cancel.status;
    const end = await fetch(agent + "/v1/session", {method: "DELETE", headers: {"Authorization": auth.Authorization}});
    out.end = end.status;
    const after = await fetch(agent + "/v1/http/cancel", {method: "POST", headers: auth, body: "{}"});
    out.after = [after.status, (await after.json()).error.code];
  } catch (e) {
    out.error = String(e);
  }
  await fetch("/result", {method: "POST", body: JSON.stringify(out)});
})();
</script>"""


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_browser_pairs_and_calls_a_token_route(start_agent, tmp_home):
    page_port = free_port()
    agent = start_agent(origin=f"http://127.0.0.1:{page_port}")
    result = {}
    done = threading.Event()
    page = (PAGE % {"agent_port": agent.port, "code": agent.code()}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def do_POST(self):
            result.update(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(204)
            self.end_headers()
            done.set()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", page_port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={tmp_home / 'chromium'}", f"http://127.0.0.1:{page_port}/"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert done.wait(60), "the page did not report"
    finally:
        browser.kill()
        browser.wait()
        server.shutdown()
    assert result == {"info": [200, "0.4.0"], "pair": [200, ["http.request", "dns.lookup"]], "cancel": 204,
                      "end": 204, "after": [401, "unauthorized"]}
