#!/usr/bin/env bash
# Captures the README's screenshots of the update badge and the update dialog's states, dark and
# light, under xvfb-run. Makes a test certificate authority and a Windows program signed under
# the build's signer name (OpenSSL, osslsigncode, mingw-w64), serves it from a small local
# server, and builds update_shots.cpp against the window's libraries of BUILD_DIR.
#
#   docs/screenshots/update_capture.sh [BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
[[ -f $build/src/ui/libtrovalen_ui.a ]] || { echo "build the window first in $build" >&2; exit 2; }
signer=$(sed -n 's/^TROVALEN_UPDATE_SIGNER:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/trovalen-update-shots.XXXXXX")
trap 'kill "${server:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

cd "$work"
printf '%s\n' '[req]' 'distinguished_name = dn' 'prompt = no' '[dn]' 'CN = Screenshot Root' \
  '[ext]' 'basicConstraints = critical, CA:true' 'keyUsage = critical, keyCertSign' >root.cnf
printf '%s\n' '[req]' 'distinguished_name = dn' 'prompt = no' '[dn]' "CN = $signer" '[ext]' \
  'basicConstraints = critical, CA:false' 'keyUsage = critical, digitalSignature' \
  'extendedKeyUsage = codeSigning' >signer.cnf
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -days 2 \
  -config root.cnf -extensions ext 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -config signer.cnf 2>/dev/null
openssl x509 -req -in signer.csr -CA root.crt -CAkey root.key -CAcreateserial -out signer.crt \
  -days 2 -extfile signer.cnf -extensions ext 2>/dev/null
printf 'int main(void) { return 0; }\n' >program.c
x86_64-w64-mingw32-gcc -s -o unsigned.exe program.c
# Padding makes the download long enough to be seen half way.
head -c 3000000 /dev/zero >>unsigned.exe
osslsigncode sign -certs signer.crt -key signer.key -in unsigned.exe -out good.exe >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$port" <<'PY' &
import http.server, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = "good.exe" if self.path == "/half.exe" else self.path.lstrip("/")
        data = open(name, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if self.path == "/half.exe":
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                time.sleep(60)
            else:
                self.wfile.write(data)
        except OSError:
            pass  # the dialog closed in the middle
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
server=$!
python3 - "$port" <<'PY'
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
        break
    except OSError:
        time.sleep(0.05)
PY

g++ -std=c++20 -fPIC -I"$here/../../src" "$here/update_shots.cpp" -o update_shots \
  "$build/src/ui/libtrovalen_ui.a" "$build/src/core/libtrovalen_core.a" \
  "$build/src/platform/libtrovalen_platform.a" $(pkg-config --cflags --libs Qt6Widgets) -lcurl \
  -pthread

# The logo and icons, found beside the program.
ln -s "$(cd "$here/../.." && pwd)/assets" assets
mkdir -p home/.runtime && chmod 700 home/.runtime
for theme in dark light; do
  HOME=$work/home XDG_RUNTIME_DIR=$work/home/.runtime TMPDIR=$work QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" ./update_shots "$here" "$theme" \
    "http://127.0.0.1:$port" "$work/root.crt"
done
ls -l "$here"/update_*.png
