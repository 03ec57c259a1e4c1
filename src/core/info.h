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
#include <initializer_list>
#include <type_traits>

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

/* One "name:value" line of a section. The value keeps its type and one
 * formatter prints every line, so a field cannot drift apart from the value
 * meant for it. Integers print in decimal (hex() in lower-case hex), doubles
 * with two decimals (percent() adds "%"), text as it is. A text value must
 * outlive the call that appends it: a temporary in the same statement does. */
struct infoField {
    enum kind_t : unsigned char { SIGNED, UNSIGNED, FLOAT, PERCENT, HEX, TEXT };
    const char *name;
    kind_t kind;
    union {
        long long i;
        unsigned long long u;
        double d;
        const char *s;
    };

    template <typename T>
        requires std::is_integral_v<T>
    infoField(const char *n, T v) : name(n) {
        if constexpr (std::is_signed_v<T>) {
            kind = SIGNED;
            i = v;
        } else {
            kind = UNSIGNED;
            u = v;
        }
    }
    /* Templates so that nothing reaches a field through a conversion (an
     * atomic counter would otherwise print as a double). */
    template <typename T>
        requires std::is_floating_point_v<T>
    infoField(const char *n, T v) : name(n), kind(FLOAT), d((double)v) {}
    infoField(const char *n, const char *v) : name(n), kind(TEXT), s(v) {}
    static infoField percent(const char *n, double v) {
        infoField f(n, v);
        f.kind = PERCENT;
        return f;
    }
    static infoField hex(const char *n, unsigned long long v) {
        infoField f(n, v);
        f.kind = HEX;
        return f;
    }
};

/* Appends each field as "name:value" and CR LF. */
sds infoAppendFields(sds info, std::initializer_list<infoField> fields);
