// The persistent-search request control and the entry-change-notification
// response control, built and read with the library's BER calls.
#include <lber.h>

#include <cstring>

#include "ldapbackend.h"

// changeTypes is a bit mask of the change types listed further down, so 5 asks for adds and
// modifies. The two flags are reduced to 0 or 1 before encoding. On success the caller owns *out
// and frees it with ldap_control_free.
int tqldap_create_persistentsearch_control(int changeTypes, int changesOnly, int returnECs, int critical,
                                           LDAPControl** out) {
  if (out == nullptr) return LDAP_PARAM_ERROR;
  *out = nullptr;
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return LDAP_NO_MEMORY;
  int rc = LDAP_ENCODING_ERROR;
  struct berval value {};
  if (ber_printf(ber, "{ibb}", ber_int_t(changeTypes), ber_int_t(changesOnly != 0), ber_int_t(returnECs != 0)) !=
          -1 &&
      ber_flatten2(ber, &value, 0) != -1) {
    // Without its own allocation, value points into the buffer of ber. The 1 makes the control
    // take a copy, which must happen before ber_free.
    rc = ldap_control_create(TQLDAP_CONTROL_PSEARCH, critical, &value, 1, out);
  }
  ber_free(ber, 1);
  return rc;
}

// EntryChangeNotification ::= SEQUENCE {
//   changeType ENUMERATED { add(1), delete(2), modify(4), modDN(8) },
//   previousDN LDAPDN OPTIONAL, changeNumber INTEGER OPTIONAL }
int tqldap_parse_entrychange_value(const struct berval* value, int* changeType, char** prevDN,
                                   long* changeNumber) {
  // Cleared before any check, so the caller may test or free it whatever the result.
  if (prevDN != nullptr) *prevDN = nullptr;
  if (value == nullptr || value->bv_val == nullptr || changeType == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  // The library's decoder reads through a null buffer for an empty value.
  if (value->bv_len == 0) return LDAP_DECODING_ERROR;
  BerElement* ber = ber_init(const_cast<struct berval*>(value));
  if (ber == nullptr) return LDAP_NO_MEMORY;
  int rc = LDAP_DECODING_ERROR;
  ber_int_t type = 0;
  ber_len_t len = 0;
  if (ber_scanf(ber, "{e", &type) != LBER_ERROR) {
    rc = LDAP_SUCCESS;
    char* dn = nullptr;
    ber_int_t number = 0;
    // Both remaining fields are optional, so the next tag decides what is read. At the end of the
    // data the tag matches neither type, and the number stays 0.
    ber_tag_t tag = ber_peek_tag(ber, &len);
    if (tag == LBER_OCTETSTRING) {
      if (ber_scanf(ber, "a", &dn) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
      } else {
        tag = ber_peek_tag(ber, &len);
      }
    }
    if (rc == LDAP_SUCCESS && tag == LBER_INTEGER) {
      if (ber_scanf(ber, "i", &number) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
    }
    // The outputs are written only once everything has been decoded and the type is one of the
    // four single bits; a 3 is refused.
    if (rc == LDAP_SUCCESS && (type == 1 || type == 2 || type == 4 || type == 8)) {
      *changeType = int(type);
      if (changeNumber != nullptr) *changeNumber = long(number);
      if (prevDN != nullptr) {
        *prevDN = dn;
        dn = nullptr;
      }
    } else {
      rc = LDAP_DECODING_ERROR;
    }
    // Frees a DN the caller did not ask for or that belongs to a refused value. One that was
    // handed out is the caller's to free with ber_memfree.
    if (dn != nullptr) ber_memfree(dn);
  }
  ber_free(ber, 1);
  return rc;
}

int tqldap_parse_entrychange_control(LDAPControl** ctrls, int* changeType) {
  LDAPControl* c = ldap_control_find(TQLDAP_CONTROL_ENTRYCHANGE, ctrls, nullptr);
  if (c == nullptr) return LDAP_CONTROL_NOT_FOUND;
  return tqldap_parse_entrychange_value(&c->ldctl_value, changeType, nullptr, nullptr);
}
