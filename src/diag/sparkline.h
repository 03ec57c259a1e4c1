/* sparkline: renders a sequence of numbers as rows of ASCII characters,
 * with optional vertical labels under each column (LATENCY GRAPH). */
#pragma once

#include "base/sds.h"

#define SPARKLINE_NO_FLAGS 0
#define SPARKLINE_FILL 1 /* fill the area under the curve */
#define SPARKLINE_LOG_SCALE 2

struct sample {
    double value;
    char *label; /* owned by the sequence, or null */
};

struct sparklineSequence {
    int length;
    int labels;
    double min, max;
    struct sample *samples;
};

sparklineSequence *createSparklineSequence(void);
void sparklineSequenceAddSample(sparklineSequence *seq, double value, const char *label);
void freeSparklineSequence(sparklineSequence *seq);
sds sparklineRenderRange(sds output, sparklineSequence *seq, int rows, int offset, int len, int flags);
sds sparklineRender(sds output, sparklineSequence *seq, int columns, int rows, int flags);
