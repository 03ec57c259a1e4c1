/*
 * Collects numeric samples with optional text labels, tracking the minimum and maximum as they
 * arrive, and draws them as ASCII rows appended to an sds. sparklineRender cuts the sequence into
 * chunks of at most `columns` samples and draws each with sparklineRenderRange. Each row there
 * covers three height levels, and a sample is scaled between min and max into rows*3 steps. Labels
 * are then printed vertically, one character per line under their column. The sequence owns copies
 * of the labels and frees them with itself.
 */
#include "diag/sparkline.h"

#include <cmath>
#include <cstring>

#include "base/zmalloc.h"

namespace {
// Characters for the low, middle and high level within one row. The fill set goes with
// SPARKLINE_FILL, which also draws '|' below the curve.
const char charset[] = "_-`";
const char charset_fill[] = "_o#";
}  // namespace

sparklineSequence *createSparklineSequence(void) {
    auto *seq = static_cast<sparklineSequence *>(zmalloc(sizeof(sparklineSequence)));
    seq->length = 0;
    seq->labels = 0;
    seq->min = 0;
    seq->max = 0;
    seq->samples = nullptr;
    return seq;
}

void sparklineSequenceAddSample(sparklineSequence *seq, double value, const char *label) {
    // Copied so that the caller's string need not outlive the sequence.
    char *copy = label ? zstrdup(label) : nullptr;
    if (seq->length == 0) {
        seq->min = seq->max = value;
    } else {
        if (value < seq->min) seq->min = value;
        if (value > seq->max) seq->max = value;
    }
    seq->samples = static_cast<struct sample *>(zrealloc(seq->samples, sizeof(struct sample) * (seq->length + 1)));
    seq->samples[seq->length].value = value;
    seq->samples[seq->length].label = copy;
    seq->length++;
    // Counts labelled samples; the renderer only tests it for nonzero.
    if (copy) seq->labels++;
}

void freeSparklineSequence(sparklineSequence *seq) {
    for (int j = 0; j < seq->length; j++) zfree(seq->samples[j].label);
    zfree(seq->samples);
    zfree(seq);
}

sds sparklineRenderRange(sds output, sparklineSequence *seq, int rows, int offset, int len, int flags) {
    double relmax = seq->max - seq->min;
    int steps = rows * 3;
    char *chars = static_cast<char *>(zmalloc(len));
    const char *set = (flags & SPARKLINE_FILL) ? charset_fill : charset;

    if (flags & SPARKLINE_LOG_SCALE) relmax = log(relmax + 1);
    else if (relmax == 0) relmax = 1;

    for (int row = 0; row < rows; row++) {
        for (int j = 0; j < len; j++) {
            struct sample *s = &seq->samples[j + offset];
            double relval = s->value - seq->min;
            if (flags & SPARKLINE_LOG_SCALE) relval = log(relval + 1);
            // Example: rows 4 gives 12 steps. With min 0 and max 100, value 50 gives step 6, and
            // value 100 (step 12) is clamped to 11.
            int step = static_cast<int>(relval * steps / relmax);
            if (step < 0) step = 0;
            if (step >= steps) step = steps - 1;
            // Continuing: the bottom row (row 3) has offset 0, so step 6 is '|' with fill or a
            // blank otherwise. Row 1 has offset 6, so level 0 draws '_'; row 0 gives level -3, a
            // blank.
            int level = step - (rows - 1 - row) * 3;
            if (level >= 0 && level <= 2) {
                chars[j] = set[level];
            } else if ((flags & SPARKLINE_FILL) && level > 2) {
                chars[j] = '|';
            } else {
                chars[j] = ' ';
            }
        }
        output = sdscatlen(output, chars, len);
        output = sdscatlen(output, "\n", 1);
    }

    /* Labels, read top to bottom under each column. */
    if (seq->labels) {
        // One output line per label character, stopping at the first line no label reaches.
        for (int line = 0;; line++) {
            int any = 0;
            for (int j = 0; j < len; j++) {
                const char *label = seq->samples[j + offset].label;
                if (label && static_cast<int>(strlen(label)) > line) {
                    chars[j] = label[line];
                    any = 1;
                } else {
                    chars[j] = ' ';
                }
            }
            if (!any) break;
            output = sdscatlen(output, chars, len);
            output = sdscatlen(output, "\n", 1);
        }
    }
    zfree(chars);
    return output;
}

sds sparklineRender(sds output, sparklineSequence *seq, int columns, int rows, int flags) {
    // Min and max come from the whole sequence, so chunks share one scale. Example: 25 samples
    // with columns 10 give chunks of 10, 10 and 5, and the extra newline leaves a blank line
    // between them.
    for (int j = 0; j < seq->length; j += columns) {
        int sublen = (seq->length - j) < columns ? (seq->length - j) : columns;
        if (j != 0) output = sdscatlen(output, "\n", 1);
        output = sparklineRenderRange(output, seq, rows, j, sublen, flags);
    }
    return output;
}
