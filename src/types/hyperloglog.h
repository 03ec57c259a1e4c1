/* hyperloglog: distinct-count sketches stored in ordinary string values
 * (PFADD, PFCOUNT, PFMERGE, PFDEBUG, PFSELFTEST).
 *
 * A sketch is 16384 six-bit registers behind a 16-byte header ("HYLL", the
 * encoding, three reserved bytes, an 8-byte little-endian cached
 * cardinality whose top bit marks it stale). Small sketches use a
 * run-length sparse form and turn dense (exactly 12304 bytes) once they
 * would grow past hll-sparse-max-bytes. Since clients can read and write
 * the bytes back, every sketch is treated as hostile: a string is accepted
 * only with a valid header and size, and a sparse body whose runs do not
 * cover exactly 16384 registers is refused as corrupt, never read past its
 * end. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/server.h"

#define HLL_P 14
#define HLL_REGISTERS (1 << HLL_P)
#define HLL_BITS 6
#define HLL_HDR_SIZE 16
#define HLL_DENSE_SIZE (HLL_HDR_SIZE + ((HLL_REGISTERS * HLL_BITS + 7) / 8))
#define HLL_DENSE 0
#define HLL_SPARSE 1
#define HLL_RAW 255

uint64_t MurmurHash64A(const void *key, int len, unsigned int seed);
/* Register index of the element in *regp, and its run length (1..51). */
int hllPatLen(const unsigned char *ele, size_t elesize, long *regp);
/* A new, empty sparse sketch (18 bytes). */
robj *createHLLObject(void);
/* Estimate over 16384 one-byte registers. */
uint64_t hllCountRaw(const uint8_t *registers);

/* The object-level operations behind the commands, for them and for tests
 * that feed hostile bytes. None reads outside the string it is given. */
/* A string whose header and size make it a sketch (the body unchecked). */
bool isHLLObject(robj *o);
/* A sketch whose sparse body covers exactly the registers (dense: always). */
bool hllIsSound(robj *o);
/* Adds an element: 1 when a register rose, 0 when not, -1 when corrupt. */
int hllAdd(robj *o, const unsigned char *ele, size_t elesize);
/* Estimate of a sketch; C_ERR when its body is corrupt. */
int hllCountObject(robj *o, uint64_t *card);
/* Raises max[i] to each register of the sketch; C_ERR when corrupt. */
int hllMerge(uint8_t *max, robj *o);
/* Raises each register of o to max[i] (PFMERGE's write); C_ERR when corrupt. */
int hllApplyRegisters(robj *o, const uint8_t *max);

void pfaddCommand(client *c);
void pfcountCommand(client *c);
void pfmergeCommand(client *c);
void pfdebugCommand(client *c);
void pfselftestCommand(client *c);
