#include "diag/memtest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#define MEMTEST_ONEZERO 0xaaaaaaaaaaaaaaaaULL
#define MEMTEST_ZEROONE 0x5555555555555555ULL

/* Fills write 512 interleaved streams, so consecutive writes land a page
 * (4096 bytes) apart: every page is touched early, caches help little and
 * the kernel has no time to move pages to swap between writes. */
static constexpr size_t STREAMS = 4096 / sizeof(uint64_t);

/* ---------------------------------------------------------------------------
 * Progress screen
 * ------------------------------------------------------------------------ */

static int termRows = 0, termCols = 0;
static size_t progressPrinted = 0;  // progress characters already on screen
static size_t progressFull = 0;     // progress characters that fill the screen

static void memtestReadTerminalSize(void) {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == -1 || ws.ws_row == 0 || ws.ws_col == 0) {
        termRows = 20;
        termCols = 80;
    } else {
        termRows = ws.ws_row;
        termCols = ws.ws_col;
    }
}

/* A terminal of fewer than 3 rows leaves no room for progress; clamp so the
 * counts never go negative. */
static size_t screenChars(int reservedRows) {
    long n = static_cast<long>(termCols) * (termRows - reservedRows);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

static void memtest_progress_start(const char *title, int pass) {
    if (termRows == 0) memtestReadTerminalSize();
    fputs("\x1b[H\x1b[2J", stdout);  // cursor home, clear screen
    for (size_t j = 0, dots = screenChars(2); j < dots; j++) putchar('.');
    fputs("Please keep the test running several minutes per GB of memory.\n", stdout);
    fputs("Also check memtest86 and memtester for tests outside this process.", stdout);
    fputs("\x1b[H\x1b[2K", stdout);  // cursor home, clear the line
    printf("%s [%d]\n", title, pass);
    progressPrinted = 0;
    progressFull = screenChars(3);
    fflush(stdout);
}

static void memtest_progress_end(void) { fputs("\x1b[H\x1b[2J", stdout); }

static void memtest_progress_step(size_t curr, size_t size, char c) {
    if (size == 0) return;
    size_t chars = static_cast<size_t>(static_cast<unsigned __int128>(curr) * progressFull / size);
    for (; progressPrinted < chars; progressPrinted++) putchar(c);
    fflush(stdout);
}

/* ---------------------------------------------------------------------------
 * Steps
 * ------------------------------------------------------------------------ */

/* Every word holds its own address: cheap, and catches gross faults such as
 * address lines stuck or shorted together. */
int memtest_addressing(uint64_t *l, size_t bytes, int interactive) {
    size_t words = bytes / sizeof(uint64_t);
    uint64_t *p = l;
    for (size_t j = 0; j < words; j++, p++) {
        *p = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
        if ((j & 0xffff) == 0 && interactive) memtest_progress_step(j, words * 2, 'A');
    }
    p = l;
    for (size_t j = 0; j < words; j++, p++) {
        if (*p != static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p))) {
            if (interactive) {
                printf("\n*** MEMORY ADDRESSING ERROR: %p contains %lu\n", static_cast<void *>(p),
                       static_cast<unsigned long>(*p));
                exit(1);
            }
            return 1;
        }
        if ((j & 0xffff) == 0 && interactive) memtest_progress_step(j + words, words * 2, 'A');
    }
    return 0;
}

/* Writes the same word into both halves at every position of the
 * interleaved order; next(stream) gives the word for a stream. The bound on
 * j covers every word even when the half is not a whole number of 4096-byte
 * rounds. */
template <class Next>
static void memtestFill(uint64_t *l, size_t bytes, char sym, int interactive, Next next) {
    size_t words = bytes / sizeof(uint64_t) / 2;
    size_t done = 0;
    for (size_t i = 0; i < STREAMS && i < words; i++) {
        uint64_t *l1 = l + i, *l2 = l1 + words;
        for (size_t w = i; w < words; w += STREAMS) {
            *l1 = *l2 = next(i);
            l1 += STREAMS;
            l2 += STREAMS;
            if ((done & 0xffff) == 0 && interactive) memtest_progress_step(done, words, sym);
            done++;
        }
    }
}

/* Our own xorshift64* generator rather than the C library: on a machine
 * with bad memory, the fewer moving parts the better. Starting from the same
 * state each time makes every pass write the same sequence. */
void memtest_fill_random(uint64_t *l, size_t bytes, int interactive) {
    uint64_t state = 0xd13133de9afdb566ULL;
    memtestFill(l, bytes, 'R', interactive, [&state](size_t) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dULL;
    });
}

void memtest_fill_value(uint64_t *l, size_t bytes, uint64_t v1, uint64_t v2, char sym, int interactive) {
    memtestFill(l, bytes, sym, interactive, [v1, v2](size_t stream) { return (stream & 1) ? v2 : v1; });
}

int memtest_compare(uint64_t *l, size_t bytes, int interactive) {
    size_t words = bytes / sizeof(uint64_t) / 2;
    uint64_t *l1 = l, *l2 = l + words;
    for (size_t w = 0; w < words; w++, l1++, l2++) {
        if (*l1 != *l2) {
            if (interactive) {
                printf("\n*** MEMORY ERROR DETECTED: %p != %p (%lu vs %lu)\n", static_cast<void *>(l1),
                       static_cast<void *>(l2), static_cast<unsigned long>(*l1), static_cast<unsigned long>(*l2));
                exit(1);
            }
            return 1;
        }
        if ((w & 0xffff) == 0 && interactive) memtest_progress_step(w, words, '=');
    }
    return 0;
}

int memtest_compare_times(uint64_t *m, size_t bytes, int pass, int times, int interactive) {
    int errors = 0;
    for (int j = 0; j < times; j++) {
        if (interactive) memtest_progress_start("Compare", pass);
        errors += memtest_compare(m, bytes, interactive);
        if (interactive) memtest_progress_end();
    }
    return errors;
}

int memtest_test(uint64_t *m, size_t bytes, int passes, int interactive) {
    int errors = 0;
    for (int pass = 1; pass <= passes; pass++) {
        if (interactive) memtest_progress_start("Addressing test", pass);
        errors += memtest_addressing(m, bytes, interactive);
        if (interactive) memtest_progress_end();

        if (interactive) memtest_progress_start("Random fill", pass);
        memtest_fill_random(m, bytes, interactive);
        if (interactive) memtest_progress_end();
        errors += memtest_compare_times(m, bytes, pass, 4, interactive);

        if (interactive) memtest_progress_start("Solid fill", pass);
        memtest_fill_value(m, bytes, 0, ~0ULL, 'S', interactive);
        if (interactive) memtest_progress_end();
        errors += memtest_compare_times(m, bytes, pass, 4, interactive);

        if (interactive) memtest_progress_start("Checkerboard fill", pass);
        memtest_fill_value(m, bytes, MEMTEST_ONEZERO, MEMTEST_ZEROONE, 'C', interactive);
        if (interactive) memtest_progress_end();
        errors += memtest_compare_times(m, bytes, pass, 4, interactive);
    }
    return errors;
}

/* ---------------------------------------------------------------------------
 * Entry points
 * ------------------------------------------------------------------------ */

void memtest_alloc_and_test(size_t megabytes, int passes) {
    size_t bytes = 0;
    uint64_t *m = nullptr;
    if (__builtin_mul_overflow(megabytes, static_cast<size_t>(1024 * 1024), &bytes)) {
        errno = ENOMEM;
    } else {
        /* The system allocator on purpose: this memory is not the server's. */
        m = static_cast<uint64_t *>(malloc(bytes ? bytes : 1));
    }
    if (m == nullptr) {
        fprintf(stderr, "Unable to allocate %zu megabytes: %s\n", megabytes, strerror(errno));
        exit(1);
    }
    memtest_test(m, bytes, passes, 1);
    free(m);
}

void memtest(size_t megabytes, int passes) {
    memtestReadTerminalSize();
    memtest_alloc_and_test(megabytes, passes);
    printf("\nYour memory passed this test.\n");
    printf("Please if you are still in doubt use the following two tools:\n");
    printf("1) memtest86: a stand-alone tester that boots instead of the operating system\n");
    printf("2) memtester: a user-space tester that locks the memory it checks\n");
    exit(0);
}
