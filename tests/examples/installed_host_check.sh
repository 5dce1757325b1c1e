#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what was installed, builds examples/host
# against it twice (pkg-config, find_package) and runs both against the installed test camera.
#   installed_host_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
src=$(realpath "$2")
work=$(mktemp -d)
camera_pid=
cleanup() {
  [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null && wait "$camera_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

# Versioned SONAMEs; run paths only relative to the installed file.
for lib in libbrisca libbrisca-platform; do
  readelf -d "$prefix/lib/$lib.so.1" | grep -q "soname: \[$lib.so.1\]" || fail "$lib.so.1 has no SONAME $lib.so.1"
done
for f in "$prefix"/bin/* "$prefix"/lib/*.so.*; do
  [ -L "$f" ] && continue
  paths=$(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  for p in ${paths//:/ }; do
    case "$p" in '$ORIGIN'*) ;; *) fail "$f has the run path $p" ;; esac
  done
done

# The module exports its entry points and the P2P account setting, nothing of the engine.
exports=$(nm -D --defined-only "$prefix/lib/libbrisca.so.1" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "BriscaSetP2PServerAccount DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ] \
  || fail "libbrisca.so.1 exports: $exports"

# Every public header compiles on its own with nothing but the installed include directory.
grep -rn '#include "' "$prefix/include" && fail "installed headers include by source-tree paths"
(cd "$prefix/include" && find brisca -name '*.h' | sort) >"$work/headers"
while read -r h; do
  echo "#include <$h>" | c++ -std=c++17 -fsyntax-only -Wall -Wextra -Werror -I"$prefix/include" -x c++ - \
    || fail "<$h> does not compile alone"
done <"$work/headers"

# The example, built as a host's project would build it.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
c++ -std=c++17 -O1 -Wall -Wextra -Werror -o "$work/host-pkgconfig" "$src/examples/host/host.cpp" $(pkg-config --cflags --libs brisca) \
  -Wl,-rpath,"$(pkg-config --variable=libdir brisca)" || fail "pkg-config build"
cmake -S "$src/examples/host" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" \
  || { cat "$work/cmake.log"; fail "find_package(Brisca) configure"; }
cmake --build "$work/cmake" >>"$work/cmake.log" || { cat "$work/cmake.log"; fail "find_package(Brisca) build"; }

# Register the installed module in a store of this run; the store names the installed file.
export BRISCA_REGISTRY=$work/registry
"$prefix/bin/brisca-regsvr" "$prefix/lib/libbrisca.so.1" >/dev/null || fail "brisca-regsvr"
grep -qF "@=sz:$prefix/lib/libbrisca.so.1" "$BRISCA_REGISTRY" || { cat "$BRISCA_REGISTRY"; fail "store does not name the installed module"; }

"$prefix/bin/brisca-test-camera" --port 0 --seconds 60 >"$work/camera.txt" 2>&1 &
camera_pid=$!
for _ in $(seq 200); do grep -q '^ready' "$work/camera.txt" && break; sleep 0.1; done
url=$(sed -n 's/^url \(rtsp:.*\/h264\)$/\1/p' "$work/camera.txt")
[ -n "$url" ] || { cat "$work/camera.txt"; fail "test camera did not start"; }

for host in "$work/host-pkgconfig" "$work/cmake/brisca-example-host"; do
  "$host" "$url" 5 >"$work/out.txt" 2>&1 || { cat "$work/out.txt"; fail "$host against $url"; }
  grep -q '^summary .* key=[1-9]' "$work/out.txt" || { cat "$work/out.txt"; fail "$host: no key frame"; }
  grep -q '^video frame .* key=1 ' "$work/out.txt" || { cat "$work/out.txt"; fail "$host: no key flag"; }
  grep -q 'text="Closed"' "$work/out.txt" || { cat "$work/out.txt"; fail "$host: no Closed event"; }
  echo "== $(basename "$host"): $(grep '^summary' "$work/out.txt")"
done
echo "installed host: ok"
