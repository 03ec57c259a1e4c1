/* dump: DUMP and RESTORE, one value moved between servers as a payload.
 *
 * Payload: the value type byte and the value body of the snapshot format,
 * the format version (2 bytes, little-endian), then the CRC-64 of all of
 * that (8 bytes, little-endian). A payload is accepted only when it is long
 * enough, not newer than this server's format and its checksum matches; the
 * value inside is then loaded with the snapshot loader's checks, so a
 * payload never becomes a value it did not validate. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sds.h"
#include "core/object.h"

struct client;

/* The payload of o (key is for module values). */
sds createDumpPayload(robj *o, robj *key);
/* C_OK or C_ERR; *zdbver_ptr (when given) receives the version field. */
int verifyDumpPayload(const unsigned char *p, size_t len, uint16_t *zdbver_ptr);

void dumpCommand(client *c);
void restoreCommand(client *c);
