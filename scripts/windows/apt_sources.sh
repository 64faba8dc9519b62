# Sourced by scripts/windows/deps.sh: the deb-src entries of the private apt configuration that
# fetches the source packages, taken from this machine's own apt sources.
# apt_deb_src_lines CODENAME EXTRA_SUITE: prints, as one-line deb-src entries, the `deb` entries of
# the machine's apt sources (one-line *.list and deb822 *.sources files) that belong to the
# Debian release CODENAME (suites CODENAME, CODENAME-updates, CODENAME-security, ...), and for
# each entry of the release's main suite the same one for EXTRA_SUITE.
apt_deb_src_lines() {
  local codename="$1" extra="$2" list parts files=()
  eval "$(apt-config shell list Dir::Etc::SourceList/f parts Dir::Etc::SourceParts/d)"
  [ -f "$list" ] && files+=("$list")
  if [ -d "$parts" ]; then
    for f in "$parts"/*.list "$parts"/*.sources; do [ -f "$f" ] && files+=("$f"); done
  fi
  [ ${#files[@]} -gt 0 ] || return 0
  awk -v codename="$codename" -v extra="$extra" '
    function emit(opts, uri, suite, comps) {
      if (suite != codename && index(suite, codename "-") != 1 && index(suite, codename "/") != 1) return
      print "deb-src " (opts != "" ? "[ " opts " ] " : "") uri " " suite " " comps
      if (suite == codename && extra != "") print "deb-src " (opts != "" ? "[ " opts " ] " : "") uri " " extra " " comps
    }
    # deb822 stanza: every URI x suite of an enabled stanza whose Types include deb.
    function flush(   n, u, s, i, j, opts) {
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no") {
        opts = ""
        if (signed ~ /^\//) opts = "signed-by=" signed
        if (tolower(trusted) == "yes") opts = opts (opts != "" ? " " : "") "trusted=yes"
        n = split(uris, u, /[ \t]+/); m = split(suites, s, /[ \t]+/)
        for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) if (u[i] != "" && s[j] != "") emit(opts, u[i], s[j], comps)
      }
      types = uris = suites = comps = signed = trusted = enabled = ""
    }
    FNR == 1 { if (deb822) flush(); deb822 = (FILENAME ~ /\.sources$/) }
    deb822 {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if ($0 ~ /^#/ || $0 ~ /^[ \t]/) next            # comments, continuation lines
      key = tolower($0); sub(/:.*/, "", key)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
      if (key == "types") types = value; else if (key == "uris") uris = value
      else if (key == "suites") suites = value; else if (key == "components") comps = value
      else if (key == "signed-by") signed = value; else if (key == "trusted") trusted = value
      else if (key == "enabled") enabled = value
      next
    }
    {
      sub(/#.*/, "")
      if ($1 != "deb") next
      opts = ""; i = 2
      if ($2 ~ /^\[/) {                               # [ option=value ... ]
        line = $0; sub(/^[ \t]*deb[ \t]+\[/, "", line)
        opts = line; sub(/\].*/, "", opts); gsub(/^[ \t]+|[ \t]+$/, "", opts)
        sub(/^[^\]]*\][ \t]*/, "", line)
        n = split(line, w, /[ \t]+/)
        comps = ""; for (k = 3; k <= n; k++) comps = comps (comps != "" ? " " : "") w[k]
        emit(opts, w[1], w[2], comps); next
      }
      comps = ""; for (k = 4; k <= NF; k++) comps = comps (comps != "" ? " " : "") $k
      emit(opts, $2, $3, comps)
    }
    END { if (deb822) flush() }
  ' "${files[@]}" | sort -u
}
