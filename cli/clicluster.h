/* clicluster: zolva-cli --cluster, administration of a cluster from outside.
 *
 * Every subcommand is a sequence of ordinary commands (CLUSTER ..., MIGRATE,
 * CONFIG SET) sent to the nodes over blocking connections; the server is not
 * asked for anything it does not serve to any client. Commands that change
 * the cluster show what they will do first and ask for "yes" unless
 * --cluster-yes is given. Moving slots is safe to interrupt: a slot left
 * half-moved is reported by `check` and finished or rolled back by `fix`,
 * and no key is deleted on a source before its target confirmed it (MIGRATE).
 *
 * Exit status: 0 when the command did what it was asked (for `check`: the
 * cluster is sound), 1 otherwise. */
#pragma once

#include <string>
#include <vector>

struct cliClusterAuth {
    std::string user;     /* empty: AUTH with the password alone */
    std::string password; /* empty: no AUTH */
};

/* args: the words after --cluster (the subcommand, its arguments and the
 * --cluster-* options). */
int cliClusterMain(const std::vector<std::string> &args, const cliClusterAuth &auth);
