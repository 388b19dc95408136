// Principals held in an LDAP directory: users (object class person, named
// by uid) and groups (groupofuniquenames, named by cn).

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ldapbackend.h"
#include "principal.h"
#include "tqbytes.h"
#include "tqlockguard.h"

namespace {

// The value put in place of %s must already have gone through TQLDAPFilterEscape, or be a
// deliberate "*"; otherwise its characters would be read as filter syntax.
constexpr const char kUserFilter[] = "(&(objectclass=person)(uid=%s))";
constexpr const char kGroupFilter[] = "(&(objectclass=groupofuniquenames)(cn=%s))";

// Replaces the first "%s" of fmt, which must contain one because the search result is used
// untested. The value is appended as it is, so a "%s" inside it stays plain text.
std::string Format(const char* fmt, const std::string& value) {
  std::string out;
  const char* p = std::strstr(fmt, "%s");
  out.assign(fmt, p - fmt);
  out += value;
  out += p + 2;
  return out;
}

// The domain's configuration: "Backend" below "Principal\<domain>", then the
// first server entry's values of that backend.
struct DomainConfig {
  std::string backend, host, userPath, groupPath;
  // 389 is the standard LDAP port. This and the timeout in seconds stay in force when the
  // configuration has no value or has 0.
  TQULONG port = 389;
  TQULONG timeout = 60;
};

// Reads a value of up to cap characters; the buffer has one more for the terminator. An empty
// value counts as missing, and on false *out keeps what it held.
bool ReadString(EZgds& gds, const std::string& path, const char* name, std::string* out, TQULONG cap) {
  std::string buf(cap + 1, '\0');
  TQULONG size = cap + 1;
  if (gds.GetStringValue(path.c_str(), name, buf.data(), &size, 0) != TQ_S_OK || buf[0] == '\0') return false;
  out->assign(buf.c_str());
  return true;
}

bool ReadBackendName(ITQContext* ctx, const char* domain, std::string* backend) {
  EZgds gds(ctx, EZGDS_VERSION);
  std::string path = "Principal";
  // Domain "sales" is read from "Principal\sales"; without a domain the value directly below
  // "Principal" is used.
  if (domain != nullptr && domain[0] != '\0') path += std::string("\\") + domain;
  // The backend name becomes part of a configuration path in ServerPath, so it must pass the name
  // check first.
  return ReadString(gds, path, "Backend", backend, 30) && TQPrincipalNameOk(backend->c_str());
}

// Backend "corp" gives "GDS\Backends\LDAP\corp\0". The last part is a backslash and the digit 0,
// the first server entry, not a NUL.
std::string ServerPath(const std::string& backend) { return "GDS\\Backends\\LDAP\\" + backend + "\\0"; }

// Backend, both paths and, with needHost, the host are required; port and timeout are optional.
// After a false return *c may be partly filled and must not be used.
bool ReadDomainConfig(ITQContext* ctx, const char* domain, DomainConfig* c, bool needHost) {
  if (!ReadBackendName(ctx, domain, &c->backend)) return false;
  EZgds gds(ctx, EZGDS_PRODUCT);
  std::string path = ServerPath(c->backend);
  if (needHost && !ReadString(gds, path, "Host", &c->host, 255)) return false;
  if (!ReadString(gds, path, "UserPath", &c->userPath, 255)) return false;
  if (!ReadString(gds, path, "GroupPath", &c->groupPath, 255)) return false;
  TQULONG v = 0;
  if (gds.GetLongValue(path.c_str(), "Port", &v, 0) == TQ_S_OK && v != 0) c->port = v;
  v = 0;
  if (gds.GetLongValue(path.c_str(), "Timeout", &v, 0) == TQ_S_OK && v != 0) c->timeout = v;
  return true;
}

// A simple bind as dn on a new session of its own; the LDAP result code.
int BindOnce(const std::string& host, TQULONG port, TQULONG timeout, const char* dn,
             const unsigned char* password) {
  std::string uri = "ldap://" + host + ":" + std::to_string(port);
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS || ld == nullptr) return LDAP_CONNECT_ERROR;
  int version = LDAP_VERSION3;
  // Protocol version 3 has to be set before the bind, because ldap_sasl_bind_s does not work with
  // version 2.
  int rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  struct timeval tv {
    static_cast<time_t>(timeout), 0
  };
  // One limit covers making the connection, the next covers waiting for replies. Without them a
  // silent server could hold the caller for as long as the system's own limits allow.
  if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  if (rc == LDAP_OPT_SUCCESS) {
    struct berval cred;
    cred.bv_val = const_cast<char*>(reinterpret_cast<const char*>(password));
    // A null password becomes an empty credential, which together with a null dn makes an
    // anonymous bind.
    cred.bv_len = password != nullptr ? std::strlen(cred.bv_val) : 0;
    rc = ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  } else {
    // An option status is not an LDAP result code, so a failure is turned into one that
    // TQLDAPMgr::Authenticate counts as a local failure and not as a refused password.
    rc = LDAP_LOCAL_ERROR;
  }
  // Also frees the handle, so it runs after a failed bind as well.
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc;
}

// The first attribute type and value of a DN's first component; false for
// a DN that does not parse.
bool FirstAva(const char* text, std::string* type, std::string* value) {
  LDAPDN dn = nullptr;
  // The parser removes escapes: "uid=a\,b,ou=x" yields type "uid" and value "a,b". An empty text
  // may parse to a null DN, which counts as false here.
  if (ldap_str2dn(text, &dn, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || dn == nullptr) return false;
  bool ok = false;
  if (dn[0] != nullptr && dn[0][0] != nullptr) {
    LDAPAVA* ava = dn[0][0];
    // Copied by length before ldap_dnfree, because the attribute and value point into the parsed
    // DN.
    type->assign(ava->la_attr.bv_val, ava->la_attr.bv_len);
    value->assign(ava->la_value.bv_val, ava->la_value.bv_len);
    ok = true;
  }
  ldap_dnfree(dn);
  return ok;
}

// Attributes that hold passwords, their hashes or history, or private keys,
// in the common schemas; a backend's "SecretAttributes" adds its own.
constexpr const char* kSecretAttributes[] = {"userPassword",
                                             "authPassword",
                                             "passwordHistory",
                                             "pwdHistory",
                                             "unicodePwd",
                                             "ntUserNtPassword",
                                             "netscapeReversiblePassword",
                                             "nsBindPassword",
                                             "sambaLMPassword",
                                             "sambaNTPassword",
                                             "sambaPasswordHistory",
                                             "sambaClearTextPassword",
                                             "sambaPreviousClearTextPassword",
                                             "userPKCS12",
                                             "krbPrincipalKey"};

bool AsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Attribute names compare without regard to ASCII letter case, whatever the
// process's locale.
bool SameAttribute(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Setting bit 0x20 folds case only for letters. Without the two letter tests "@" (0x40) and
    // "`" (0x60) would compare equal.
    if (x != y && !(AsciiAlpha(x) && AsciiAlpha(y) && (x | 0x20) == (y | 0x20))) return false;
  }
  return true;
}
bool KeyChar(unsigned char c) { return AsciiAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }

// The attribute type of an attribute description written as a name with
// options (RFC 4512: keystring *( ";" 1*keychar )); empty for anything else
// (numeric identifiers, "*", "+", "1.1", lists).
std::string AttributeType(const char* text) {
  if (text == nullptr || !AsciiAlpha(static_cast<unsigned char>(text[0]))) return std::string();
  std::size_t n = std::strlen(text);
  // type == n means that no ";" has been seen yet. The first one fixes the end of the name, and
  // later options are only checked.
  std::size_t type = n;
  bool optionStart = false;
  for (std::size_t i = 1; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ';') {
      // Two semicolons in a row leave an empty option, so "cn;;x" is rejected; the test after the
      // loop rejects "cn;" for the same reason.
      if (optionStart) return std::string();
      if (type == n) type = i;
      optionStart = true;
    } else if (KeyChar(c)) {
      optionStart = false;
    } else {
      return std::string();
    }
  }
  if (optionStart) return std::string();
  // "userPassword;x-a" gives "userPassword", so an option cannot hide a name from the comparison
  // with the secret lists.
  return std::string(text, type);
}

// The backend's own list: names separated by commas or blanks, options
// dropped.
std::vector<std::string> SecretList(const std::string& text) {
  // "pin, badge;x-old" gives "pin" and "badge". The blank after the comma makes an empty item,
  // which AttributeType turns into an empty type that is not stored.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of(", \t", i);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(i, end - i);
    std::string type = AttributeType(item.c_str());
    if (!type.empty()) out.push_back(type);
    i = end + 1;
  }
  return out;
}

}  // namespace

namespace {

// A first RDN written plainly: letters for the type, then "=", then a value
// of letters, digits and "-._@" only, ended by "," or the end of the text.
// Such an RDN reads the same to any RFC 4514 parser: no escapes, quotes,
// spaces, hex form or further AVAs.  False for anything else.
bool PlainFirstAva(const char* text, std::string_view* type, std::string_view* value) {
  // On success both views point into text and live no longer than it does. PlainRest relies on
  // this to carry on from the end of the value.
  const char* p = text;
  while (AsciiAlpha(static_cast<unsigned char>(*p))) ++p;
  if (p == text || *p != '=') return false;
  *type = std::string_view(text, static_cast<std::size_t>(p - text));
  const char* v = ++p;
  for (;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (AsciiAlpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '@') continue;
    if (c != ',' && c != '\0') return false;
    break;
  }
  // An empty value is not treated as plain, so it goes on to the full parse.
  if (p == v) return false;
  *value = std::string_view(v, static_cast<std::size_t>(p - v));
  return true;
}

// Whether the rest of a DN after its first value (`p`: the "," or the end)
// is written plainly too: further components as PlainFirstAva describes,
// each ended by "," and the last by the end of the text.  Such a DN reads
// the same to any RFC 4514 parser.
bool PlainRest(const char* p) {
  while (*p == ',') {
    std::string_view type, value;
    // Each round needs a complete component after the comma, so "uid=ann," fails while
    // "uid=ann,ou=people,o=x" is walked to its end.
    if (!PlainFirstAva(p + 1, &type, &value)) return false;
    p = value.data() + value.size();
  }
  return *p == '\0';
}

// Compares a view, which has no terminator of its own, with a C string. A NUL met early in b means
// b is shorter; the final test catches a b that is longer.
bool SameNameView(std::string_view a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (y == 0) return false;
    if (x != y && !(AsciiAlpha(x) && AsciiAlpha(y) && (x | 0x20) == (y | 0x20))) return false;
  }
  return b[i] == '\0';
}

}  // namespace

bool TQLDAPMemberIs(const char* member, const char* user) {
  if (member == nullptr || user == nullptr) return false;
  // Most members of a group are somebody else: a plainly written first RDN
  // that names another is settled without parsing the whole DN.  A match
  // is settled so too when the rest of the DN is plain as well; anything
  // else goes through libldap's parse, which also checks the rest.
  std::string_view plainType, plainValue;
  if (PlainFirstAva(member, &plainType, &plainValue)) {
    // For user "ann" the member "uid=bob,ou=people" ends here. A first component of another type,
    // such as cn, is no match either, so a group listed as a member is not taken for a user.
    if (!SameNameView(plainType, "uid") || !SameNameView(plainValue, user)) return false;
    if (PlainRest(plainValue.data() + plainValue.size())) return true;
  }
  std::string type, value;
  // Reached for escaped, quoted or otherwise unusual spellings. The DN must parse as a whole
  // before its first value is compared.
  return FirstAva(member, &type, &value) && TQPrincipalSameName(type.c_str(), "uid") &&
         TQPrincipalSameName(value.c_str(), user);
}

std::string TQLDAPFilterEscape(const char* value) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  if (value == nullptr) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != 0; ++p) {
    // These bytes have a meaning in a search filter or are control characters; each becomes a
    // backslash and two hex digits, so "a*b" turns into "a\2ab". Bytes from 0x80 up pass
    // unchanged, which keeps UTF-8 names whole.
    if (*p == '*' || *p == '(' || *p == ')' || *p == '\\' || *p < 0x20 || *p == 0x7f) {
      out += '\\';
      out += hex[*p >> 4];
      out += hex[*p & 15];
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

std::string TQLDAPDNEscape(const char* value) {
  std::string out;
  if (value == nullptr) return out;
  std::size_t n = std::strlen(value);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    // Exactly the characters RFC 4514 requires escaped: a directory that
    // compares escaped and plain forms as different strings must still
    // find the entry.  A NUL cannot occur in the text.
    bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == n && c == ' ');
    if (edge || c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

TQLDAPConn::TQLDAPConn(ITQContext* context, const char* key, const char* domain)
    : TQHashEl(key), context_(TQComPtr<ITQContext>::share(context)) {
  // The object keeps its own copy, because Init reads the domain after the constructor has
  // returned and the caller's text need not live that long.
  if (domain != nullptr) {
    std::size_t n = std::strlen(domain) + 1;
    domain_ = new (std::nothrow) char[n];
    if (domain_ != nullptr) std::memcpy(domain_, domain, n);
  }
}

TQLDAPConn::~TQLDAPConn() {
  // The backend goes before the context through which it was obtained.
  backend_.reset();
  delete[] domain_;
  context_.reset();
}

// Must succeed before the connection is used. backend_ is set as the last step, so after a failure
// it is still empty and both Search and Login refuse to work.
TQSTATUS TQLDAPConn::Init() {
  std::string backend;
  if (!ReadBackendName(context_.get(), domain_, &backend)) return TQ_E_FAIL;
  TQComPtr<ITQModuleGDS> gds;
  if (TQContextGet(context_.get(), "IID_ITQModuleGDS", gds.put()) != TQ_S_OK || !gds) return TQ_E_FAIL;
  TQComPtr<LDAPBackEnd> b(TQGDSMapElem::createLDAPBackEnd(gds.get(), backend.c_str()));
  gds.reset();
  if (!b) return TQ_E_FAIL;
  EZgds conf(context_.get(), EZGDS_PRODUCT);
  std::string path = ServerPath(backend);
  // The sizes are passed by address: they give the room in the member arrays on the way in, so
  // they must be set before the calls.
  TQULONG us = sizeof userPath_, gs = sizeof groupPath_;
  if (conf.GetStringValue(path.c_str(), "UserPath", userPath_, &us, 0) != TQ_S_OK ||
      conf.GetStringValue(path.c_str(), "GroupPath", groupPath_, &gs, 0) != TQ_S_OK)
    return TQ_E_FAIL;
  std::string secrets;
  // The extra list is optional. Without it secrets_ stays empty and the built-in names still
  // apply.
  if (ReadString(conf, path, "SecretAttributes", &secrets, 1023)) secrets_ = SecretList(secrets);
  backend_ = std::move(b);
  return TQ_S_OK;
}

TQSTATUS TQLDAPConn::Status() { return TQ_S_OK; }

bool TQLDAPConn::IsSecretAttribute(const char* attribute) const {
  std::string type = AttributeType(attribute);
  // A name that cannot be reduced to an attribute type counts as secret. A numeric identifier or
  // "*" could otherwise bring back a password attribute without matching a name in the lists.
  if (type.empty()) return true;
  for (const char* secret : kSecretAttributes) {
    if (SameAttribute(type, secret)) return true;
  }
  for (const std::string& secret : secrets_) {
    if (SameAttribute(type, secret.c_str())) return true;
  }
  return false;
}

namespace {

// Replies are read through a read-ahead buffer on the server's connection:
// libldap otherwise reads each message with two reads (its header, then the
// rest) and waits on the socket before each message, where a reply's entry
// and its result mostly arrive together and one read takes both.  Called
// with the backend lock held, which every user of the handle takes.
//
// The layer goes on a handle with an open connection only (it reads through
// the transport below it), once.  The backend replaces a handle whose
// connection broke; a handle that libldap reopened in place would get its
// new transport on top, leaving the old layer below it, emptied by the
// close and unused: the replies are still read right, only without the
// read-ahead.
void ReadAhead(LDAP* ld) {
  Sockbuf* sb = nullptr;
  if (ld == nullptr || ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || sb == nullptr) return;
  ber_socket_t fd = -1;
  // The conditions are an open descriptor, a TCP transport below, and no read-ahead layer yet. The
  // last one matters because Search calls this for every server each time and layers would
  // otherwise pile up.
  if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) != 1 ||
      ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_tcp) != 1 ||
      ber_sockbuf_ctrl(sb, LBER_SB_OPT_HAS_IO, &ber_sockbuf_io_readahead) == 1)
    return;
  ber_sockbuf_add_io(sb, &ber_sockbuf_io_readahead, LBER_SBIOD_LEVEL_PROVIDER, nullptr);
}

}  // namespace

// Runs one subtree search and passes the reply to read while the backend lock is held. read must
// copy out what it needs, because the message is freed before this returns. It is called only for
// LDAP_SUCCESS; with any other code the caller's variables keep their starting values.
template <class F>
int TQLDAPConn::Search(const char* base, const std::string& filter, char** attrs, int sizeLimit, F&& read) {
  if (!backend_) return LDAP_SERVER_DOWN;
  TQLockGuard hold(backend_->m_lock);
  // Done before the search, so a connection that this search opens gets its layer at the next
  // call.
  for (LDAPServer* s = backend_->servers(); s != nullptr; s = s->m_pNext) ReadAhead(s->m_ld);
  LDAP* ld = nullptr;
  LDAPMessage* res = nullptr;
  int rc = backend_->search(ld, base, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr, nullptr, nullptr,
                            sizeLimit, &res);
  if (rc == LDAP_SUCCESS && ld != nullptr && res != nullptr) read(ld, res);
  // Freed whatever the code is, since a failed search can still deliver a message.
  if (res != nullptr) ldap_msgfree(res);
  return rc;
}

// Checks a name and password against the first server of the backend. An empty or null user makes
// an anonymous bind and the password is then ignored.
TQSTATUS TQLDAPConn::Login(const char* user, const unsigned char* password) {
  if (!backend_) return TQ_E_FAIL;
  LDAPServer* server = backend_->servers();
  if (server == nullptr || server->m_host == nullptr) return TQ_E_FAIL;
  std::string dn;
  if (user != nullptr && user[0] != '\0') {
    if (password == nullptr || password[0] == '\0') return TQ_E_FAIL;  // never an unauthenticated bind
    // User "a,b" gives "uid=a\,b," followed by userPath_. Without the escape the comma would start
    // a new DN component and the bind would address another entry.
    dn = "uid=" + TQLDAPDNEscape(user) + "," + userPath_;
  }
  int rc = BindOnce(server->m_host, static_cast<TQULONG>(server->m_port),
                    static_cast<TQULONG>(server->m_timeout.tv_sec), dn.empty() ? nullptr : dn.c_str(),
                    dn.empty() ? nullptr : password);
  return rc == LDAP_SUCCESS ? TQ_S_OK : TQ_E_FAIL;
}

// Answers 1 for found and 0 for not found, or an error status. Callers have to compare with 1,
// because neither TQ_S_OK nor a nonzero test means "found" here.
TQSTATUS TQLDAPConn::IsValidUser(const char* user) {
  if (user == nullptr || user[0] == '\0') return TQ_E_INVALIDARG;
  bool found = false;
  // "1.1" asks the server for no attributes at all; only the presence of an entry matters.
  char* attrs[] = {const_cast<char*>("1.1"), nullptr};
  int rc = Search(userPath_, Format(kUserFilter, TQLDAPFilterEscape(user)), attrs, 0,
                  [&](LDAP* ld, LDAPMessage* res) { found = ldap_first_entry(ld, res) != nullptr; });
  if (rc != LDAP_SUCCESS) return TQ_E_FAIL;
  return found ? 1 : 0;
}

// Same answers as IsValidUser, looked up by cn below groupPath_.
TQSTATUS TQLDAPConn::IsValidGroup(const char* group) {
  if (group == nullptr || group[0] == '\0') return TQ_E_INVALIDARG;
  bool found = false;
  char* attrs[] = {const_cast<char*>("dn"), nullptr};
  int rc = Search(groupPath_, Format(kGroupFilter, TQLDAPFilterEscape(group)), attrs, 0,
                  [&](LDAP* ld, LDAPMessage* res) { found = ldap_first_entry(ld, res) != nullptr; });
  if (rc != LDAP_SUCCESS) return TQ_E_FAIL;
  return found ? 1 : 0;
}

// Returns TQ_S_OK for a member only. A user who is not a member, an unknown group and a failed
// search all give TQ_E_FAIL, so callers cannot tell these apart.
TQSTATUS TQLDAPConn::IsUserInGroup(const char* group, const char* user) {
  if (group == nullptr || group[0] == '\0') return TQ_E_INVALIDARG;
  if (user == nullptr || user[0] == '\0') return TQ_E_FAIL;
  bool entry = false, member = false;
  char* attrs[] = {const_cast<char*>("uniquemember"), nullptr};
  int rc = Search(groupPath_, Format(kGroupFilter, TQLDAPFilterEscape(group)), attrs, 0,
                  [&](LDAP* ld, LDAPMessage* res) {
                    // Only the first matching entry is examined, even if several groups below
                    // groupPath_ share the cn.
                    LDAPMessage* e = ldap_first_entry(ld, res);
                    if (e == nullptr) return;
                    entry = true;
                    struct berval** vals = ldap_get_values_len(ld, e, "uniquemember");
                    for (int i = 0; vals != nullptr && vals[i] != nullptr && !member; ++i) {
                      // Values come with a length and need not end in a NUL, so they are copied
                      // into a string before being compared as C text.
                      std::string text(vals[i]->bv_val, vals[i]->bv_len);
                      member = TQLDAPMemberIs(text.c_str(), user);
                    }
                    if (vals != nullptr) ldap_value_free_len(vals);
                  });
  if (rc != LDAP_SUCCESS || !entry) return TQ_E_FAIL;
  return member ? TQ_S_OK : TQ_E_FAIL;
}

// Copies the first value of the first attribute of the first entry found. IsSecretAttribute is
// applied to the name the server answers with, in addition to the check GetUserInfo makes on the
// name asked for.
TQSTATUS TQLDAPConn::GetValue(const char* base, const char* filter, char** attrs, TQULONG*, char* buf,
                              TQULONG* size) {
  if (buf == nullptr || size == nullptr || *size == 0 || filter == nullptr) return TQ_E_INVALIDARG;
  bool got = false;
  // Kept apart because *size is overwritten when the value is cut.
  TQULONG cap = *size;
  int rc = Search(base, filter, attrs, 0, [&](LDAP* ld, LDAPMessage* res) {
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (e == nullptr) return;
    BerElement* ber = nullptr;
    char* a = ldap_first_attribute(ld, e, &ber);
    // The directory may answer under another name than the one asked (a
    // subtype of it, or another name of the same type): a secret is never
    // copied out whatever was asked.
    if (a != nullptr && IsSecretAttribute(a)) {
      ldap_memfree(a);
      a = nullptr;
    }
    if (a != nullptr) {
      struct berval** vals = ldap_get_values_len(ld, e, a);
      if (vals != nullptr && vals[0] != nullptr) {
        std::size_t n = vals[0]->bv_len;
        // Strictly less, to leave room for the NUL. With room for 4, "abcdef" is stored as "abc"
        // and *size becomes 6; a value that fits leaves *size alone. Both cases succeed.
        if (n < cap) {
          std::memcpy(buf, vals[0]->bv_val, n);
          buf[n] = '\0';
        } else {
          std::memcpy(buf, vals[0]->bv_val, cap - 1);
          buf[cap - 1] = '\0';
          *size = static_cast<TQULONG>(n);
        }
        got = true;
      }
      if (vals != nullptr) ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    // The 0 tells ber_free to leave the underlying buffer alone, as it belongs to the message that
    // Search frees.
    if (ber != nullptr) ber_free(ber, 0);
  });
  if (rc != LDAP_SUCCESS || !got) return TQ_E_FAIL;
  return TQ_S_OK;
}

TQSTATUS TQLDAPConn::GetUserInfo(const char* user, const char* attribute, TQULONG* unused, char* buf,
                                 TQULONG* size) {
  if (attribute == nullptr || attribute[0] == '\0') return TQ_E_INVALIDARG;
  if (user == nullptr || user[0] == '\0') return TQ_E_FAIL;
  // Password attributes are never read for anybody, as the store never
  // hands out a user's authentication data.
  if (IsSecretAttribute(attribute)) return TQ_E_FAIL;
  // Unlike kUserFilter this does not ask for the object class person, so any entry below userPath_
  // with that uid can answer.
  std::string filter = "(uid=" + TQLDAPFilterEscape(user) + ")";
  char* attrs[] = {const_cast<char*>(attribute), nullptr};
  return GetValue(userPath_, filter.c_str(), attrs, unused, buf, size);
}

// What is listed depends on the names given: group and user list the members of the group, group
// alone lists group names, user alone lists user names, and neither lists every group. Each result
// is appended as its name, a long with its type and a short 0; *count tells how many were written.
TQSTATUS TQLDAPConn::EnumPrincipals(const char* group, const char* user, TQULONG sizeLimit, ITQGrowableBuffer* buf,
                                    int* count) {
  if (count == nullptr || buf == nullptr) return TQ_E_INVALIDARG;
  *count = 0;
  // "*" lists every entry; any other text is one name.
  auto value = [](const char* v) { return std::strcmp(v, "*") == 0 ? std::string("*") : TQLDAPFilterEscape(v); };
  bool hasGroup = group != nullptr && group[0] != '\0';
  bool hasUser = user != nullptr && user[0] != '\0';
  const char* base = groupPath_;
  std::string filter;
  const char* attr = "cn";
  if (hasGroup) {
    filter = Format(kGroupFilter, value(group));
    if (hasUser) attr = "uniquemember";
  } else if (hasUser) {
    base = userPath_;
    filter = Format(kUserFilter, value(user));
    attr = "uid";
  } else {
    filter = Format(kGroupFilter, "*");
  }
  char* attrs[] = {const_cast<char*>(attr), nullptr};
  TQSTATUS st = TQ_S_OK;
  int rc = Search(base, filter, attrs, static_cast<int>(sizeLimit), [&](LDAP* ld, LDAPMessage* res) {
    // Room for the count, which AdminEnumLDAPPrincipalImpl fills in later. Together with the short
    // that function wrote before, it forms the four-byte header that the reader skips.
    if (buf->AppendShort(1, 0) != TQ_S_OK) {
      st = TQ_E_OUTOFMEMORY;
      return;
    }
    for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr && st == TQ_S_OK; e = ldap_next_entry(ld, e)) {
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
        bool member = TQPrincipalSameName(a, "uniquemember");
        // Values of cn are group names and get type 2. Those of uid and uniquemember get type 1,
        // so members are reported as users.
        TQULONG type = TQPrincipalSameName(a, "cn") ? 2 : 1;
        struct berval** vals = ldap_get_values_len(ld, e, a);
        for (int i = 0; vals != nullptr && vals[i] != nullptr && st == TQ_S_OK; ++i) {
          std::string name(vals[i]->bv_val, vals[i]->bv_len);
          if (member) {
            std::string t, v;
            // A member whose DN does not parse is left out without failing the whole list.
            // Otherwise only the first value is kept: "uid=ann,ou=people" is listed as "ann".
            if (!FirstAva(name.c_str(), &t, &v)) continue;
            name = v;
          }
          // The reader finds the end of a name by its NUL, so a name containing one would shift
          // every record after it.
          if (name.find('\0') != std::string::npos) continue;
          if (buf->AppendString(name.data()) != TQ_S_OK || buf->AppendLong(1, type) != TQ_S_OK ||
              buf->AppendShort(1, 0) != TQ_S_OK) {
            // Ends the value and entry loops through their tests of st. The attribute loop still
            // runs on, which frees the remaining attribute names and values of this entry.
            st = TQ_E_OUTOFMEMORY;
          } else {
            ++*count;
          }
        }
        if (vals != nullptr) ldap_value_free_len(vals);
        ldap_memfree(a);
      }
      if (ber != nullptr) ber_free(ber, 0);
    }
  });
  if (rc != LDAP_SUCCESS) return TQ_E_FAIL;
  return st;
}

// ---------------------------------------------------------------------------

TQLDAPMgr::TQLDAPMgr(ITQContext* context)
    : TQHashTable(TQHASH_KEY_STRING, 41, 1), context_(TQComPtr<ITQContext>::share(context)) {}

TQLDAPMgr::~TQLDAPMgr() {
  // The table holds one reference on each connection, taken at insert and
  // dropped here; others may still hold theirs.
  for (;;) {
    // Starts over after every removal, so the walk does not depend on a position that remove() may
    // have upset.
    resetPosition();
    TQHashEl* e = getNextElement();
    if (e == nullptr) break;
    remove(e->getKey());
    // Takes over the table's reference without adding one and drops it at the end of the round.
    // This has to follow remove(), which still needs the element's key.
    TQComPtr<TQLDAPConn> held(static_cast<TQLDAPConn*>(e));
  }
  context_.reset();
}

// Returns the connection cached under the key, or makes, initializes and stores a new one. The
// caller receives a reference of its own in either case.
TQSTATUS TQLDAPMgr::CreateConn(const char* domain, const char* user, const unsigned char* password,
                               TQLDAPConn** out) {
  if (out == nullptr || domain == nullptr || domain[0] == '\0') return TQ_E_INVALIDARG;
  *out = nullptr;
  std::string key = domain;
  // Missing parts are spelled out, so domain "sales" without user and password has the key
  // "salesNullNull". This is the entry that the principals of that domain share.
  key += user != nullptr ? user : "Null";
  key += password != nullptr ? reinterpret_cast<const char*>(password) : "Null";
  // Held from the lookup to the insert, so two threads asking for the same key cannot both create
  // a connection. Others wait while Init runs.
  TQLockGuard hold(lock_);
  if (TQHashEl* e = lookup(key.c_str())) {
    *out = TQComPtr<TQLDAPConn>::share(static_cast<TQLDAPConn*>(e)).detach();
    return TQ_S_OK;
  }
  TQComPtr<TQLDAPConn> c(new (std::nothrow) TQLDAPConn(context_.get(), key.c_str(), domain));
  if (!c) return TQ_E_OUTOFMEMORY;
  // A connection that failed to initialize is not stored, so the next call tries again with the
  // configuration as it is then.
  if (c->Init() != TQ_S_OK) return TQ_E_FAIL;
  // The table keeps the creation reference (dropped in the destructor).
  insert(c.get());
  // The caller gets an additional reference here; the detach that follows then leaves the first
  // one with the table.
  c.copy_to(out);
  c.detach();
  return TQ_S_OK;
}

// Reads the configuration and binds on a fresh session at each call, without using the cached
// connections. An empty password is refused up front, because a simple bind with a name and no
// password may succeed without proving anything.
TQSTATUS TQLDAPMgr::Authenticate(const char* domain, const char* user, const unsigned char* password) {
  if (domain == nullptr || domain[0] == '\0' || user == nullptr || user[0] == '\0' || password == nullptr ||
      password[0] == '\0')
    return TQ_E_INVALIDARG;
  // The domain becomes part of a configuration path, so it must pass the name check before
  // ReadDomainConfig uses it.
  if (!TQPrincipalNameOk(domain)) return TQ_E_INVALIDARG;
  DomainConfig c;
  if (!ReadDomainConfig(context_.get(), domain, &c, true)) return TQ_E_FAIL;
  std::string dn = "uid=" + TQLDAPDNEscape(user) + ", " + c.userPath;
  int rc = BindOnce(c.host, c.port, c.timeout, dn.c_str(), password);
  if (rc == LDAP_SUCCESS) return TQ_S_OK;
  // These codes mean that the directory could not be asked, and give TQ_E_FAIL. Every other
  // failure, such as wrong credentials, gives TQ_E_NOTREAD.
  if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_LOCAL_ERROR || rc == LDAP_TIMEOUT)
    return TQ_E_FAIL;
  return TQ_E_NOTREAD;
}

// ---------------------------------------------------------------------------

TQSTATUS AdminEnumLDAPPrincipalImpl(ITQModulePrincipal* module, ITQContext*, const char* domain, const char* group,
                                    const char* user, ITQGrowableBuffer* buf) {
  if (module == nullptr || buf == nullptr) return TQ_E_INVALIDARG;
  // The buffer may already hold data, so the record's position is remembered and its length is
  // counted from here.
  TQULONG start = buf->GetContentSize();
  // Room for the record length, which is known only after the listing.
  if (buf->AppendShort(1, 0) != TQ_S_OK) return TQ_E_OUTOFMEMORY;
  TQComPtr<ITQPrincipalGroup> root;
  if (module->GetPrincipalGroup(domain, root.put()) != TQ_S_OK || !root) return TQ_E_FAIL;
  TQComPtr<ITQObject> self;
  // Asks for IID_INULL because LDAPPrincipalGroup answers it with its AsObject() pointer, from
  // which the casts below lead back to the class. They require that the module's group for this
  // domain is an LDAPPrincipalGroup.
  if (TQAs(root.get(), IID_INULL, self) != TQ_S_OK || !self) return TQ_E_FAIL;
  auto* g = static_cast<LDAPPrincipalGroup*>(static_cast<ITQPrincipal*>(self.get()));
  // Must come before Conn() is used: the root's constructor may have failed to get a connection,
  // and this tries again.
  TQSTATUS st = g->Connect();
  int count = 0;
  if (st == TQ_S_OK) st = g->Conn()->EnumPrincipals(group, user, 500, buf, &count);
  // A listing that broke off still gets its header filled in, provided that both header shorts
  // were written.
  if (st == TQ_S_OK || buf->GetContentSize() >= start + 4) {
    TQULONG end = buf->GetContentSize();
    TQULONG length = end - start;
    // Goes back to write the length and the count over the two placeholders, then returns to the
    // end so that later appends follow the record. For the single user "ann" the length is 4 + 4 +
    // 4 + 2 = 14 and the count is 1.
    buf->ResetCursor();
    buf->OffsetCursor(static_cast<TQLONG>(start));
    if (length >= 4) {
      buf->AppendShort(1, static_cast<TQUSHORT>(length & 0xFFFF));
      buf->AppendShort(1, static_cast<TQUSHORT>(count & 0xFFFF));
    }
    buf->ResetCursor();
    buf->OffsetCursor(static_cast<TQLONG>(end));
  }
  return st;
}

// ---------------------------------------------------------------------------

LDAPPrincipalUser::LDAPPrincipalUser(PrincipalModule* module, const char* name, const char* domain)
    : Principal(module, TQPRINCIPAL_USER, nullptr, name, domain) {}

TQSTATUS LDAPPrincipalUser::QueryExtra(const GUID& iid, void** out) {
  if (iid == IID_ITQPrincipalUser) return TQAnswer<ITQPrincipalUser>(this, out);
  if (iid == IID_ITQAuthenticator) return TQAnswer<ITQAuthenticator>(this, out);
  return TQ_E_NOIFACE_ALT;
}

TQSTATUS LDAPPrincipalUser::GetAuthData(TQULONG, TQULONG, char* buf, TQULONG size) {
  // Emptied before failing, so a caller that reads the buffer despite the status finds an empty
  // text and not old contents.
  if (buf != nullptr && size != 0) buf[0] = '\0';
  return TQ_E_FAIL;
}
TQSTATUS LDAPPrincipalUser::SetAuthData(TQULONG, TQULONG, const char*) { return TQ_E_FAIL; }
TQSTATUS LDAPPrincipalUser::SetAssocData(const char*, const char*, TQULONG, ITQObject*) { return TQ_E_FAIL; }
TQSTATUS LDAPPrincipalUser::AuthenticateContinue(TQULONG, unsigned char*, TQULONG, ITQCred*, ITQCred**) {
  return TQ_S_OK;
}

TQSTATUS LDAPPrincipalUser::Authenticate(const char* domain, TQULONG flags, TQULONG, const char* user,
                                         unsigned char* password, TQULONG length, ITQCred**) {
  if (user == nullptr || flags != 0) return TQ_E_FAIL;
  // Without a domain in the call the principal's own is used. If that is missing too,
  // TQLDAPMgr::Authenticate rejects the call.
  if (domain == nullptr || domain[0] == '\0') domain = domain_;
  if (!module_ || module_->LDAPMgr() == nullptr) return TQ_E_FAIL;
  // The password is the given bytes up to a NUL.
  std::string clear;
  // At most length bytes are read, so the password needs no terminator. A null password leaves the
  // text empty, and the manager refuses an empty one.
  if (password != nullptr)
    clear.assign(reinterpret_cast<const char*>(password),
                 strnlen(reinterpret_cast<const char*>(password), length));
  TQSTATUS st =
      module_->LDAPMgr()->Authenticate(domain, user, reinterpret_cast<const unsigned char*>(clear.c_str()));
  // explicit_bzero is used because the compiler may drop an ordinary memset on memory that is not
  // read again. It has to run before either return.
  explicit_bzero(clear.data(), clear.size());
  if (st == TQ_S_OK) return TQ_S_OK;
  // Records the user and domain but not the password. The caller gets TQ_E_FAIL whether the server
  // refused the bind or could not be reached.
  module_->Log(TQPRINC_MSG_BIND, user, domain != nullptr ? domain : "");
  return TQ_E_FAIL;
}

// Looks among the data kept by Principal first and asks the directory only when that succeeds with
// nothing found. The name then serves as the LDAP attribute name.
TQSTATUS LDAPPrincipalUser::GetAssocData(const char* name, TQULONG flags, ITQObject** out) {
  if (out == nullptr || name == nullptr || name[0] == '\0') return TQ_E_INVALIDARG;
  *out = nullptr;
  TQSTATUS st = Principal::GetAssocData(name, flags, out);
  if (st != TQ_S_OK || *out != nullptr) return st;
  if (!module_ || module_->LDAPMgr() == nullptr || domain_ == nullptr) return TQ_E_FAIL;
  TQComPtr<TQLDAPConn> conn;
  // Null user and password select the domain's shared connection, which the manager keeps after
  // this reference is dropped.
  if (module_->LDAPMgr()->CreateConn(domain_, nullptr, nullptr, conn.put()) != TQ_S_OK || !conn) {
    module_->Log(TQPRINC_MSG_NOCONN, "anonymous", domain_);
    return TQ_E_FAIL;
  }
  // The attribute's value comes back as a buffer holding its text.
  char value[4096];
  // Includes the terminator, so at most 4095 bytes of the value are returned.
  TQULONG size = sizeof value;
  if (conn->GetUserInfo(name_, name, nullptr, value, &size) != TQ_S_OK) {
    // An attribute that is absent or withheld is logged but is no error: the result is still
    // TQ_S_OK with *out null, so callers must test *out.
    module_->Log(TQPRINC_MSG_ATTR, name);
  } else {
    ITQBuffer* b = TQCreateBufferFromString(value);
    if (b != nullptr) *out = b;
  }
  return TQ_S_OK;
}

// ---------------------------------------------------------------------------

LDAPPrincipalGroup::LDAPPrincipalGroup(PrincipalModule* module, ITQGDSKey*, const char* name, const char* domain,
                                       char root)
    : Principal(module, TQPRINCIPAL_GROUP, nullptr, name, domain), root_(root) {
  // Only a root group connects at construction; other groups wait for Connect. A failure here is
  // logged and leaves conn_ empty, and a later Connect tries again.
  if (root_ && module_) {
    TQLDAPMgr* mgr = module_->LDAPMgr();
    const char* d = domain_ != nullptr ? domain_ : TQPRINCIPAL_DEFAULT_DOMAIN;
    if (mgr == nullptr || mgr->CreateConn(d, nullptr, nullptr, conn_.put()) != TQ_S_OK) {
      conn_.reset();
      module_->Log(TQPRINC_MSG_NOCONN, "anonymous", d);
    }
  }
}

LDAPPrincipalGroup::~LDAPPrincipalGroup() { Disconnect(); }

TQSTATUS LDAPPrincipalGroup::QueryExtra(const GUID& iid, void** out) {
  if (iid == IID_ITQPrincipalGroup) return TQAnswer<ITQPrincipalGroup>(this, out);
  if (iid == IID_INULL) return TQAnswer<ITQObject>(AsObject(), out);
  return TQ_E_NOIFACE_ALT;
}

// Can be called repeatedly: an existing connection is kept. After success both domain_ and conn_
// are set, which the methods using them afterwards depend on.
TQSTATUS LDAPPrincipalGroup::Connect() {
  if (domain_ == nullptr) {
    // sizeof counts the terminator of the default name, so the copy below is a complete C string.
    domain_ = new (std::nothrow) char[sizeof TQPRINCIPAL_DEFAULT_DOMAIN];
    if (domain_ == nullptr) return TQ_E_OUTOFMEMORY;
    std::memcpy(domain_, TQPRINCIPAL_DEFAULT_DOMAIN, sizeof TQPRINCIPAL_DEFAULT_DOMAIN);
  }
  if (conn_) return TQ_S_OK;
  TQLDAPMgr* mgr = module_ ? module_->LDAPMgr() : nullptr;
  if (mgr == nullptr || mgr->CreateConn(domain_, nullptr, nullptr, conn_.put()) != TQ_S_OK || !conn_) {
    conn_.reset();
    if (module_) module_->Log(TQPRINC_MSG_NOCONN, "anonymous", domain_);
    return TQ_E_FAIL;
  }
  return TQ_S_OK;
}

// Gives up this group's reference only. The manager's table holds its own, so the next Connect
// finds the same connection again.
void LDAPPrincipalGroup::Disconnect() { conn_.reset(); }

// Membership cannot be changed through this class; adding and removing are refused whatever the
// arguments.
TQSTATUS LDAPPrincipalGroup::AddPrincipal(TQULONG, ITQPrincipal*) { return TQ_E_FAIL; }
TQSTATUS LDAPPrincipalGroup::RemovePrincipal(const char*, TQULONG) { return TQ_E_FAIL; }

TQSTATUS LDAPPrincipalGroup::GetPrincipal(const char* name, TQULONG flags, ITQPrincipal** out) {
  if (out == nullptr || name == nullptr || name[0] == '\0' || flags != 0) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (domain_ == nullptr || !module_) return TQ_E_FAIL;
  // Lookups concern the whole domain, so an ordinary group passes them on to the domain's root
  // group, which performs them on its own connection.
  if (!root_) {
    TQComPtr<ITQPrincipalGroup> root;
    TQSTATUS st = module_->GetPrincipalGroup(domain_, root.put());
    if (st != TQ_S_OK || !root) return st != TQ_S_OK ? st : TQ_E_FAIL;
    return root->GetPrincipal(name, flags, out);
  }
  if (Connect() != TQ_S_OK) {
    module_->Log(TQPRINC_MSG_NOLDAP);
    return TQ_E_FAIL;
  }
  Principal* p = nullptr;
  // Users are tried first, so a name that exists as both a user and a group yields the user.
  // Comparing with 1 makes a failed search count as not found.
  if (conn_->IsValidUser(name) == 1) {
    p = new (std::nothrow) LDAPPrincipalUser(module_.get(), name, domain_);
  } else if (conn_->IsValidGroup(name) == 1) {
    // The last argument marks it as an ordinary group, so its constructor opens no connection.
    p = new (std::nothrow) LDAPPrincipalGroup(module_.get(), nullptr, name, domain_, 0);
  } else {
    return TQ_E_FAIL;
  }
  if (p == nullptr) return TQ_E_OUTOFMEMORY;
  *out = static_cast<ITQPrincipal*>(p);
  return TQ_S_OK;
}

TQSTATUS LDAPPrincipalGroup::HasPrincipal(TQULONG flags, ITQPrincipal* principal, char* result) {
  if (result == nullptr || principal == nullptr || flags != 0) return TQ_E_INVALIDARG;
  *result = 0;
  if (Connect() != TQ_S_OK) {
    if (module_) module_->Log(TQPRINC_MSG_NOLDAP);
    return TQ_E_FAIL;
  }
  // One extra byte is for the terminator, the other lets a name one character too long arrive
  // whole, so that the strlen test can reject it.
  char name[TQPRINCIPAL_MAXNAME + 2];
  if (principal->GetPrincipalName(name, sizeof name) != TQ_S_OK || name[0] == '\0' ||
      std::strlen(name) > TQPRINCIPAL_MAXNAME)
    return TQ_E_FAIL;
  // A principal of another domain is never a member.
  char domain[TQPRINCIPAL_MAXNAME + 2];
  // A principal that reports no domain is let through and judged by its name alone.
  if (principal->GetPrincipalDomain(domain, sizeof domain) == TQ_S_OK && domain[0] != '\0' &&
      !TQPrincipalSameName(domain, domain_))
    return TQ_E_FAIL;
  if (root_) {
    // Every principal of the domain belongs to its root group.
    if (conn_->IsValidUser(name) == 1 || conn_->IsValidGroup(name) == 1) {
      *result = 1;
      return TQ_S_OK;
    }
    return TQ_E_FAIL;
  }
  // Only direct members named by uid count, as TQLDAPMemberIs decides. Groups inside this group
  // are not followed.
  if (conn_->IsUserInGroup(name_, name) == TQ_S_OK) {
    *result = 1;
    return TQ_S_OK;
  }
  return TQ_E_FAIL;
}

// Has the listing written into a buffer, then turns each record back into a principal. An empty
// listing gives TQ_E_FAIL, not an empty enumeration.
TQSTATUS LDAPPrincipalGroup::EnumPrincipals(const char* filter, TQULONG flags, TQULONG reserved,
                                            ITQEnumObject** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (filter != nullptr || reserved != 0 || domain_ == nullptr || !module_) return TQ_E_FAIL;
  TQComPtr<ITQGrowableBuffer> buf(TQCreateGrowableBuffer());
  if (!buf) return TQ_E_OUTOFMEMORY;
  TQSTATUS st;
  // With flag 8 the root lists every user of the domain and another group lists its members.
  // Without it all groups of the domain are listed, so flags 0 means groups too.
  if ((flags & 8) != 0) {
    st = AdminEnumLDAPPrincipalImpl(module_.get(), module_->Context(), domain_, root_ ? nullptr : name_, "*",
                                    buf.get());
  } else {
    st = AdminEnumLDAPPrincipalImpl(module_.get(), module_->Context(), domain_, "*", nullptr, buf.get());
  }
  if (st != TQ_S_OK || buf->GetContentSize() < 4) return TQ_E_FAIL;
  const unsigned char* p = buf->GetAddress();
  TQULONG total = buf->GetContentSize();
  // The count follows the two-byte record length; the records themselves start at offset 4.
  TQULONG count = tqbytes::get16(p + 2);
  if (count < 1) return TQ_E_FAIL;
  TQComPtr<TQEnumObject> e(new (std::nothrow) TQEnumObject());
  if (!e) return TQ_E_OUTOFMEMORY;
  TQSTATUS last = TQ_S_OK;
  std::size_t pos = 4;
  for (TQULONG i = 0; i < count && pos < total; ++i) {
    // The search is limited to the bytes that remain, so a name without a terminator ends the loop
    // before a string is built from it.
    const void* nul = std::memchr(p + pos, 0, total - pos);
    if (nul == nullptr) break;
    std::string name(reinterpret_cast<const char*>(p + pos));
    pos = static_cast<const unsigned char*>(nul) - p + 1;
    // Four bytes of type and a two-byte short must follow each name. For "ann" at offset 4 the NUL
    // is at 7, the type at 8, and the next record starts at 14.
    if (total - pos < 6) break;
    TQULONG type = tqbytes::get32(p + pos);
    pos += 6;
    bool take = flags == 0 || (type == TQPRINCIPAL_GROUP && (flags & 4) != 0) ||
                (type == TQPRINCIPAL_USER && (flags & 8) != 0);
    if (!take) continue;
    TQComPtr<ITQPrincipal> principal;
    // Every listed name is looked up in the directory again, which costs one search for a user and
    // two for a group.
    last = GetPrincipal(name.c_str(), 0, principal.put());
    if (last == TQ_S_OK && principal) e->AppendObject(0, principal.get());
  }
  buf.reset();
  if (last != TQ_S_OK) return last;
  *out = e.detach();
  return TQ_S_OK;
}
