# File: trov-lib/testing/git_servers.py
# Git servers on loopback for the dependency-fetch tests, using the real git: `git daemon --inetd`
# or `sshd -i` (with a configuration of the test's own) behind a port-0 listener, or `git
# http-backend` behind a small CGI front (Basic auth, TLS, and switches for refusals, redirects,
# hangs and slow answers). Prints the port on its first line and
# appends one line per connection or request to the log file. Test tooling only.
import argparse
import base64
import http.server
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time


def log(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def serve_daemon(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    while True:
        conn, _ = listener.accept()
        log(args.log, "connection")
        if args.hang:
            # Keep the connection open and say nothing.
            threading.Thread(target=lambda c=conn: (time.sleep(3600), c.close()), daemon=True).start()
            continue
        if os.fork() == 0:
            # The daemon waits for its own children: it must not inherit the ignored SIGCHLD.
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            listener.close()
            os.dup2(conn.fileno(), 0)
            os.dup2(conn.fileno(), 1)
            conn.close()
            if args.sshd_config:
                # sshd logs to standard error (-e), which goes to the log file.
                err = os.open(args.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
                os.dup2(err, 2)
                os.execv("/usr/sbin/sshd", ["/usr/sbin/sshd", "-i", "-e", "-f", args.sshd_config])
            os.execvp("git", ["git", "daemon", "--inetd", "--export-all",
                              "--base-path=" + args.root, args.root])
        conn.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        args = self.server.args
        auth = self.headers.get("Authorization")
        log(args.log, "%s %s auth=%s" % (self.command, self.path,
                                          "yes" if auth else "no"))
        if args.hang:
            time.sleep(3600)
            return
        if args.redirect:
            self.send_response(302)
            self.send_header("Location", args.redirect + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        want = None
        if args.auth:
            want = "Basic " + base64.b64encode(args.auth.encode()).decode()
        if args.always_401 or (want and auth != want):
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": args.root,
            "GIT_HTTP_EXPORT_ALL": "1",
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "REQUEST_METHOD": self.command,
            "CONTENT_TYPE": self.headers.get("Content-Type") or "",
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": "127.0.0.1",
            "GIT_CONFIG_NOSYSTEM": "1",
            "HOME": args.root,
        }
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers.get("Content-Encoding")
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers.get("Git-Protocol")
        out = subprocess.run(["git", "http-backend"], input=body, env=env,
                             stdout=subprocess.PIPE).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        status = 200
        headers = []
        for line in head.split(b"\r\n"):
            name, _, value = line.decode().partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if args.drip:
            # One byte at a time, slowly: a transfer that never ends within the limit.
            for i in range(len(payload)):
                self.wfile.write(payload[i:i + 1])
                self.wfile.flush()
                time.sleep(0.5)
            return
        self.wfile.write(payload)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve_http(args):
    server = Server(("127.0.0.1", 0), Handler)
    server.args = args
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["daemon", "sshd", "http"])
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--auth")
    p.add_argument("--always-401", action="store_true")
    p.add_argument("--redirect")
    p.add_argument("--hang", action="store_true")
    p.add_argument("--drip", action="store_true")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--sshd-config")
    args = p.parse_args()
    if args.mode in ("daemon", "sshd"):
        serve_daemon(args)
    else:
        serve_http(args)


if __name__ == "__main__":
    sys.exit(main())
