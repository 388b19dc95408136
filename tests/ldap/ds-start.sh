#!/usr/bin/env bash
# Starts a throw-away directory server for the ldap tests.
# Usage: ds-start.sh <work directory>
#
# Lays out an instance below <work directory>/ds (removing what a previous run
# left there), starts it on a free port of 127.0.0.1, sets a fresh root
# password, creates the suffix and writes the connection facts to
# <work directory>/ds/server.env (mode 0600), which the tests read.
set -euo pipefail

work=$(realpath -m "$1")
here=$(dirname "$(realpath "$0")")
top=$work/ds
suffix="o=tqtest"
rootdn="cn=Directory Manager"

fail() { echo "ds-start: $*" >&2; [ -f "$top/log/errors" ] && tail -n 20 "$top/log/errors" >&2; exit 1; }

for tool in dscreate ns-slapd dsconf ldapmodify ldapsearch python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || fail "$tool is missing (run scripts/setup.sh test)"
done
export PATH=$PATH:/usr/sbin

# One instance name per build tree, so parallel trees never share one.
name="tq$(printf '%s' "$work" | md5sum | cut -c1-10)"

# Clean start: stop and remove whatever an earlier run left behind.
"$here/ds-stop.sh" "$work" >/dev/null 2>&1 || true
mkdir -p "$top"
chmod 0700 "$top"

port=$(python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
)
password=$(head -c 24 /dev/urandom | md5sum | cut -c1-24)
sock=/tmp/$name.socket

mkdir -p "$top/run" "$top/lock" "$top/log" /run/dirsrv /run/lock/dirsrv
inf=$top/instance.inf
umask 077
cat >"$inf" <<INF
[general]
config_version = 2
full_machine_name = localhost
start = False
systemd = False
selinux = False
strict_host_checking = False
[slapd]
instance_name = $name
port = $port
root_password = $password
self_sign_cert = False
user = root
group = root
ldapi = $sock
db_dir = $top/db
db_home_dir = $top/dbhome
backup_dir = $top/bak
ldif_dir = $top/ldif
log_dir = $top/log
lock_dir = $top/lock
run_dir = $top/run
tmp_dir = $top/tmp
INF
echo "$name" >"$top/instance.name"
echo "$sock" >"$top/instance.socket"

# dscreate ends by asking systemd to start the instance, which fails here;
# the layout is complete by then, so only the files count.
dscreate from-file "$inf" >"$top/dscreate.log" 2>&1 || true
conf=/etc/dirsrv/slapd-$name
[ -f "$conf/dse.ldif" ] || fail "dscreate did not lay out $conf (see $top/dscreate.log)"
echo "$conf" >"$top/instance.conf"

# Listen on the loopback address only.
sed -i '/^dn: cn=config$/a nsslapd-listenhost: 127.0.0.1' "$conf/dse.ldif"

mkdir -p "/run/lock/dirsrv/slapd-$name"
# The server outlives this script: it gets no descriptor of ours beyond its
# own output file, or CTest would wait for it.
(
  for fd in /proc/$BASHPID/fd/*; do
    n=${fd##*/}
    [ "$n" -gt 2 ] && eval "exec $n>&-"
  done
  exec /usr/sbin/ns-slapd -D "$conf" -i "$top/run/slapd.pid" </dev/null >"$top/ns-slapd.out" 2>&1
) || fail "ns-slapd did not start"

# Wait (at most 30 s) until the server answers on the socket.
for i in $(seq 1 60); do
  if ldapsearch -LLL -Y EXTERNAL -H "ldapi://${sock//\//%2f}" -s base -b "" "(objectclass=*)" \
       vendorVersion >/dev/null 2>&1; then
    break
  fi
  [ "$i" -eq 60 ] && fail "the server did not answer within 30 s"
  sleep 0.5
done
ldapi="ldapi://${sock//\//%2f}"

# The password dscreate stored may not bind; set it again over the socket.
ldapmodify -Q -Y EXTERNAL -H "$ldapi" >/dev/null <<LDIF || fail "could not set the root password"
dn: cn=config
changetype: modify
replace: nsslapd-rootpw
nsslapd-rootpw: $password
LDIF

# The store's entries: keys and values are hsValueItem entries named by cn.
ldapmodify -Q -Y EXTERNAL -H "$ldapi" >/dev/null <<LDIF || fail "could not add the store schema"
dn: cn=schema
changetype: modify
add: attributeTypes
attributeTypes: ( hsValueType-oid NAME 'hsValueType' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributeTypes: ( hsValueCIS-oid NAME 'hsValueCIS' EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributeTypes: ( hsValueDescription-oid NAME 'hsValueDescription' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
-
add: objectClasses
objectClasses: ( hsValueItem-oid NAME 'hsValueItem' SUP top STRUCTURAL MUST cn MAY ( hsValueType $ hsValueCIS $ hsValueDescription ) )
LDIF

dsconf -D "$rootdn" -w "$password" "ldap://127.0.0.1:$port" backend create \
  --suffix "$suffix" --be-name tqtest --create-suffix >"$top/dsconf.log" 2>&1 \
  || fail "could not create the suffix $suffix (see $top/dsconf.log)"

ldapsearch -LLL -x -H "ldap://127.0.0.1:$port" -D "$rootdn" -w "$password" -s base -b "$suffix" \
  "(objectclass=*)" dn >/dev/null 2>&1 || fail "the suffix $suffix does not answer"

cat >"$top/server.env" <<ENV
TQLDAP_HOST=127.0.0.1
TQLDAP_PORT=$port
TQLDAP_BINDDN=$rootdn
TQLDAP_PASSWORD=$password
TQLDAP_SUFFIX=$suffix
TQLDAP_PIDFILE=$top/run/slapd.pid
TQLDAP_CONF=$conf
ENV
echo "ds-start: instance $name on 127.0.0.1:$port, facts in $top/server.env"
