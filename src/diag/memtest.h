/* memtest: the stand-alone memory test run by "--test-memory <megabytes>".
 *
 * The area comes from the system allocator (it is not server memory) and is
 * handled as 64-bit words in two equal halves: every fill writes the same
 * values into both halves, every compare checks that they still agree.
 * Interactive runs draw a progress screen on standard output and end the
 * process at the first error (status 1) or when all passes succeed
 * (status 0). Non-interactive runs draw nothing and return error counts,
 * which is how the steps are tested on small buffers.
 *
 * Every step needs `bytes` to be a multiple of 16 (two halves of whole
 * words); the command-line entry point always passes whole megabytes. */
#pragma once

#include <cstddef>
#include <cstdint>

/* Tests `megabytes` MiB for `passes` passes, reports, and exits. */
[[noreturn]] void memtest(size_t megabytes, int passes);
/* Allocates, tests interactively and frees; exits with status 1 when the
 * area cannot be allocated or an error is found. */
void memtest_alloc_and_test(size_t megabytes, int passes);
/* Runs all steps `passes` times; returns how many checks found an error. */
int memtest_test(uint64_t *m, size_t bytes, int passes, int interactive);

/* Steps. The checks return 1 when they found an error, else 0. */
int memtest_addressing(uint64_t *l, size_t bytes, int interactive);
void memtest_fill_random(uint64_t *l, size_t bytes, int interactive);
/* v1 goes to the even interleaved streams, v2 to the odd ones. */
void memtest_fill_value(uint64_t *l, size_t bytes, uint64_t v1, uint64_t v2, char sym, int interactive);
int memtest_compare(uint64_t *l, size_t bytes, int interactive);
int memtest_compare_times(uint64_t *m, size_t bytes, int pass, int times, int interactive);
