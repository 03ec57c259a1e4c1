/* checktool: the offline checkers of the two persistence files, built into
 * the server executable and chosen by the name it runs under
 * ("zolva-check-zdb", "zolva-check-aof"). Both print to standard output and
 * end the process with status 0 (sound) or 1. The only change either makes
 * to a file is the confirmed truncation of a damaged append-only tail by
 * zolva-check-aof --fix. */
#pragma once

#include <cstdio>

/* Without fp: checks argv[1] and ends the process. With fp (a file already
 * open, e.g. the preamble of an append-only file): checks from its current
 * position and returns 0 (sound) or -1. */
int zolva_check_zdb_main(int argc, char **argv, FILE *fp);
/* A file failed to load from disk: checks it with the full report on
 * standard output and ends the process with the checker's status (1 also
 * when the checker finds the file sound, since the load did fail). */
[[noreturn]] void zdbCheckThenExit(const char *filename);
/* 0: sound; 1: damaged, or the file cannot be opened. */
int zolva_check_zdb(const char *zdbfilename, FILE *fp);
[[noreturn]] void zolva_check_aof_main(int argc, char **argv);
