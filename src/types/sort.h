/* sort: SORT and SORT_RO, ordering or projecting the elements of a list, set
 * or sorted set.
 *
 * Elements are ordered by their own value or by values fetched through a
 * BY pattern (the first "*" replaced by the element; "key->field" reads a
 * hash field), numerically or, with ALPHA, as text; GET patterns project
 * each element the same way, and "#" is the element itself.
 *
 * Guarantees:
 * - Options and types are checked before anything is read; a value that is
 *   no number fails the whole command, and nothing is stored then.
 * - The order is a total one (ties fall back to the elements' bytes), so a
 *   stored result is the same wherever the command runs; a set read without
 *   sorting is sorted as text when the result is stored or a script asks.
 * - STORE replaces the destination with a list of the result, or deletes it
 *   when the result is empty. */
#pragma once

#include "core/server.h"

void sortCommand(client *c);
void sortroCommand(client *c);
