/* info: the INFO text, the operators' and tools' view of the server.
 *
 * The text is a run of sections. Each starts with a header line "# Name"
 * followed by "field:value" lines; every line ends in CR LF and sections are
 * separated by one empty line. Field names and value formats are read by
 * tools and by the replicas' monitors, so they never change meaning.
 *
 * Section order: Server, Clients, Memory, Persistence, Stats, Replication,
 * CPU, Modules, Commandstats, Errorstats, Cluster, Keyspace. "default" (or
 * no argument) gives all but Commandstats, "all" adds Commandstats,
 * "everything" adds the sections modules contribute; a section's own name
 * gives that section alone; any other name gives an empty text.
 *
 * The counters belong to the modules named in the code; this module only
 * reads them. Everything here runs on the main thread. */
#pragma once

#include <cstddef>

#include "base/sds.h"
#include "core/server.h"

/* The INFO text for a section selector (case-insensitive; null means
 * "default"). The caller owns the result. */
sds genZolvaInfoString(const char *section);

/* INFO [section] */
void infoCommand(client *c);

/* Human form of a byte count into s (at most size bytes with the NUL):
 * "1023B", "1.00K", "1.50M", ... up to "P", then bytes again. */
void bytesToHuman(char *s, size_t size, unsigned long long n);

/* Copy of s[0..len) safe to put in a field name: every "#", ":", LF and CR
 * becomes "_". */
sds getSafeInfoString(const char *s, size_t len);
