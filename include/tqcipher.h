// String cipher of the core library: the Blowfish block cipher and the
// enciphered text form in which stored passwords are kept.
//
// Text form: the text is padded with 1 to 8 zero bytes to a multiple of 8,
// each 8-byte block is enciphered on its own (two 32-bit halves read
// big-endian), and the resulting 32-bit words are printed as "0x%x" joined by
// ':' (for example "0x1a2b:0x0:0xdeadbeef:0x7").
//
// The no-key functions use the deployment's built-in key: the 5-character
// file registry/cipher.key under the install root (TQ_ROOTDIR, default
// "/opt/REZAVUzu"), read once per process.  The key is never compiled in,
// logged or printed.
#pragma once

#include "tqtypes.h"

// Keys the calling thread's current cipher state with the standard Blowfish
// key schedule (key bytes used cyclically).  0, or 0x80240002 for a null key
// or a count of 0 (the state is then left as it was).
TQ_EXTERN_C TQ_EXPORT TQSTATUS orvanekeyschedule(const unsigned char* key, TQUSHORT keyLength);

// Encipher / decipher one block in place with the calling thread's current
// state (16-round Blowfish).  Before any key schedule on a thread the state
// holds the unkeyed standard constants.
TQ_EXTERN_C TQ_EXPORT void orvaneencipher(TQULONG* left, TQULONG* right);
TQ_EXTERN_C TQ_EXPORT void orvanedecipher(TQULONG* left, TQULONG* right);

// Enciphers text with the key's first keyLength bytes into out, a buffer of
// outSize bytes.  A text of L characters needs at most 11 * w bytes, with
// w = ((L + 8) / 8) * 2 words.  Results: 0; 0x8024000d for a null text or out,
// a null key or a keyLength outside 1..65535; 0x80240018 when out is too
// small.  out is always NUL-terminated (empty on any failure) when outSize > 0.
TQ_EXTERN_C TQ_EXPORT TQSTATUS orvaneencipherstringkey(const char* text, char* out, const char* key,
                                                       TQLONG keyLength, TQULONG outSize);

// The same with the built-in key; 0x8024000d also when the key file is
// missing or does not hold 5 characters.
TQ_EXTERN_C TQ_EXPORT TQSTATUS orvaneencipherstring(const char* text, char* out, TQULONG outSize);

// Deciphers a text form into out, a buffer of outSize bytes: the words as
// bytes (the plain text followed by its zero padding), then one NUL so that
// out is a string whatever the key.  A text form of w words needs 4 * w + 1
// bytes.  Results: 0; 0x8024000d for a null text or out, a bad key as above,
// or a text form with an odd number of words; 0x80240018 when out is too
// small.  On failure out is the empty string when outSize > 0.
//
// Parsing: each word is an unsigned number with automatic base (0x prefix
// hexadecimal, leading 0 octal, else decimal) followed by exactly one
// separator character of any kind; a position where no number starts gives a
// zero word.  Parsing stops when the character after a number is the end.
TQ_EXTERN_C TQ_EXPORT TQSTATUS orvanedecipherstringkey(const char* text, TQULONG* out, const char* key,
                                                       TQLONG keyLength, TQULONG outSize);

// The same with the built-in key.
TQ_EXTERN_C TQ_EXPORT TQSTATUS orvanedecipherstring(const char* text, char* out, TQULONG outSize);
