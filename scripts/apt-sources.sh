# Sourced by the scripts that fetch Debian source packages.
# private_apt_sources DIR: writes deb-src entries for every configured Debian
# suite with a main component into lists of DIR's own (the system's apt
# configuration is left as it is) and sets apt_opts to use them. Needs fail().
private_apt_sources() {
  local dir=$1 keyring=/usr/share/keyrings/debian-archive-keyring.gpg signed=""
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts" "$dir/get"
  [ -f "$keyring" ] && signed="[signed-by=$keyring] "
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(IDENTIFIER)' |
    awk -v s="$signed" '$3 == "main" && $4 == "Packages" { print "deb-src " s $1 " " $2 " main" }' |
    sort -u >"$dir/sources.list"
  [ -s "$dir/sources.list" ] || fail "no Debian mirror with a main component is configured for apt"
  apt_opts=(-q -o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/parts"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache")
  [ "$(id -u)" -eq 0 ] && apt_opts+=(-o "APT::Sandbox::User=root")
  return 0
}
