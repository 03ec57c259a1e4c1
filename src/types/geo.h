/* geo: geospatial indexes kept in sorted sets.
 *
 * A member's score is its position's 52-bit cell number (base/geohash.h),
 * so a geo index is an ordinary sorted set: GEOADD writes through ZADD (and
 * replies, notifies and propagates as ZADD), and every sorted-set command
 * works on it. An area search scans the score ranges of at most nine cells
 * around the centre and keeps the members whose exact distance fits.
 *
 * Guarantees:
 * - Every argument is checked before anything changes; GEOADD adds all its
 *   points or none.
 * - A search finds every member inside its circle or box, wherever on the
 *   grid (across the 180th meridian too); a member appears once.
 * - The store forms replace the destination with a sorted set of the
 *   results, or delete it when there is none. */
#pragma once

#include "core/server.h"

void geoaddCommand(client *c);
void georadiusCommand(client *c);
void georadiusroCommand(client *c);
void georadiusbymemberCommand(client *c);
void georadiusbymemberroCommand(client *c);
void geosearchCommand(client *c);
void geosearchstoreCommand(client *c);
void geohashCommand(client *c);
void geoposCommand(client *c);
void geodistCommand(client *c);
