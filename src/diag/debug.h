/* debug: the DEBUG command and the data set digest.
 *
 * The digest is order independent: two data sets with the same keys, values
 * and set of keys with an expiry, in the same databases, give the same 20
 * bytes whatever the insertion order or the encodings; the expiry times
 * themselves are not part of it. An empty data set digests to zeros. */
#pragma once

#include "core/server.h"

void xorDigest(unsigned char *digest, const void *ptr, size_t len);
void mixDigest(unsigned char *digest, const void *ptr, size_t len);
/* Adds the value (and whether key has an expiry in db) to a 20-byte digest. */
void xorObjectDigest(zolvaDb *db, robj *keyobj, unsigned char *digest, robj *o);
void computeDatasetDigest(unsigned char *final);
void debugCommand(client *c);
