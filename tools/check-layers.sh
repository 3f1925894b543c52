#!/usr/bin/env bash
# Checks that the source folders keep their layering: a file may include headers of its own
# folder and of folders below it, never of a folder above. With every include pointing down or
# sideways within one folder, no include cycle between folders can form. Prints each offending
# include and exits 1 when there is one. Takes the repository root as its argument (default: the
# root this script lies in).
set -euo pipefail
cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}"

# Lowest first. daemon/panel is the front panel: below the rest of daemon/, which starts it.
layers="platform runtime params net security mail wlan discovery usbsrv snmp web daemon/panel daemon tools"
# mail/'s second library (kvd_mailout): the mails and traps read the USB table and send through
# the agent library, so its files rank just above snmp while the rest of mail/ stays below it.
mailout='^mail/(compose|traps|commands)[.](h|cpp)$'

git ls-files -- '*.h' '*.cpp' | xargs grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v layers="$layers" -v mailout="$mailout" '
    BEGIN {
      n = split(layers, layer, " ")
      for (i = 1; i <= n; i++) if (layer[i] == "snmp") outrank = i + 0.5
      name[outrank] = "kvd_mailout"
    }
    # The rank of the deepest layer folder that holds path; 0 when none does.
    function rank(path,   i, best, len) {
      if (path ~ mailout) return outrank
      best = 0; len = 0
      for (i = 1; i <= n; i++)
        if (index(path, layer[i] "/") == 1 && length(layer[i]) > len) { best = i; len = length(layer[i]) }
      return best
    }
    function label(r) { return r in name ? name[r] : layer[r] }
    {
      file = substr($0, 1, index($0, ":") - 1)
      header = $0; sub(/^[^"]*"/, "", header); sub(/".*$/, "", header)
      from = rank(file); to = rank(header)
      if (from && to > from) { print file " includes " header " (" label(to) " is above " label(from) ")"; bad = 1 }
    }
    END { exit bad }'
