#!/usr/bin/env bash
# Checks two layering rules over src/ and prints each breach:
#  - only the named units include Boost.Asio, Boost.Beast or nghttp2;
#  - only src/platform/ includes operating-system headers, apart from the Windows window and
#    tray code in src/desktop/windows/ (the native form of the desktop shell) and the older units
#    listed below, which are still to move behind the platform seam (none may be added).
set -euo pipefail
cd "$(dirname "$0")/../src"

networking_units=(
  server/asio_impl.cpp
  server/http_server.cpp
  server/request_reader.cpp
  http_transport/connection.hpp
  http_transport/engine.cpp
  websocket/session.cpp
)
system_header_units=(
  desktop/desktop_shell.cpp
  desktop/loader.cpp
)

listed() {
  local file=$1
  shift
  local entry
  for entry in "$@"; do [ "$entry" = "$file" ] && return 0; done
  return 1
}

status=0
while IFS= read -r file; do
  if ! listed "$file" "${networking_units[@]}"; then
    echo "$file: includes Asio, Beast or nghttp2; only the networking units may" >&2
    status=1
  fi
done < <(grep -rlE '#include <(boost/(asio|beast)|nghttp2/)' --include='*.cpp' --include='*.hpp' . | sed 's|^\./||' | sort)

system_headers='#include <(sys/|unistd\.h|fcntl\.h|poll\.h|netinet/|arpa/|netdb\.h|signal\.h|termios\.h|dlfcn\.h|pthread\.h|ifaddrs\.h|linux/|net/if|windows\.h|winsock2\.h|ws2tcpip\.h|iphlpapi\.h)'
including=$(grep -rlE "$system_headers" --include='*.cpp' --include='*.hpp' . | sed 's|^\./||' | sort)
while IFS= read -r file; do
  case "$file" in platform/* | desktop/windows/*) continue ;; esac
  if ! listed "$file" "${system_header_units[@]}"; then
    echo "$file: includes an operating-system header; put the call behind src/platform/" >&2
    status=1
  fi
done <<< "$including"
# A unit that has moved its calls behind the seam leaves the list, so the list only shrinks.
for file in "${system_header_units[@]}"; do
  if ! grep -qxF "$file" <<< "$including"; then
    echo "$file: no longer includes operating-system headers; remove it from the list" >&2
    status=1
  fi
done

exit "$status"
